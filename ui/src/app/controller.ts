// The page's side of the plug-in session: keeps the mirrored tree, derives the panel's
// state from it, and turns user actions into native calls.

import { NativeBridge, NativeCallError } from '../bridge/nativeBridge';
import { applyChangeBlob } from '../bridge/treeChanges';
import { findChildById, TreeNode, TreeValue } from '../bridge/valueTree';
import { emptyModelInfo, ModelInfo, parseModelMetadata } from '../model/modelMetadata';
import {
  ALL_PARAM_IDS,
  FALLBACK_RANGES,
  HIDDEN,
  MODEL_PARAM_IDS,
  ModelParamId,
  ParamId,
  ParamRange,
  parseParameterMetadata,
  PLUGIN_DEFAULTS,
  snapToStep,
  fromNormalised,
} from '../model/parameters';
import {
  base64ToText,
  decodePreset,
  encodePreset,
  isModelFile,
  isPresetFile,
  makePreset,
  modelExtensionsText,
  MODELS_DIR,
  parseFileList,
  PRESETS_DIR,
  presetFileName,
  presetNameFromFile,
  toJsonDataUrl,
} from '../model/presets';
import { Store } from './store';

export const TREE_ID = 'PARAMETERS';

export type ToastKind = 'error' | 'info' | 'success';
export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export interface FolderState {
  status: 'idle' | 'loading' | 'ready' | 'missing' | 'error';
  files: string[];
}

export interface PresetRef {
  name: string;
  /** Values as saved/loaded; null when only the name is known (restored session). */
  values: Record<string, number> | null;
}

export interface AppState {
  /** A full tree has arrived since the last init. */
  connected: boolean;
  ranges: Map<string, ParamRange>;
  tree: TreeNode | null;
  /** Displayed parameter values in their own units (tree values, or the user's while they edit). */
  values: Record<string, number>;
  modelPath: string;
  presetId: string;
  pluginVersion: string;
  isModelLoading: boolean;
  /** A model change was requested and its load has not finished yet. */
  pendingModel: string | null;
  metadataText: string;
  model: ModelInfo;
  /** Whether a capture's loudness gain is applied (the tree's normalise_loudness, or the page's
   *  choice while the tree has not shown it yet). */
  normaliseLoudness: boolean;
  models: FolderState;
  presets: FolderState;
  currentPreset: PresetRef | null;
  busy: string | null;
  toasts: Toast[];
}

export interface ControllerOptions {
  now?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  /** How long after the user's last edit the control ignores echoes from the tree. */
  holdMs?: number;
  /** How long a value sent to the plug-in is shown while the tree has not confirmed it. */
  confirmMs?: number;
  sendIntervalMs?: number;
}

const MODEL_PATH_REPLY = 'set model_path parameter';
/** The plug-in's reply for a file over its 16 MB limit (base64 never holds a space). */
const FILE_TOO_LARGE_REPLY = 'file too large';

export function initialState(): AppState {
  const values: Record<string, number> = {};
  for (const id of ALL_PARAM_IDS) values[id] = PLUGIN_DEFAULTS[id];
  return {
    connected: false,
    ranges: new Map(),
    tree: null,
    values,
    modelPath: '',
    presetId: '',
    pluginVersion: '',
    isModelLoading: false,
    pendingModel: null,
    metadataText: '',
    model: emptyModelInfo(),
    normaliseLoudness: true,
    models: { status: 'idle', files: [] },
    presets: { status: 'idle', files: [] },
    currentPreset: null,
    busy: null,
    toasts: [],
  };
}

function asBool(v: TreeValue | undefined): boolean | undefined {
  if (typeof v === 'boolean') return v;
  if (typeof v === 'number') return v !== 0;
  if (typeof v === 'string') {
    const t = v.trim().toLowerCase();
    if (t === '1' || t === 'true') return true;
    if (t === '0' || t === 'false' || t === '') return false;
  }
  return undefined;
}

/** normalise_loudness: on unless the tree says off; a missing or empty value is the default. */
function normaliseFromTree(v: TreeValue | undefined): boolean {
  if (v === undefined || v === null || v === '') return true;
  return asBool(v) ?? true;
}

