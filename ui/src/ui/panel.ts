// The instrument panel: builds the widgets once and updates them from each state change.

import type { AppState, Controller } from '../app/controller';
import {
  DRY_GAIN,
  INPUT_GAIN,
  MODEL_PARAM_IDS,
  ModelParamId,
  OUTPUT_GAIN,
  ParamRange,
  WET_GAIN,
} from '../model/parameters';
import { h, icon, s, setAttr, setText } from './dom';
import { formatDecibels, formatPercent, spokenDecibels, spokenPercent } from './format';
import { Knob } from './knob';
import { ModalLayer } from './modal';
import { backendName, loudnessHint, modelFacts } from './modelDetails';
import { engineStatusText } from '../model/engineStatus';
import { LibrarySheet } from './librarySheet';
import { PresetSheet } from './sheets';

interface SelectorParts {
  button: HTMLButtonElement;
  main: HTMLSpanElement;
  sub: HTMLSpanElement;
}

function selector(kicker: string, iconName: string, label: string, onClick: () => void): SelectorParts {
  const main = h('span', { class: 'selector__main' });
  const sub = h('span', { class: 'selector__sub' });
  const button = h(
    'button',
    { class: 'selector', type: 'button', 'aria-haspopup': 'dialog', 'aria-label': label, onclick: onClick },
    h('span', { class: 'selector__icon', 'aria-hidden': 'true' }, icon(iconName)),
    h('span', { class: 'selector__text' }, h('span', { class: 'selector__kicker' }, kicker), main, sub),
    h('span', { class: 'selector__chevron', 'aria-hidden': 'true' }, icon('chevron')),
  );
  return { button, main, sub };
}

function logo(): SVGSVGElement {
  return s(
    'svg',
    { class: 'brand__logo', viewBox: '0 0 32 32', 'aria-hidden': 'true', focusable: 'false' },
    s('circle', { cx: 16, cy: 16, r: 14.5, class: 'brand__ring' }),
    s('path', { d: 'M6 16h3l2.5-6 4 12 3.5-9 2.5 5H26', class: 'brand__wave' }),
  );
}

/**
 * Shared paint for every knob; gradients referenced by id work across inline SVGs. Placed
 * by a class: the page's policy refuses style attributes.
 */
function gradients(): SVGSVGElement {
  const stop = (offset: string, color: string) => s('stop', { offset, 'stop-color': color });
  return s(
    'svg',
    { class: 'paint-defs', width: 0, height: 0, 'aria-hidden': 'true', focusable: 'false' },
    s(
      'defs',
      {},
      s(
        'radialGradient',
        { id: 'aurivox-knob-body', cx: '50%', cy: '30%', r: '75%' },
        stop('0%', '#3a424e'),
        stop('60%', '#1f242b'),
        stop('100%', '#14181d'),
      ),
      s(
        'linearGradient',
        { id: 'aurivox-knob-cap', x1: '0', y1: '0', x2: '0', y2: '1' },
        stop('0%', '#2f3640'),
        stop('100%', '#1a1e24'),
      ),
    ),
  );
}

