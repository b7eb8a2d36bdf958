// The page's side of the plug-in session: keeps the mirrored tree, derives the panel's
// state from it, and turns user actions into native calls.

import { NativeBridge, NativeCallError } from '../bridge/nativeBridge';
import { applyChangeBlob } from '../bridge/treeChanges';
import { findChildById, TreeNode, TreeValue } from '../bridge/valueTree';
import { emptyModelInfo, ModelInfo, NORMALISED_LOUDNESS_DB, parseModelMetadata } from '../model/modelMetadata';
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
  AbSlotId,
  AbState,
  emptyAb,
  emptyLibrary,
  emptyPrefs,
  isSafeModelPath,
  levelMatchGainDb,
  Library,
  LibraryModel,
  LibraryPrefs,
  MAX_FAVOURITES,
  MAX_RECENT,
  neighbour,
  noteUsed,
  otherSlot,
  parseLibrary,
  parsePrefs,
  serialisePrefs,
  storeSlot,
  switchSlot,
  toggleFavourite,
} from '../model/library';
import { EngineStatus, parseEngineStatus } from '../model/engineStatus';
import {
  base64ToText,
  decodePreset,
  encodePreset,
  isModelFile,
  isModelPath,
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
  /** The models folder with sub-folders and metadata (or, from an older plug-in, only its files). */
  library: Library;
  /** 'fallback': the plug-in has no listing of its own; the library holds the folder's files. */
  libraryStatus: 'idle' | 'loading' | 'ready' | 'fallback' | 'missing' | 'error';
  prefs: LibraryPrefs;
  ab: AbState;
  levelMatch: boolean;
  engineStatus: EngineStatus | null;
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
    library: emptyLibrary(),
    libraryStatus: 'idle',
    prefs: emptyPrefs(),
    ab: emptyAb(),
    levelMatch: false,
    engineStatus: null,
  };
}