function asText(v: TreeValue | undefined): string {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'bigint' || typeof v === 'boolean') return String(v);
  return '';
}

function describeError(e: unknown): string {
  if (e instanceof NativeCallError) {
    return e.timedOut ? `${e.functionName}: the plug-in did not answer in time.` : e.message;
  }
  return e instanceof Error ? e.message : String(e);
}

export class Controller {
  readonly store = new Store<AppState>(initialState());

  private readonly now: () => number;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;
  private readonly holdMs: number;
  private readonly sendIntervalMs: number;

  private treeValues: Record<string, number> = {};
  private readonly gestures = new Set<string>();
  private readonly holdUntil = new Map<string, number>();
  /** Values sent to the plug-in that the tree has not shown yet, and until when to wait. */
  private readonly unconfirmed = new Map<string, { value: number; until: number }>();
  private readonly confirmMs: number;
  private holdTimer: unknown = null;
  private readonly outgoing = new Map<string, number>();
  private sendTimer: unknown = null;
  private initRetryTimer: unknown = null;
  private initAttempts = 0;
  private lastResync = -Infinity;
  private toastCounter = 0;
  private lastTreeLoading: TreeValue | undefined;
  private lastTreeMetadata: string | undefined;
  private lastTreePresetId: string | undefined;
  private loadWaiters: (() => void)[] = [];
  private sawLoadingSinceRequest = false;
  private pendingModelTimer: unknown = null;
  private treeNormalise = true;
  /** The switch position the page sent, shown until the tree has it or confirmMs passed. */
  private normaliseSent: { value: boolean; until: number } | null = null;

  constructor(
    private readonly bridge: NativeBridge,
    options: ControllerOptions = {},
  ) {
    this.now = options.now ?? (() => Date.now());
    this.setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = options.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
    this.holdMs = options.holdMs ?? 450;
    this.confirmMs = options.confirmMs ?? 3000;
    this.sendIntervalMs = options.sendIntervalMs ?? 16;
  }

  start(): void {
    const b = this.bridge;
    b.on('Plugin::parameterMetadata', (data) => this.onParameterMetadata(data));
    b.on('valueTreeStateChange', (data) => this.onTreeChange(data));
    b.on('is_model_loading', (data) => {
      if (typeof data === 'boolean') this.setLoading(data);
    });
    b.on('model_metadata', (data) => {
      if (typeof data === 'string') this.setMetadata(data);
    });
    // After a state restore the native side stays silent until the page says init again.
    b.on('reinitialise', () => this.init());
    b.on('Plugin::reinit', () => this.init());
    this.init();
  }

  /** The handshake; repeated until a full tree arrives, since an early call can be lost. */
  init(): void {
    this.initAttempts = 0;
    this.store.update({ connected: false });
    this.sendInit();
  }

  private sendInit(): void {
    this.clearTimer(this.initRetryTimer);
    this.bridge.notify('init', { isReady: '1' });
    this.initAttempts++;
    if (this.initAttempts < 10) {
      const delay = Math.min(6000, 1500 * 1.5 ** (this.initAttempts - 1));
      this.initRetryTimer = this.setTimer(() => {
        if (!this.store.get().connected) this.sendInit();
      }, delay);
    }
  }

  // ------------------------------------------------------------ incoming

  private onParameterMetadata(data: unknown): void {
    const { ranges } = parseParameterMetadata(data);
    this.store.update({ ranges });
  }

  private onTreeChange(data: unknown): void {
    if (typeof data !== 'object' || data === null) return;
    const { treeId, changes } = data as { treeId?: unknown; changes?: unknown };
    if (treeId !== TREE_ID || !Array.isArray(changes)) return;

    let tree = this.store.get().tree;
    let failures = 0;
    let sawFull = false;
    for (const blob of changes) {
      const result = applyChangeBlob(tree, blob);
      if (result.ok) {
        tree = result.tree;
        if (result.kind === 'fullSync') sawFull = true;
      } else {
        failures++;
        console.warn('ignored tree change:', result.error);
      }
    }
    // Deltas queued before our first init cannot apply to an empty tree; the full state
    // that closes the batch makes up for them. A failure against a live tree means
    // the copies drifted apart, so ask for the full state again (not too often).
    if (failures > 0 && this.store.get().tree !== null && !sawFull) this.requestResync();
    if (tree && tree.type !== '') this.applyTree(tree);
  }