export class Panel {
  readonly root: HTMLDivElement;
  private readonly modal: ModalLayer;
  private readonly modelSheet: LibrarySheet;
  private readonly prevButton: HTMLButtonElement;
  private readonly nextButton: HTMLButtonElement;
  private readonly slotButtons: Record<'a' | 'b', HTMLButtonElement>;
  private readonly levelMatchButton: HTMLButtonElement;
  private readonly engineText: HTMLSpanElement;
  private readonly engineLong: HTMLSpanElement;
  private readonly engineShort: HTMLSpanElement;
  private readonly presetSheet: PresetSheet;
  private readonly modelSelector: SelectorParts;
  private readonly presetSelector: SelectorParts;
  private readonly statusChip: HTMLDivElement;
  private readonly statusChipText: HTMLSpanElement;
  private readonly modelName: HTMLHeadingElement;
  private readonly modelMeta: HTMLParagraphElement;
  private readonly modelDesc: HTMLParagraphElement;
  private readonly backendBadge: HTMLSpanElement;
  private readonly backendLabel: HTMLSpanElement;
  private readonly knobGrid: HTMLDivElement;
  private readonly details: HTMLElement;
  private readonly facts: HTMLDListElement;
  private factsKey = '';
  private readonly loudnessRow: HTMLDivElement;
  private readonly loudnessSwitch: HTMLButtonElement;
  private readonly loudnessHint: HTMLSpanElement;
  private readonly loadingCover: HTMLDivElement;
  private readonly loadingText: HTMLSpanElement;
  private readonly progress: HTMLDivElement;
  private readonly statusText: HTMLSpanElement;
  private readonly versionText: HTMLSpanElement;
  private readonly toastRegion: HTMLDivElement;
  private readonly knobs = new Map<string, Knob>();
  private readonly modelSection: HTMLElement;
  private readonly mixNames: Record<string, string>;

