// The preset manager, and the frame every sheet over the panel shares.

import type { AppState, Controller } from '../app/controller';
import { presetNameFromFile } from '../model/presets';
import { h, icon, setText, uniqueId } from './dom';
import type { ModalLayer } from './modal';

export function sheetFrame(title: string, subtitle: string, onClose: () => void, ...tools: HTMLElement[]) {
  const titleId = uniqueId('sheet-title');
  const body = h('div', { class: 'sheet__body' });
  const closeBtn = h(
    'button',
    { class: 'icon-button', type: 'button', 'aria-label': 'Close', title: 'Close (Esc)', onclick: onClose },
    icon('close'),
  );
  const panel = h(
    'section',
    { class: 'sheet', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId, tabindex: -1 },
    h(
      'header',
      { class: 'sheet__header' },
      h('div', { class: 'sheet__titles' }, h('h2', { id: titleId }, title), h('p', { class: 'sheet__subtitle' }, subtitle)),
      ...tools,
      closeBtn,
    ),
    body,
  );
  return { panel, body };
}

export function emptyState(message: string, action?: HTMLElement): HTMLElement {
  return h('div', { class: 'empty' }, h('p', {}, message), action ?? null);
}

/** Where the focus is in a sheet's body before a redraw replaces its content. */
interface FocusSpot {
  file: string;
  role: string;
  /** The focused element's row in the list, -1 outside the list. */
  row: number;
}

function focusSpotIn(body: HTMLElement): FocusSpot | null {
  const focused = document.activeElement;
  if (!(focused instanceof HTMLElement) || !body.contains(focused)) return null;
  const row = focused.closest('li');
  return {
    file: focused.dataset.file ?? '',
    role: focused.dataset.role ?? '',
    row: row ? Array.from(body.querySelectorAll('.list > li')).indexOf(row) : -1,
  };
}

function tryFocus(el: HTMLElement | null | undefined): boolean {
  el?.focus();
  return !!el && document.activeElement === el;
}

/**
 * Gives the focus back after a redraw took away the focused element. The keys that work the
 * sheet (Escape, Tab) reach it only through the focused element: focus left on the page
 * behind the sheet would make Escape do nothing. So it goes to the same element if it is
 * still there, else to the row that took its place (the next one), else to the row before
 * (the last row was removed), else to the sheet itself (the list is empty now).
 */
function restoreFocus(body: HTMLElement, spot: FocusSpot | null): void {
  if (!spot || body.contains(document.activeElement)) return;
  if (spot.file) {
    const role = spot.role ? `[data-role="${CSS.escape(spot.role)}"]` : ':not([data-role])';
    if (tryFocus(body.querySelector<HTMLElement>(`[data-file="${CSS.escape(spot.file)}"]${role}`))) return;
  }
  const rows = Array.from(body.querySelectorAll<HTMLElement>('.list > li'));
  if (spot.row >= 0 && rows.length > 0) {
    const row = rows[Math.min(spot.row, rows.length - 1)]!;
    if (tryFocus(row.querySelector<HTMLElement>('button:not([disabled])'))) return;
  }
  body.closest<HTMLElement>('.sheet')?.focus();
}

export class PresetSheet {
  private open = false;
  private body: HTMLElement | null = null;
  private input: HTMLInputElement | null = null;
  private saveRow: HTMLElement | null = null;
  private confirmDelete: string | null = null;
  private confirmOverwrite = false;
  private lastKey = '';

  constructor(
    private readonly controller: Controller,
    private readonly modal: ModalLayer,
  ) {}