  private requestResync(): void {
    const t = this.now();
    if (t - this.lastResync < 2000) return;
    this.lastResync = t;
    this.bridge.notify('init', { isReady: '1' });
  }

  private applyTree(tree: TreeNode): void {
    const treeValues: Record<string, number> = {};
    for (const child of tree.children) {
      const id = child.properties['id'];
      const raw = child.properties['value'];
      // A restored state holds its values as text ("0.5"): read those as numbers too.
      const value = typeof raw === 'string' && raw.trim() !== '' ? Number(raw) : raw;
      if (typeof id === 'string' && typeof value === 'number' && Number.isFinite(value)) {
        treeValues[id] = value;
      }
    }
    this.treeValues = treeValues;

    const hidden = (id: string): TreeValue | undefined => findChildById(tree, id)?.properties['value'];
    const patch: Partial<AppState> = {
      tree,
      connected: true,
      values: this.displayValues(),
      modelPath: asText(hidden(HIDDEN.modelPath)),
      pluginVersion: asText(hidden(HIDDEN.pluginVersion)),
      // The page stores preset names as text; the plug-in's initial integer 0 means none.
      presetId: typeof hidden(HIDDEN.presetId) === 'string' ? (hidden(HIDDEN.presetId) as string) : '',
    };
    this.store.update(patch);

    // Loading state and metadata also come as editor events; the tree only overrides
    // them when its own value changed, so a stale copy never undoes a newer event.
    const loadingRaw = hidden(HIDDEN.isModelLoading);
    if (!Object.is(loadingRaw, this.lastTreeLoading)) {
      this.lastTreeLoading = loadingRaw;
      const loading = asBool(loadingRaw);
      if (loading !== undefined) this.setLoading(loading);
    }
    const metadata = hidden(HIDDEN.modelMetadata);
    if (typeof metadata === 'string' && metadata !== this.lastTreeMetadata) {
      this.lastTreeMetadata = metadata;
      this.setMetadata(metadata);
    }
    this.treeNormalise = normaliseFromTree(hidden(HIDDEN.normaliseLoudness));
    this.showNormalise();
    const presetId = patch.presetId!;
    if (presetId !== this.lastTreePresetId) {
      this.lastTreePresetId = presetId;
      const current = this.store.get().currentPreset;
      if (!presetId) this.store.update({ currentPreset: null });
      else if (current?.name !== presetId) this.store.update({ currentPreset: { name: presetId, values: null } });
    }
  }

  private setLoading(loading: boolean): void {
    const wasLoading = this.store.get().isModelLoading;
    this.store.update({ isModelLoading: loading });
    if (loading) this.sawLoadingSinceRequest = true;
    if (wasLoading && !loading) this.finishModelLoad();
  }

  private setMetadata(text: string): void {
    if (text === this.store.get().metadataText) return;
    const model = parseModelMetadata(text);
    this.store.update({ metadataText: text, model });
    if (model.loadError) this.toast('error', `The model was not loaded: ${model.loadError}`);
  }

  private finishModelLoad(): void {
    this.clearTimer(this.pendingModelTimer);
    this.store.update({ pendingModel: null });
    const waiters = this.loadWaiters;
    this.loadWaiters = [];
    for (const w of waiters) w();
  }

  // ------------------------------------------------------------ parameters

  range(id: string): ParamRange {
    return this.store.get().ranges.get(id) ?? FALLBACK_RANGES[id as ParamId] ?? FALLBACK_RANGES.p1;
  }

  /**
   * What each control shows: the tree's value, except while the user edits it (a drag, and
   * holdMs after an edit) and while the tree has not yet shown the last value the page sent.
   * On a busy machine the echo can take longer than the hold: a key press in between would
   * step from the tree's older value and lose the steps still on their way.
   */
  private displayValues(): Record<string, number> {
    const shown = this.store.get().values;
    const t = this.now();
    this.forgetConfirmed(t);
    const out: Record<string, number> = { ...shown };
    for (const id of Object.keys(this.treeValues)) {
      const held = this.gestures.has(id) || (this.holdUntil.get(id) ?? 0) > t || this.unconfirmed.has(id);
      if (!held) out[id] = this.treeValues[id]!;
    }
    return out;
  }