  constructor(
    private readonly controller: Controller,
    mount: HTMLElement,
  ) {
    const c = controller;
    this.modelSelector = selector('Model', 'chip', 'Choose model', () => this.modelSheet.show());
    this.presetSelector = selector('Preset', 'preset', 'Presets', () => this.presetSheet.show());
    const saveButton = h(
      'button',
      {
        class: 'icon-button icon-button--framed',
        type: 'button',
        'aria-label': 'Save preset',
        title: 'Save preset',
        onclick: () => this.presetSheet.show(true),
      },
      icon('save'),
    );
    const folderButton = h(
      'button',
      {
        class: 'icon-button icon-button--framed',
        type: 'button',
        'aria-label': 'Open data folder',
        title: 'Open the Aurivox data folder',
        onclick: () => c.openDataFolder(),
      },
      icon('folder'),
    );

    this.statusChipText = h('span', { class: 'status-chip__text' });
    this.statusChip = h(
      'div',
      { class: 'status-chip' },
      h('span', { class: 'status-chip__dot', 'aria-hidden': 'true' }),
      this.statusChipText,
    );

    const header = h(
      'header',
      { class: 'topbar' },
      h(
        'div',
        { class: 'brand' },
        logo(),
        h('span', { class: 'brand__name' }, 'AURIVOX'),
        h('span', { class: 'brand__fx' }, 'FX'),
      ),
      this.statusChip,
    );

    const library = h(
      'nav',
      { class: 'library', 'aria-label': 'Model and presets' },
      this.modelSelector.button,
      this.presetSelector.button,
      saveButton,
      folderButton,
    );

    this.modelName = h('h1', { class: 'model-head__name', id: 'model-heading' });
    this.modelMeta = h('p', { class: 'model-head__meta' });
    this.modelDesc = h('p', { class: 'model-head__desc' });
    // Read before the badge, so it is heard as "Engine: Native" rather than a stray word.
    this.backendLabel = h('span', { class: 'visually-hidden' }, 'Engine:');
    this.backendBadge = h('span', { class: 'badge model-head__backend' });
    const stepButton = (step: 1 | -1): HTMLButtonElement =>
      h(
        'button',
        {
          class: 'icon-button model-step',
          type: 'button',
          'data-step': step === 1 ? 'next' : 'previous',
          'aria-label': step === 1 ? 'Next model' : 'Previous model',
          title: step === 1 ? 'Next model' : 'Previous model',
          onclick: () => void c.stepModel(step),
        },
        icon(step === 1 ? 'next' : 'previous'),
      );
    this.prevButton = stepButton(-1);
    this.nextButton = stepButton(1);
    const slotButton = (id: 'a' | 'b'): HTMLButtonElement =>
      h(
        'button',
        {
          class: 'ab__slot',
          type: 'button',
          'data-slot': id,
          'aria-pressed': 'false',
          onclick: () => void c.selectSlot(id),
        },
        id.toUpperCase(),
      );
    this.slotButtons = { a: slotButton('a'), b: slotButton('b') };
    this.levelMatchButton = h(
      'button',
      {
        class: 'icon-button ab__match',
        type: 'button',
        role: 'switch',
        'aria-checked': 'false',
        'aria-label': 'Level match',
        title: 'Level match: B plays at A’s loudness',
        onclick: () => c.setLevelMatch(!c.store.get().levelMatch),
      },
      icon('level'),
    );
    const headTools = h(
      'div',
      { class: 'model-head__tools' },
      h('div', { class: 'model-step-group', role: 'group', 'aria-label': 'Step through models' }, this.prevButton, this.nextButton),
      h(
        'div',
        { class: 'ab', role: 'group', 'aria-label': 'A/B compare' },
        this.slotButtons.a,
        this.slotButtons.b,
        this.levelMatchButton,
      ),
    );
    const grid = h('div', { class: 'knob-grid' });
    this.knobGrid = grid;
    for (const id of MODEL_PARAM_IDS) {
      const knob = this.makeKnob(id, 'large', 'gold', false, formatPercent, spokenPercent);
      this.knobs.set(id, knob);
      grid.appendChild(knob.root);
    }
    this.facts = h('dl', { class: 'model-facts' });
    this.loudnessHint = h('span', { class: 'loudness__hint', id: 'normalise-loudness-hint' });
    this.loudnessSwitch = h(
      'button',
      {
        class: 'switch',
        type: 'button',
        role: 'switch',
        id: 'normalise-loudness',
        'aria-checked': 'true',
        'aria-describedby': 'normalise-loudness-hint',
        onclick: () => c.setNormaliseLoudness(!c.store.get().normaliseLoudness),
      },
      h('span', { class: 'switch__track', 'aria-hidden': 'true' }, h('span', { class: 'switch__thumb' })),
      h('span', { class: 'switch__label' }, 'Normalise loudness'),
    );
    this.loudnessRow = h('div', { class: 'loudness', hidden: true }, this.loudnessSwitch, this.loudnessHint);
    this.details = h(
      'section',
      { class: 'model-details', 'aria-label': 'Capture details', hidden: true },
      this.facts,
      this.loudnessRow,
    );
    this.loadingText = h('span', { class: 'loading-cover__text' });
    this.loadingCover = h(
      'div',
      { class: 'loading-cover', hidden: true },
      h('span', { class: 'spinner', 'aria-hidden': 'true' }),
      this.loadingText,
    );
    this.modelSection = h(
      'main',
      { class: 'model-section', 'aria-labelledby': 'model-heading' },
      h(
        'div',
        { class: 'model-head' },
        h('div', { class: 'model-head__row' }, this.modelName, this.modelMeta, this.backendLabel, this.backendBadge, headTools),
        this.modelDesc,
      ),
      this.details,
      grid,
      this.loadingCover,
    );

    const mix = h('section', { class: 'mix', 'aria-label': 'Gain and mix' });
    const mixKnobs: [string, string, 'gold' | 'teal', boolean, boolean][] = [
      [INPUT_GAIN, 'Input', 'teal', true, true],
      [DRY_GAIN, 'Dry', 'teal', false, false],
      [WET_GAIN, 'Wet', 'teal', false, false],
      [OUTPUT_GAIN, 'Output', 'teal', true, true],
    ];
    for (const [id, , accent, bipolar, db] of mixKnobs) {
      const knob = db
        ? this.makeKnob(id, 'small', accent, bipolar, (v) => formatDecibels(v), (v) => spokenDecibels(v))
        : this.makeKnob(id, 'small', accent, bipolar, formatPercent, spokenPercent);
      this.knobs.set(id, knob);
      mix.appendChild(knob.root);
    }
    this.mixNames = Object.fromEntries(mixKnobs.map(([id, name]) => [id, name]));
    mix.insertBefore(h('div', { class: 'mix__divider', 'aria-hidden': 'true' }), mix.children[1]!);
    mix.insertBefore(h('div', { class: 'mix__divider', 'aria-hidden': 'true' }), mix.children[4]!);

    this.statusText = h('span', { class: 'statusbar__text', role: 'status', 'aria-live': 'polite' });
    this.versionText = h('span', { class: 'statusbar__version' });
    // Not a live region: it changes four times a second and would drown everything else out.
    // The wording not shown at this size is display: none, so it is not read out either.
    this.engineLong = h('span', { class: 'statusbar__long' });
    this.engineShort = h('span', { class: 'statusbar__short' });
    this.engineText = h(
      'span',
      { class: 'statusbar__engine', 'data-status': '', role: 'group', 'aria-label': 'Engine status', hidden: true },
      this.engineLong,
      this.engineShort,
    );
    const footer = h('footer', { class: 'statusbar' }, this.statusText, this.engineText, this.versionText);

    this.progress = h('div', { class: 'progress', hidden: true, 'aria-hidden': 'true' });
    this.root = h('div', { class: 'app' }, this.progress, header, library, this.modelSection, mix, footer);
    this.toastRegion = h('div', { class: 'toasts', role: 'region', 'aria-label': 'Notifications' });

    this.modal = new ModalLayer(this.root);
    this.modelSheet = new LibrarySheet(c, this.modal);
    this.presetSheet = new PresetSheet(c, this.modal);
    mount.replaceChildren(gradients(), this.root, this.modal.overlay, this.toastRegion);

    c.store.subscribe((state) => this.render(state));
    this.render(c.store.get());
  }