  show(focusSave = false): void {
    const refresh = h(
      'button',
      { class: 'icon-button', type: 'button', 'aria-label': 'Refresh list', title: 'Refresh list' },
      icon('refresh'),
    );
    refresh.addEventListener('click', () => void this.controller.refreshPresets());
    const { panel, body } = sheetFrame('Presets', 'Saved in the “presets” folder', () => this.modal.close(), refresh);

    const inputId = uniqueId('preset-name');
    this.input = h('input', {
      id: inputId,
      class: 'text-input',
      type: 'text',
      maxlength: 80,
      autocomplete: 'off',
      spellcheck: 'false',
      placeholder: 'Preset name',
    });
    this.input.value = this.controller.store.get().currentPreset?.name ?? '';
    this.input.addEventListener('input', () => {
      if (this.confirmOverwrite) {
        this.confirmOverwrite = false;
        this.renderSaveRow();
      }
    });
    this.saveRow = h('div', { class: 'save-row__actions' });
    const form = h(
      'form',
      { class: 'save-row', 'aria-label': 'Save preset' },
      h('label', { class: 'save-row__label', for: inputId }, 'Save current settings as'),
      h('div', { class: 'save-row__fields' }, this.input, this.saveRow),
    );
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      void this.save();
    });
    this.body = body;
    panel.insertBefore(form, body);
    this.open = true;
    this.confirmDelete = null;
    this.confirmOverwrite = false;
    this.lastKey = '';
    this.renderSaveRow();
    this.render(this.controller.store.get());
    this.modal.open(
      panel,
      () => {
        this.open = false;
        this.body = null;
      },
      focusSave ? this.input : null,
    );
    void this.controller.refreshPresets();
  }

  private renderSaveRow(): void {
    if (!this.saveRow) return;
    if (this.confirmOverwrite) {
      this.saveRow.replaceChildren(
        h('span', { class: 'save-row__warn', role: 'alert' }, 'Replace the existing preset?'),
        h('button', { class: 'button button--primary', type: 'submit' }, 'Replace'),
        h(
          'button',
          {
            class: 'button',
            type: 'button',
            onclick: () => {
              this.confirmOverwrite = false;
              this.renderSaveRow();
              this.input?.focus();
            },
          },
          'Cancel',
        ),
      );
    } else {
      this.saveRow.replaceChildren(h('button', { class: 'button button--primary', type: 'submit' }, icon('save'), 'Save'));
    }
  }

  private async save(): Promise<void> {
    const name = this.input?.value.trim() ?? '';
    if (!name) {
      this.controller.toast('error', 'Type a name for the preset first.');
      this.input?.focus();
      return;
    }
    if (!this.confirmOverwrite && this.controller.presetExists(name)) {
      this.confirmOverwrite = true;
      this.renderSaveRow();
      this.saveRow?.querySelector<HTMLElement>('button[type="submit"]')?.focus();
      return;
    }
    this.confirmOverwrite = false;
    this.renderSaveRow();
    if (await this.controller.savePreset(name)) this.modal.close();
  }

  render(state: AppState): void {
    if (!this.open || !this.body) return;
    const { presets, currentPreset, busy } = state;
    const key = JSON.stringify([presets, currentPreset?.name, busy, this.confirmDelete]);
    if (key === this.lastKey) return;
    this.lastKey = key;
    const focus = focusSpotIn(this.body);

    let content: HTMLElement;
    if (presets.status === 'loading' && presets.files.length === 0) {
      content = emptyState('Reading the presets folder…');
    } else if (presets.status === 'error') {
      content = emptyState('The presets folder could not be read.');
    } else if (presets.files.length === 0) {
      content = emptyState('No presets yet. Name the current settings above and save them.');
    } else {
      const list = h('ul', { class: 'list', 'aria-label': 'Presets' });
      for (const file of presets.files) {
        const name = presetNameFromFile(file);
        const current = currentPreset?.name === name;
        const row = h('li', { class: 'list__row' });
        if (this.confirmDelete === file) {
          row.append(
            h('span', { class: 'list__confirm', role: 'alert' }, `Delete “${name}”?`),
            h(
              'button',
              {
                class: 'button button--danger',
                type: 'button',
                'data-file': file,
                'data-role': 'confirm',
                onclick: () => {
                  // The row turns back at once; when the refreshed list no longer has it,
                  // the redraw moves the focus to its neighbour.
                  this.confirmDelete = null;
                  this.render(this.controller.store.get());
                  void this.controller.deletePreset(file);
                },
              },
              'Delete',
            ),
            h(
              'button',
              {
                class: 'button',
                type: 'button',
                'data-file': file,
                'data-role': 'cancel',
                onclick: () => {
                  this.confirmDelete = null;
                  this.render(this.controller.store.get());
                  this.body?.querySelector<HTMLElement>(`[data-file="${CSS.escape(file)}"][data-role="delete"]`)?.focus();
                },
              },
              'Keep',
            ),
          );
        } else {
          const load = h(
            'button',
            {
              class: 'list__item',
              type: 'button',
              'data-file': file,
              'data-role': 'load',
              'aria-current': current ? 'true' : null,
              'aria-label': `Load preset ${name}${current ? ', current preset' : ''}`,
              disabled: busy !== null,
            },
            h('span', { class: 'list__mark', 'aria-hidden': 'true' }, icon(current ? 'play' : 'preset')),
            h('span', { class: 'list__name' }, name),
          );
          load.addEventListener('click', () => {
            void this.controller.loadPreset(file).then((ok) => {
              if (ok) this.modal.close();
            });
          });
          const del = h(
            'button',
            {
              class: 'icon-button icon-button--danger',
              type: 'button',
              'data-file': file,
              'data-role': 'delete',
              'aria-label': `Delete preset ${name}`,
              title: 'Delete',
            },
            icon('trash'),
          );
          del.addEventListener('click', () => {
            this.confirmDelete = file;
            this.render(this.controller.store.get());
            this.body?.querySelector<HTMLElement>(`[data-file="${CSS.escape(file)}"][data-role="confirm"]`)?.focus();
          });
          row.append(load, del);
        }
        list.appendChild(row);
      }
      content = list;
    }
    const status = h('p', { class: 'sheet__status', role: 'status' });
    setText(status, busy ?? '');
    this.body.replaceChildren(content, status);
    restoreFocus(this.body, focus);
  }
}