  /** Drops the sent values that the tree now shows, or that it has not shown for confirmMs. */
  private forgetConfirmed(t: number): void {
    for (const [id, sent] of this.unconfirmed) {
      const tree = this.treeValues[id];
      const tolerance = Math.max(this.range(id).step / 2, 1e-5 * Math.max(1, Math.abs(sent.value)));
      if (sent.until <= t || (tree !== undefined && Math.abs(tree - sent.value) <= tolerance)) this.unconfirmed.delete(id);
    }
  }

  private sendParameter(id: string, value: number): void {
    this.unconfirmed.set(id, { value, until: this.now() + this.confirmMs });
    this.scheduleHoldRelease();
    this.bridge.notify('setParameter', { id, value });
  }

  private reconcile(): void {
    this.store.update({ values: this.displayValues() });
  }

  private scheduleHoldRelease(): void {
    this.clearTimer(this.holdTimer);
    let next = Infinity;
    for (const until of this.holdUntil.values()) next = Math.min(next, until);
    for (const sent of this.unconfirmed.values()) next = Math.min(next, sent.until);
    if (next === Infinity) return;
    this.holdTimer = this.setTimer(
      () => {
        const t = this.now();
        for (const [id, until] of this.holdUntil) if (until <= t) this.holdUntil.delete(id);
        this.reconcile();
        this.scheduleHoldRelease();
      },
      Math.max(0, next - this.now()),
    );
  }

  /** A drag started: the control owns its value until endGesture. */
  beginGesture(id: string): void {
    this.gestures.add(id);
  }

  endGesture(id: string): void {
    this.gestures.delete(id);
    this.holdUntil.set(id, this.now() + this.holdMs);
    this.scheduleHoldRelease();
  }

  /** Sets a parameter in its own units; shown at once, sent at most once per interval. */
  setParameter(id: string, value: number): void {
    const v = snapToStep(value, this.range(id));
    this.holdUntil.set(id, this.now() + this.holdMs);
    this.scheduleHoldRelease();
    this.store.update((s) => ({ values: { ...s.values, [id]: v } }));
    this.outgoing.set(id, v);
    if (this.sendTimer === null) {
      this.flushOutgoing();
      this.sendTimer = this.setTimer(() => {
        this.sendTimer = null;
        if (this.outgoing.size > 0) this.flushOutgoing();
      }, this.sendIntervalMs);
    }
  }

  private flushOutgoing(): void {
    for (const [id, value] of this.outgoing) this.sendParameter(id, value);
    this.outgoing.clear();
  }

  /** The model's default for a control (or the plug-in's), in the parameter's units. */
  defaultValue(id: string): number {
    const model = this.store.get().model;
    const range = this.range(id);
    if ((MODEL_PARAM_IDS as readonly string[]).includes(id)) {
      return fromNormalised(model.params[id as ModelParamId].defaultValue, range);
    }
    const normalised = model.gainDefaults[id as keyof ModelInfo['gainDefaults']];
    if (normalised !== undefined) return fromNormalised(normalised, range);
    return PLUGIN_DEFAULTS[id as ParamId] ?? range.min;
  }

  /** Turns a capture's loudness normalising on or off (a plug-in setting, not a parameter). */
  setNormaliseLoudness(on: boolean): void {
    this.normaliseSent = { value: on, until: this.now() + this.confirmMs };
    this.store.update({ normaliseLoudness: on });
    this.bridge.notify('setHiddenParameter', { id: HIDDEN.normaliseLoudness, value: on ? '1' : '0' });
    this.setTimer(() => this.showNormalise(), this.confirmMs);
  }

  /**
   * The tree's value, except just after the user flipped the switch: until the tree shows the
   * new position, an older echo (a quick second flip) must not flick the switch back, and a
   * position the plug-in never took must not stay on screen.
   */
  private showNormalise(): void {
    const sent = this.normaliseSent;
    if (sent && (sent.value === this.treeNormalise || sent.until <= this.now())) this.normaliseSent = null;
    this.store.update({ normaliseLoudness: this.normaliseSent ? this.normaliseSent.value : this.treeNormalise });
  }