  private makeKnob(
    id: string,
    size: 'large' | 'small',
    accent: 'gold' | 'teal',
    bipolar: boolean,
    format: (value: number, range: ParamRange) => string,
    spokenFormat: (value: number, range: ParamRange) => string,
  ): Knob {
    const c = this.controller;
    return new Knob({
      paramId: id,
      size,
      accent,
      bipolar,
      format,
      spokenFormat,
      onInput: (value) => c.setParameter(id, value),
      onGestureStart: () => c.beginGesture(id),
      onGestureEnd: () => c.endGesture(id),
      getDefault: () => c.defaultValue(id),
    });
  }

  private render(state: AppState): void {
    const c = this.controller;
    const model = state.model;
    const loading = state.isModelLoading || state.pendingModel !== null;

    // Library bar.
    const file = state.pendingModel ?? state.modelPath;
    setText(this.modelSelector.main, model.name && !state.pendingModel ? model.name : file || 'No model loaded');
    setText(this.modelSelector.sub, file ? file : 'Choose a model file');
    setAttr(this.modelSelector.button, 'aria-label', `Model: ${model.name || file || 'none'}. Choose model`);
    const presetName = state.currentPreset?.name ?? '';
    const modified = presetName !== '' && c.isPresetModified();
    setText(this.presetSelector.main, presetName || 'Untitled');
    const presetState = !presetName ? 'Not saved' : modified ? 'Modified' : state.currentPreset?.values ? 'Saved' : 'Last loaded';
    setText(this.presetSelector.sub, presetState);
    this.presetSelector.button.classList.toggle('is-modified', modified);
    setAttr(
      this.presetSelector.button,
      'aria-label',
      `Preset: ${presetName || 'untitled'}${modified ? ', modified' : ''}. Open presets`,
    );

    // Model heading.
    setText(this.modelName, model.name || (state.modelPath ? state.modelPath : 'No model loaded'));
    const meta = [model.author ? `by ${model.author}` : '', model.version ? `v${model.version}` : '']
      .filter(Boolean)
      .join(' · ');
    setText(this.modelMeta, meta);
    setAttr(this.modelMeta, 'hidden', meta ? null : '');
    let desc = model.loadError || model.description;
    this.modelDesc.classList.toggle('is-error', model.loadError !== '');
    setAttr(this.modelDesc, 'role', model.loadError ? 'alert' : null);
    if (!desc) {
      if (!state.modelPath) desc = 'Choose a model to start processing. Its controls appear below.';
      else if (!model.valid && !loading) desc = 'This model does not describe its controls.';
    }
    setText(this.modelDesc, desc);
    this.renderModelBody(state);

    // Knobs.
    for (const id of MODEL_PARAM_IDS) {
      const info = model.params[id as ModelParamId];
      this.knobs.get(id)!.update({
        value: state.values[id] ?? 0,
        range: c.range(id),
        discrete: info.discrete,
        name: info.name,
        description: info.description,
        disabled: loading,
      });
    }
    for (const id of [INPUT_GAIN, DRY_GAIN, WET_GAIN, OUTPUT_GAIN]) {
      this.knobs.get(id)!.update({
        value: state.values[id] ?? 0,
        range: c.range(id),
        discrete: null,
        name: this.mixNames[id]!,
        description: '',
        disabled: false,
      });
    }

    // Loading state.
    this.loadingCover.hidden = !loading;
    this.progress.hidden = !loading && state.busy === null;
    this.modelSection.setAttribute('aria-busy', loading ? 'true' : 'false');
    setText(this.loadingText, `Loading ${state.pendingModel || state.modelPath || 'model'}…`);

    let chip: string;
    let chipState: string;
    if (!state.connected) {
      chip = 'Connecting';
      chipState = 'waiting';
    } else if (loading) {
      chip = 'Loading model';
      chipState = 'busy';
    } else if (state.modelPath && model.valid) {
      chip = 'Model ready';
      chipState = 'ok';
    } else if (state.modelPath) {
      chip = 'Model loaded';
      chipState = 'ok';
    } else {
      chip = 'No model';
      chipState = 'idle';
    }
    setText(this.statusChipText, chip);
    this.statusChip.dataset.state = chipState;

    let status: string;
    if (!state.connected) status = 'Waiting for the plug-in…';
    else if (state.busy) status = state.busy;
    else if (loading) status = `Loading model ${state.pendingModel ?? state.modelPath}…`;
    else if (state.modelPath) status = `Model file: ${state.modelPath}`;
    else status = 'Ready. No model loaded.';
    setText(this.statusText, status);
    // Idle, the file is already under the model selector: the engine's line takes the room.
    this.statusText.classList.toggle('is-idle', state.connected && !state.busy && !loading);
    setText(this.versionText, state.pluginVersion ? `Aurivox FX ${state.pluginVersion}` : 'Aurivox FX');
    this.renderEngineStatus(state);
    this.renderLibraryTools(state, loading);

    this.renderToasts(state);
    this.modelSheet.render(state);
    this.presetSheet.render(state);
  }