export const PREFS_DIR = 'library';
export const PREFS_FILE = 'preferences.json';
/** Prefs are written this long after the last change, so a burst of stars is one write. */
const PREFS_SAVE_DELAY_MS = 400;
/** An older plug-in never answers the listing call; the folder's plain listing is used then. */
const LIBRARY_TIMEOUT_MS = 5000;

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
  /** The list the player last looked at in the library panel; next/previous step through it. */
  private shownList: LibraryModel[] | null = null;
  private prefsTimer: unknown = null;
  private prefsLoaded = false;
  private prefsChangedBeforeLoad = false;
  private prefsSaveFailed = false;
  /** Loudness (dB) of the models played this session, from their metadata. */
  private readonly loudnessByPath = new Map<string, number>();
  /** Models played this session that the plug-in can bring to the normalised loudness. */
  private readonly normalisable = new Set<string>();
  /** While an A/B switch is on its way, what plays is not yet what the slot holds. */
  private abSwitching = false;
  /** The level-match offset (dB) now added to the output gain. */
  private appliedOffsetDb = 0;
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
    b.on('Plugin::engineStatus', (data) => {
      const status = parseEngineStatus(data);
      if (status) this.store.update({ engineStatus: status });
    });
    this.store.subscribe((state, previous) => this.followPlaying(state, previous));
    this.init();
    void this.loadPrefs();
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
    // Next/previous need the library before the player ever opens it.
    const firstContact = !this.store.get().connected && this.store.get().libraryStatus === 'idle';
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
    if (firstContact) void this.refreshLibrary();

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
    if (wasLoading && !loading) {
      const s = this.store.get();
      // A refused model keeps the previous one playing: it was not used.
      if (s.modelPath && !s.model.loadError) this.changePrefs(noteUsed(s.prefs, s.modelPath));
      this.finishModelLoad();
      // Another model in a slot has another loudness: its match moves with it.
      if (!this.abSwitching) this.matchLevel();
    }
  }

  private setMetadata(text: string): void {
    if (text === this.store.get().metadataText) return;
    const model = parseModelMetadata(text);
    this.store.update({ metadataText: text, model });
    if (model.loadError) this.toast('error', `The model was not loaded: ${model.loadError}`);
    const loudness = model.capture?.loudness;
    const path = this.store.get().modelPath;
    if (path && typeof loudness === 'number') this.loudnessByPath.set(path, loudness);
    if (path && model.loudnessGainDb !== null) this.normalisable.add(path);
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
    const before = this.store.get().normaliseLoudness;
    this.store.update({ normaliseLoudness: on });
    if (on !== before && !this.abSwitching) this.matchLevel();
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
    const before = this.store.get().normaliseLoudness;
    this.store.update({ normaliseLoudness: this.normaliseSent ? this.normaliseSent.value : this.treeNormalise });
    // Normalising changes how loud each model plays, so the match needs another offset.
    if (this.store.get().normaliseLoudness !== before && !this.abSwitching) this.matchLevel();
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
    if (!isModelPath(file)) {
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
    const preset = makePreset(displayName, s.modelPath, values, s.prefs);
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
      this.applyValues(preset.parameters);
      if (preset.library) this.mergeFavourites(preset.library.favourites);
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

  /** Sets parameter values at once, as a preset or an A/B slot holds them. */
  private applyValues(values: Record<string, number>): void {
    for (const id of ALL_PARAM_IDS) {
      const v = values[id];
      if (v !== undefined) {
        const value = snapToStep(v, this.range(id));
        this.holdUntil.set(id, this.now() + this.holdMs);
        // A drag's coalesced value still waiting to go out must not land after these.
        this.outgoing.delete(id);
        this.store.update((s) => ({ values: { ...s.values, [id]: value } }));
        this.sendParameter(id, value);
      }
    }
    this.scheduleHoldRelease();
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

  // ------------------------------------------------------------ library

  /**
   * Asks the plug-in for the models folder's listing. An older plug-in has no such function
   * (its call fails or never answers): the folder's plain file list stands in for it, so the
   * panel still lists and loads what sits at the top of the folder.
   */
  async refreshLibrary(): Promise<void> {
    this.store.update({ libraryStatus: 'loading' });
    let library: Library | null = null;
    try {
      const parsed = parseLibrary(await this.bridge.call('modelLibrary', {}, LIBRARY_TIMEOUT_MS));
      if (parsed.valid) library = parsed;
    } catch {
      /* an older plug-in: the plain listing below */
    }
    if (library) {
      this.store.update({ library, libraryStatus: 'ready' });
      this.keepShownListCurrent(library);
      return;
    }
    try {
      const list = parseFileList(await this.bridge.call('fileListHandler', { directory: MODELS_DIR }));
      if (!list.ok) {
        this.store.update({ library: emptyLibrary(), libraryStatus: 'missing' });
        return;
      }
      const files = list.files.filter(isModelFile);
      const fallback = parseLibrary({
        version: 1,
        truncated: false,
        models: files.map((path) => ({ path, kind: /\.nam$/i.test(path) ? 'nam' : 'pt', metadata: null })),
      });
      this.store.update({ library: fallback, libraryStatus: 'fallback', models: { status: 'ready', files } });
      this.keepShownListCurrent(fallback);
    } catch (e) {
      this.store.update({ libraryStatus: 'error' });
      this.toast('error', `Could not list the models folder. ${describeError(e)}`);
    }
  }

  /** A new listing replaces the models the last shown list held, by path. */
  private keepShownListCurrent(library: Library): void {
    if (!this.shownList) return;
    const byPath = new Map(library.models.map((m) => [m.path, m]));
    this.shownList = this.shownList.flatMap((m) => byPath.get(m.path) ?? []);
  }

  /** The panel tells which list the player looks at (filtered and sorted); null for the whole library. */
  setShownList(models: LibraryModel[] | null): void {
    this.shownList = models;
  }

  /** What next/previous step through: the last shown list, else the library in folder order. */
  stepList(): LibraryModel[] {
    return this.shownList && this.shownList.length > 0 ? this.shownList : this.store.get().library.models;
  }

  /** Loads the model after (1) or before (-1) the playing one; false when there is none to go to. */
  async stepModel(step: 1 | -1): Promise<boolean> {
    const s = this.store.get();
    const current = s.pendingModel ?? s.modelPath;
    const list = this.stepList();
    if (list.length < 2 && list.some((m) => m.path === current)) return false;
    const next = neighbour(list, current, step);
    if (!next || next.path === current) return false;
    return this.loadModel(next.path);
  }

  // ------------------------------------------------------------ favourites and recent models

  toggleFavourite(path: string): void {
    const prefs = this.store.get().prefs;
    const next = toggleFavourite(prefs, path);
    if (next === prefs && !prefs.favourites.includes(path)) {
      this.toast('info', `At most ${MAX_FAVOURITES} favourites: remove one to add another.`);
      return;
    }
    this.changePrefs(next);
  }

  /** A preset's favourites join the player's own; the recent list is the player's alone. */
  private mergeFavourites(favourites: readonly string[]): void {
    const prefs = this.store.get().prefs;
    const union = [...prefs.favourites];
    for (const p of favourites) {
      if (union.length >= MAX_FAVOURITES) break;
      if (!union.includes(p) && isSafeModelPath(p)) union.push(p);
    }
    if (union.length !== prefs.favourites.length) this.changePrefs({ ...prefs, favourites: union });
  }

  private changePrefs(prefs: LibraryPrefs): void {
    if (prefs === this.store.get().prefs) return;
    if (!this.prefsLoaded) this.prefsChangedBeforeLoad = true;
    this.store.update({ prefs });
    this.clearTimer(this.prefsTimer);
    this.prefsTimer = this.setTimer(() => void this.savePrefs(), PREFS_SAVE_DELAY_MS);
  }

  private async loadPrefs(): Promise<void> {
    let saved = emptyPrefs();
    try {
      const content = await this.bridge.call('readFileHandler', { filename: PREFS_FILE, directory: PREFS_DIR });
      if (content !== '' && content !== FILE_TOO_LARGE_REPLY) saved = parsePrefs(base64ToText(content));
    } catch {
      // No file yet, or unreadable: start from nothing rather than stop the page.
    }
    this.prefsLoaded = true;
    const now = this.store.get().prefs;
    if (!this.prefsChangedBeforeLoad) {
      this.store.update({ prefs: saved });
      return;
    }
    // Changes made while the file was on its way come first; the file's entries follow.
    const favourites = [...new Set([...now.favourites, ...saved.favourites])].slice(0, MAX_FAVOURITES);
    const recent = [...new Set([...now.recent, ...saved.recent])].slice(0, MAX_RECENT);
    this.changePrefs({ favourites, recent });
  }

  private async savePrefs(): Promise<void> {
    // Written only once the saved file was read: otherwise an early change would replace it.
    if (!this.prefsLoaded) {
      this.prefsTimer = this.setTimer(() => void this.savePrefs(), PREFS_SAVE_DELAY_MS);
      return;
    }
    try {
      const reply = await this.bridge.call('saveFileHandler', {
        filename: PREFS_FILE,
        directory: PREFS_DIR,
        data: toJsonDataUrl(serialisePrefs(this.store.get().prefs)),
      });
      if (reply !== 'success') throw new Error('The file could not be written.');
      this.prefsSaveFailed = false;
    } catch (e) {
      // Said once: every star would otherwise repeat it.
      if (!this.prefsSaveFailed) this.toast('error', `Could not save favourites and recent models. ${describeError(e)}`);
      this.prefsSaveFailed = true;
    }
  }

  // ------------------------------------------------------------ A/B comparison

  /** The values a slot holds: every parameter, the output without the level match's offset. */
  private slotValues(values: Record<string, number>): Record<string, number> {
    const out: Record<string, number> = {};
    for (const id of ALL_PARAM_IDS) {
      const v = values[id];
      if (typeof v === 'number') out[id] = v;
    }
    if (out.output_gain !== undefined) out.output_gain -= this.appliedOffsetDb;
    return out;
  }

  /** The active slot follows what plays: a new model or a turned knob is kept in it. */
  private followPlaying(state: AppState, previous: AppState): void {
    if (this.abSwitching || (!state.ab.a && !state.ab.b)) return;
    // A load ends after its model path arrived: its end is a change to follow too.
    const same = (k: keyof AppState) => state[k] === previous[k];
    if (same('values') && same('modelPath') && same('ab') && same('pendingModel') && same('isModelLoading')) return;
    if (!state.modelPath || state.pendingModel !== null || state.isModelLoading) return;
    const slot = state.ab[state.ab.active];
    const values = this.slotValues(state.values);
    if (slot && slot.path === state.modelPath && sameValues(slot.controls, values)) return;
    this.store.update({ ab: storeSlot(state.ab, state.ab.active, state.modelPath, values) });
  }

  /** How loud a model plays: normalised by the plug-in when it can and the switch is on. */
  loudnessOf(path: string): number | null {
    if (this.store.get().normaliseLoudness && this.normalisable.has(path)) return NORMALISED_LOUDNESS_DB;
    const known = this.loudnessByPath.get(path);
    if (known !== undefined) return known;
    return this.store.get().library.models.find((m) => m.path === path)?.loudness ?? null;
  }

  /**
   * The output offset for a slot with level match on. A is the reference and plays as it is;
   * B is brought to A's loudness. (Offsetting both toward each other would only swap the
   * levels on each switch.)
   */
  private offsetFor(ab: AbState, id: AbSlotId): number {
    if (!this.store.get().levelMatch || id !== 'b' || !ab.a || !ab.b) return 0;
    return levelMatchGainDb({ a: this.loudnessOf(ab.a.path), b: this.loudnessOf(ab.b.path) }, 'b');
  }

  /**
   * Selects a slot. The active one does nothing. An empty one takes a copy of what plays, so
   * the player goes on to choose another model in it; a filled one loads its model (when
   * another) and sets its values, so one click switches.
   */
  async selectSlot(id: AbSlotId): Promise<void> {
    if (this.abSwitching) return;
    let s = this.store.get();
    if (s.ab.active === id && (s.ab.a || s.ab.b)) return;
    const values = this.slotValues(s.values);
    let ab = storeSlot(s.ab, s.ab.active, s.modelPath, values);
    if (s.ab.active === id) {
      // Nothing stored yet: the first press only starts comparing, in this slot.
      this.store.update({ ab });
      return;
    }
    if (!ab[id]) {
      ab = storeSlot(ab, id, s.modelPath, values);
      this.store.update({ ab: { ...ab, active: id } });
      return;
    }
    const { state: switched, load } = switchSlot(ab);
    if (!load) return;
    this.abSwitching = true;
    this.store.update({ ab: switched });
    try {
      if (load.path && load.path !== s.modelPath) {
        if (!(await this.loadModel(load.path))) {
          this.store.update({ ab: { ...switched, active: otherSlot(id) } });
          return;
        }
        await this.waitForModelLoad();
        s = this.store.get();
        if (s.model.loadError) {
          // The plug-in kept the previous model: what plays is still the other slot.
          this.store.update({ ab: { ...this.store.get().ab, active: otherSlot(id) } });
          return;
        }
      }
      this.applySlot(switched, id, load.controls);
    } finally {
      this.abSwitching = false;
    }
  }

  private applySlot(ab: AbState, id: AbSlotId, controls: Record<string, number>): void {
    const offset = this.offsetFor(ab, id);
    const values = { ...controls };
    if (values.output_gain !== undefined) values.output_gain += offset;
    this.appliedOffsetDb = offset;
    this.applyValues(values);
  }

  /** Level match on or off: the playing slot's output takes its new offset at once. */
  setLevelMatch(on: boolean): void {
    if (this.store.get().levelMatch === on) return;
    this.store.update({ levelMatch: on });
    this.matchLevel();
  }

  /** Sets the output to the playing slot's own level plus the offset it needs now. */
  private matchLevel(): void {
    const s = this.store.get();
    const base = (s.values.output_gain ?? 0) - this.appliedOffsetDb;
    const offset = this.offsetFor(s.ab, s.ab.active);
    if (offset === this.appliedOffsetDb) return;
    this.abSwitching = true;
    try {
      this.appliedOffsetDb = offset;
      this.applyValues({ output_gain: base + offset });
    } finally {
      this.abSwitching = false;
    }
  }
}

function sameValues(a: Record<string, number>, b: Record<string, number>): boolean {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Math.abs((a[k] ?? NaN) - (b[k] ?? NaN)) < 1e-9);
}