  // ------------------------------------------------------------ feedback

  toast(kind: ToastKind, text: string): void {
    const id = ++this.toastCounter;
    this.store.update((s) => ({ toasts: [...s.toasts.slice(-3), { id, kind, text }] }));
    this.setTimer(() => this.dismissToast(id), kind === 'error' ? 9000 : 4500);
  }

  dismissToast(id: number): void {
    this.store.update((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
  }

  openDataFolder(): void {
    this.bridge.notify('openResourcesDirectory', {});
  }

  // ------------------------------------------------------------ models

  async refreshModels(): Promise<void> {
    this.store.update((s) => ({ models: { ...s.models, status: 'loading' } }));
    try {
      const list = parseFileList(await this.bridge.call('fileListHandler', { directory: MODELS_DIR }));
      if (!list.ok) {
        this.store.update({ models: { status: 'missing', files: [] } });
        return;
      }
      this.store.update({ models: { status: 'ready', files: list.files.filter(isModelFile) } });
    } catch (e) {
      this.store.update((s) => ({ models: { ...s.models, status: 'error' } }));
      this.toast('error', `Could not list the models folder. ${describeError(e)}`);
    }
  }

  async loadModel(file: string): Promise<boolean> {
    if (!isModelFile(file)) {
      this.toast('error', `"${file}" is not a model file (${modelExtensionsText()}).`);
      return false;
    }
    this.beginModelRequest(file);
    try {
      const reply = await this.bridge.call('model_path', { path: file }, 10000);
      if (reply !== MODEL_PATH_REPLY) throw new Error(`The plug-in refused the model (${reply || 'no reason given'}).`);
      return true;
    } catch (e) {
      this.finishModelLoad();
      this.toast('error', `Could not load ${file}. ${describeError(e)}`);
      return false;
    }
  }

  private beginModelRequest(file: string): void {
    this.sawLoadingSinceRequest = false;
    this.store.update({ pendingModel: file });
    this.clearTimer(this.pendingModelTimer);
    // A load so quick (or so broken) that its loading flag never reached us must not
    // leave the panel busy; a load we did see start ends with its flag going false.
    this.pendingModelTimer = this.setTimer(() => {
      if (!this.sawLoadingSinceRequest && !this.store.get().isModelLoading) this.finishModelLoad();
    }, 4000);
  }

  private waitForModelLoad(): Promise<void> {
    return new Promise((resolve) => {
      if (this.store.get().pendingModel === null && !this.store.get().isModelLoading) resolve();
      else this.loadWaiters.push(resolve);
    });
  }

  // ------------------------------------------------------------ presets

  async refreshPresets(): Promise<void> {
    this.store.update((s) => ({ presets: { ...s.presets, status: 'loading' } }));
    try {
      const list = parseFileList(await this.bridge.call('fileListHandler', { directory: PRESETS_DIR }));
      if (!list.ok) {
        this.store.update({ presets: { status: 'missing', files: [] } });
        return;
      }
      this.store.update({ presets: { status: 'ready', files: list.files.filter(isPresetFile) } });
    } catch (e) {
      this.store.update((s) => ({ presets: { ...s.presets, status: 'error' } }));
      this.toast('error', `Could not list the presets folder. ${describeError(e)}`);
    }
  }

  presetExists(name: string): boolean {
    const file = presetFileName(name);
    return this.store.get().presets.files.some((f) => f.toLowerCase() === file.toLowerCase());
  }

  async savePreset(name: string): Promise<boolean> {
    const file = presetFileName(name);
    if (!file) {
      this.toast('error', 'Give the preset a name made of letters or digits.');
      return false;
    }
    const s = this.store.get();
    const values: Record<string, number> = {};
    // Snapped, so the file holds 0.7 rather than the host's float 0.699999988.
    for (const id of ALL_PARAM_IDS) values[id] = snapToStep(s.values[id] ?? PLUGIN_DEFAULTS[id], this.range(id));
    const displayName = presetNameFromFile(file);
    const preset = makePreset(displayName, s.modelPath, values);
    try {
      const reply = await this.bridge.call('saveFileHandler', {
        filename: file,
        directory: PRESETS_DIR,
        data: toJsonDataUrl(encodePreset(preset)),
      });
      if (reply !== 'success') throw new Error('The file could not be written.');
    } catch (e) {
      this.toast('error', `Could not save preset "${displayName}". ${describeError(e)}`);
      return false;
    }
    this.store.update({ currentPreset: { name: displayName, values: preset.parameters } });
    this.lastTreePresetId = displayName;
    this.bridge.notify('setHiddenParameter', { id: HIDDEN.presetId, value: displayName });
    this.toast('success', `Saved preset "${displayName}".`);
    await this.refreshPresets();
    return true;
  }

  async loadPreset(file: string): Promise<boolean> {
    if (!isPresetFile(file)) return false;
    const fallbackName = presetNameFromFile(file);
    this.store.update({ busy: `Loading preset "${fallbackName}"…` });
    try {
      const content = await this.bridge.call('readFileHandler', { filename: file, directory: PRESETS_DIR });
      if (content === '') throw new Error('The file is missing or empty.');
      if (content === FILE_TOO_LARGE_REPLY) throw new Error('The file is larger than 16 MB.');
      let textContent: string;
      try {
        textContent = base64ToText(content);
      } catch {
        throw new Error('The plug-in sent unreadable file content.');
      }
      const decoded = decodePreset(textContent, fallbackName);
      if (!decoded.ok) throw new Error(`It is ${decoded.error}.`);
      const preset = decoded.preset;

      if (preset.model_path && preset.model_path !== this.store.get().modelPath) {
        // The model applies its own defaults when it finishes loading; the preset's values
        // must come after that, or they would be overwritten.
        if (await this.loadModel(preset.model_path)) await this.waitForModelLoad();
      }
      for (const id of ALL_PARAM_IDS) {
        const v = preset.parameters[id];
        if (v !== undefined) {
          const value = snapToStep(v, this.range(id));
          this.holdUntil.set(id, this.now() + this.holdMs);
          // A drag's coalesced value still waiting to go out must not land after the preset's.
          this.outgoing.delete(id);
          this.store.update((s) => ({ values: { ...s.values, [id]: value } }));
          this.sendParameter(id, value);
        }
      }
      this.scheduleHoldRelease();
      const snapped: Record<string, number> = {};
      for (const [id, v] of Object.entries(preset.parameters)) snapped[id] = snapToStep(v, this.range(id));
      this.store.update({ currentPreset: { name: preset.name, values: snapped } });
      this.lastTreePresetId = preset.name;
      this.bridge.notify('setHiddenParameter', { id: HIDDEN.presetId, value: preset.name });
      this.toast('success', `Loaded preset "${preset.name}".`);
      return true;
    } catch (e) {
      this.toast('error', `Could not load preset "${fallbackName}". ${describeError(e)}`);
      return false;
    } finally {
      this.store.update({ busy: null });
    }
  }

  async deletePreset(file: string): Promise<boolean> {
    const name = presetNameFromFile(file);
    try {
      const reply = await this.bridge.call('deleteFileHandler', { filename: file, directory: PRESETS_DIR });
      if (reply !== 'success') throw new Error('The file could not be deleted.');
    } catch (e) {
      this.toast('error', `Could not delete preset "${name}". ${describeError(e)}`);
      return false;
    }
    if (this.store.get().currentPreset?.name === name) {
      this.store.update({ currentPreset: null });
    }
    this.toast('info', `Deleted preset "${name}".`);
    await this.refreshPresets();
    return true;
  }

  /** True when the shown values differ from the current preset's by more than half a step. */
  isPresetModified(): boolean {
    const s = this.store.get();
    const values = s.currentPreset?.values;
    if (!values) return false;
    for (const [id, v] of Object.entries(values)) {
      const range = this.range(id);
      const tolerance = Math.max(range.step / 2, 1e-6);
      if (Math.abs((s.values[id] ?? v) - v) > tolerance) return true;
    }
    return false;
  }
}