  /** The engine badge, the model's details and loudness switch, and whether the knobs show. */
  private renderModelBody(state: AppState): void {
    const model = state.model;
    // A model that failed to load plays nothing, so no engine runs it.
    const playing = state.modelPath !== '' && model.loadError === '';
    // Metadata that did not parse names no engine; the plug-in plays every .nam file natively.
    const backend = model.valid ? model.backend : /\.nam$/i.test(state.modelPath) ? 'native' : 'libtorch';
    setText(this.backendBadge, backendName(backend));
    this.backendBadge.dataset.backend = backend;
    this.backendBadge.hidden = !playing;
    this.backendLabel.hidden = !playing;

    // A hidden knob drops the keyboard focus to the page; keep it where the keys still work.
    const focusLost = !model.hasControls && !this.knobGrid.hidden && this.knobGrid.contains(document.activeElement);
    this.knobGrid.hidden = !model.hasControls;

    const facts = model.loadError ? [] : modelFacts(model);
    const key = JSON.stringify(facts);
    if (key !== this.factsKey) {
      this.factsKey = key;
      this.facts.replaceChildren(
        ...facts.map((f) =>
          h(
            'div',
            { class: `model-facts__row${f.warning ? ' is-warning' : ''}`, 'data-fact': f.key },
            h('dt', {}, f.label),
            h('dd', {}, f.text),
          ),
        ),
      );
    }
    this.facts.hidden = facts.length === 0;

    const gain = model.loadError ? null : model.loudnessGainDb;
    this.loudnessRow.hidden = gain === null;
    setAttr(this.loudnessSwitch, 'aria-checked', state.normaliseLoudness ? 'true' : 'false');
    setText(this.loudnessHint, gain === null ? '' : loudnessHint(gain, state.normaliseLoudness));
    this.details.hidden = facts.length === 0 && gain === null;
    // A capture's description, or only the rate another kind of model was made for.
    setAttr(this.details, 'aria-label', model.capture ? 'Capture details' : 'Model details');
    if (focusLost) (gain !== null ? this.loudnessSwitch : this.modelSelector.button).focus();
  }

  private renderEngineStatus(state: AppState): void {
    const status = state.connected ? state.engineStatus : null;
    this.engineText.hidden = status === null;
    this.engineText.parentElement?.classList.toggle('has-engine', status !== null);
    const long = status ? engineStatusText(status) : '';
    setText(this.engineLong, long);
    setText(this.engineShort, status ? engineStatusText(status, true) : '');
    setAttr(this.engineText, 'data-status', long);
  }

  /** Next/previous and the A/B slots: what they can do now. */
  private renderLibraryTools(state: AppState, loading: boolean): void {
    const list = this.controller.stepList();
    const current = state.pendingModel ?? state.modelPath;
    const canStep = list.length > 1 || (list.length === 1 && list[0]!.path !== current);
    this.prevButton.disabled = !canStep;
    this.nextButton.disabled = !canStep;
    const ab = state.ab;
    const comparing = ab.a !== null || ab.b !== null;
    for (const id of ['a', 'b'] as const) {
      const b = this.slotButtons[id];
      const active = comparing && ab.active === id;
      setAttr(b, 'aria-pressed', active ? 'true' : 'false');
      const slot = ab[id];
      const what = slot ? slot.path : 'empty';
      setAttr(b, 'aria-label', `Slot ${id.toUpperCase()}: ${what}${active ? ', playing' : ''}`);
      setAttr(b, 'title', slot ? `${id.toUpperCase()}: ${slot.path}` : `${id.toUpperCase()}: empty (takes a copy of what plays)`);
      b.classList.toggle('is-empty', !slot);
      b.disabled = loading || !state.modelPath;
    }
    this.levelMatchButton.hidden = !(ab.a && ab.b);
    setAttr(this.levelMatchButton, 'aria-checked', state.levelMatch ? 'true' : 'false');
  }

  private renderToasts(state: AppState): void {
    const existing = new Map<string, Element>();
    for (const el of Array.from(this.toastRegion.children)) existing.set((el as HTMLElement).dataset.id ?? '', el);
    const keep = new Set(state.toasts.map((t) => String(t.id)));
    for (const [id, el] of existing) if (!keep.has(id)) el.remove();
    for (const t of state.toasts) {
      if (existing.has(String(t.id))) continue;
      const close = h(
        'button',
        {
          class: 'icon-button toast__close',
          type: 'button',
          'aria-label': 'Dismiss',
          onclick: () => this.controller.dismissToast(t.id),
        },
        icon('close'),
      );
      this.toastRegion.appendChild(
        h(
          'div',
          { class: `toast toast--${t.kind}`, 'data-id': String(t.id), role: t.kind === 'error' ? 'alert' : 'status' },
          h('span', { class: 'toast__text' }, t.text),
          close,
        ),
      );
    }
  }
}
