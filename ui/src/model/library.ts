// The models folder as the library panel sees it: the plug-in's listing of every model file
// under the folder (read defensively: the reply is untrusted and any entry may be malformed),
// search as you type, the orders and folder groups the panel shows, stepping through the
// shown list, the player's favourites and recent models, and the A/B comparison slots.

export const LIBRARY_VERSION = 1;
/** Beyond this the panel could not usefully show more, and the page would only slow down. */
export const MAX_LIBRARY_MODELS = 100_000;
/** Longer paths are refused, not cut: a shortened path would name another file. */
export const MAX_PATH_LENGTH = 1024;
/** Names, authors and gear texts are cut to this many characters. */
export const MAX_TEXT_LENGTH = 200;
export const MAX_CONTROLS = 16;
export const MAX_CONTROL_NAME_LENGTH = 64;
export const MAX_RECENT = 20;
export const MAX_FAVOURITES = 1000;
/** The level match never moves a slot further than this; a larger gap says the measurement is off. */
export const MAX_LEVEL_MATCH_DB = 12;

const MAX_SAMPLE_RATE = 10_000_000;

export type LibraryModelKind = 'nam' | 'pt';
export type LibraryBackend = 'native' | 'libtorch';

export interface LibraryModel {
  /** Relative to the models folder, "/"-separated; the model's identity everywhere in the page. */
  path: string;
  /** The path's directory; "" for a model at the top of the folder. */
  folder: string;
  fileName: string;
  kind: LibraryModelKind;
  /** Bytes; null when the plug-in could not tell. */
  size: number | null;
  /** Milliseconds since the epoch; null when the plug-in could not tell. */
  modified: number | null;
  /** The model's own name, else its file name without the extension. */
  name: string;
  author: string;
  gearMake: string;
  gearModel: string;
  /** As the trainer writes it: "amp", "amp_cab", "pedal_amp"… */
  gearType: string;
  /** "clean", "crunch", "hi_gain"… */
  toneType: string;
  controls: string[];
  /** Hz; null when absent or implausible. */
  sampleRate: number | null;
  backend: LibraryBackend | null;
  /** The capture's loudness in dB as its trainer measured it; null when not given. */
  loudness: number | null;
  /** Folded (lower case, no accents) text the search matches against, built once per listing. */
  searchText: string;
}

export interface Library {
  /** True when the reply was a listing this page understands. */
  valid: boolean;
  /** The plug-in, or this page, stopped at its bound: more models exist than are listed. */
  truncated: boolean;
  /** Entries refused as malformed, unsafe or repeated. */
  dropped: number;
  /** In folder, then natural name order of the path. */
  models: LibraryModel[];
}

export function emptyLibrary(): Library {
  return { valid: false, truncated: false, dropped: 0, models: [] };
}

function obj(v: unknown): Record<string, unknown> | null {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

/** Cuts to a length without leaving half of a surrogate pair at the end. */
function cut(s: string, max: number): string {
  if (s.length <= max) return s;
  const end = /[\ud800-\udbff]/.test(s.charAt(max - 1)) ? max - 1 : max;
  return s.slice(0, end);
}

function text(v: unknown, max = MAX_TEXT_LENGTH): string {
  // Control characters would only garble the panel's rows.
  return typeof v === 'string' ? cut(v.replace(/[\u0000-\u001f\u007f]/g, ' ').trim(), max) : '';
}

/** Lower case without accents, so "Crème" is found by "creme". */
export function foldText(s: string): string {
  return s.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

/**
 * A path the plug-in may be asked to load: relative, "/"-separated, every segment a real
 * name. Anything that could step out of the models folder or means different files on
 * different systems is refused.
 */
export function isSafeModelPath(path: string): boolean {
  if (path.length === 0 || path.length > MAX_PATH_LENGTH) return false;
  if (/[\\\u0000-\u001f\u007f]/.test(path)) return false;
  // A drive ("C:") or a stream name ("a:b") reaches outside the folder on Windows.
  if (path.includes(':')) return false;
  return path.split('/').every((seg) => seg !== '' && seg !== '.' && seg !== '..');
}

function count(v: unknown): number | null {
  return typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 ? v : null;
}

function parseControls(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  const out: string[] = [];
  for (const c of v) {
    if (out.length >= MAX_CONTROLS) break;
    const name = text(c, MAX_CONTROL_NAME_LENGTH);
    if (name) out.push(name);
  }
  return out;
}

function searchTextOf(m: Omit<LibraryModel, 'searchText'>): string {
  // "\n" between fields: query words never hold whitespace, so no match spans two fields.
  // Types are also given with spaces, so a player typing "hi gain" finds "hi_gain".
  const types = [m.gearType, m.toneType];
  return foldText(
    [m.name, m.fileName, m.author, m.gearMake, m.gearModel, ...types, ...types.map((t) => t.replace(/_/g, ' '))].join('\n'),
  );
}

// A level no gear reaches says more about the file than about the capture.
const MAX_LOUDNESS_DB = 200;

function loudnessOf(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) && Math.abs(v) <= MAX_LOUDNESS_DB ? v : null;
}

function parseEntry(raw: unknown): LibraryModel | null {
  const entry = obj(raw);
  if (!entry) return null;
  const path = entry.path;
  if (typeof path !== 'string' || !isSafeModelPath(path)) return null;
  const kind = entry.kind;
  if (kind !== 'nam' && kind !== 'pt') return null;

  const slash = path.lastIndexOf('/');
  const folder = slash < 0 ? '' : path.slice(0, slash);
  const fileName = path.slice(slash + 1);
  const dot = fileName.lastIndexOf('.');
  const stem = dot > 0 ? fileName.slice(0, dot) : fileName;

  const meta = obj(entry.metadata) ?? {};
  const rate = meta.sample_rate;
  const backend = meta.backend;
  const model: Omit<LibraryModel, 'searchText'> = {
    path,
    folder,
    fileName,
    kind,
    size: count(entry.size),
    modified: count(entry.modified),
    name: text(meta.name) || cut(stem, MAX_TEXT_LENGTH),
    author: text(meta.author),
    gearMake: text(meta.gear_make),
    gearModel: text(meta.gear_model),
    gearType: text(meta.gear_type),
    toneType: text(meta.tone_type),
    controls: parseControls(meta.controls),
    sampleRate:
      typeof rate === 'number' && Number.isInteger(rate) && rate > 0 && rate <= MAX_SAMPLE_RATE ? rate : null,
    backend: backend === 'native' || backend === 'libtorch' ? backend : null,
    loudness: loudnessOf(meta.loudness),
  };
  return { ...model, searchText: searchTextOf(model) };
}

// One collator for every comparison: creating one per call would dominate a sort.
const collator = new Intl.Collator('en', { numeric: true, sensitivity: 'base' });

/** Natural, case-insensitive order ("amp 2" before "amp 10"), then exact order so it is total. */
export function compareNatural(a: string, b: string): number {
  return collator.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);
}

function compareFolders(a: string, b: string): number {
  // Top-level models come first, then folders by their path's segments.
  if (a === b) return 0;
  if (a === '') return -1;
  if (b === '') return 1;
  const sa = a.split('/');
  const sb = b.split('/');
  for (let i = 0; i < Math.min(sa.length, sb.length); i++) {
    const c = compareNatural(sa[i], sb[i]);
    if (c) return c;
  }
  return sa.length - sb.length;
}

function comparePaths(a: LibraryModel, b: LibraryModel): number {
  return compareFolders(a.folder, b.folder) || compareNatural(a.fileName, b.fileName);
}

/** Reads the plug-in's listing of the models folder (its JSON text or the parsed value). */
export function parseLibrary(source: unknown): Library {
  const library = emptyLibrary();
  let root: Record<string, unknown> | null;
  if (typeof source === 'string') {
    try {
      root = obj(JSON.parse(source));
    } catch {
      return library;
    }
  } else {
    root = obj(source);
  }
  // A listing of another version may mean other things by the same members.
  if (!root || root.version !== LIBRARY_VERSION || !Array.isArray(root.models)) return library;

  library.valid = true;
  library.truncated = root.truncated === true;
  const seen = new Set<string>();
  const models: LibraryModel[] = [];
  for (const raw of root.models as unknown[]) {
    if (models.length >= MAX_LIBRARY_MODELS) {
      library.truncated = true;
      break;
    }
    const model = parseEntry(raw);
    if (!model || seen.has(model.path)) {
      library.dropped++;
      continue;
    }
    seen.add(model.path);
    models.push(model);
  }
  // Folders are far fewer than models: ranking them once spares every comparison the split.
  const rank = new Map<string, number>();
  [...new Set(models.map((m) => m.folder))].sort(compareFolders).forEach((f, i) => rank.set(f, i));
  library.models = models.sort(
    (a, b) => (rank.get(a.folder) as number) - (rank.get(b.folder) as number) || compareNatural(a.fileName, b.fileName),
  );
  return library;
}

/** Models matching every word of the query in one of their texts; all of them for an empty query. */
export function filterModels(models: readonly LibraryModel[], query: string): LibraryModel[] {
  const words = foldText(query).split(/\s+/).filter(Boolean);
  if (words.length === 0) return models.slice();
  return models.filter((m) => words.every((w) => m.searchText.includes(w)));
}

export type LibrarySort = 'name' | 'date';

/** A sorted copy: by natural name, or newest first (unknown dates last); ties by path. */
export function sortModels(models: readonly LibraryModel[], by: LibrarySort): LibraryModel[] {
  const sorted = models.slice();
  if (by === 'date') {
    sorted.sort((a, b) => (b.modified ?? -1) - (a.modified ?? -1) || comparePaths(a, b));
  } else {
    sorted.sort((a, b) => collator.compare(a.name, b.name) || comparePaths(a, b));
  }
  return sorted;
}

export interface LibraryFolder {
  folder: string;
  models: LibraryModel[];
}

/** Folders in path order (top level first); each keeps its models in the order given. */
export function groupByFolder(models: readonly LibraryModel[]): LibraryFolder[] {
  const groups = new Map<string, LibraryModel[]>();
  for (const m of models) {
    const group = groups.get(m.folder);
    if (group) group.push(m);
    else groups.set(m.folder, [m]);
  }
  return [...groups.keys()]
    .sort(compareFolders)
    .map((folder) => ({ folder, models: groups.get(folder) as LibraryModel[] }));
}

/**
 * The model after (1) or before (-1) the current one in the shown list, wrapping at the ends.
 * When the current model is not shown (filtered out, or none), next is the first and
 * previous the last; null only for an empty list.
 */
export function neighbour(list: readonly LibraryModel[], currentPath: string, step: 1 | -1): LibraryModel | null {
  if (list.length === 0) return null;
  const i = list.findIndex((m) => m.path === currentPath);
  if (i < 0) return step === 1 ? list[0] : list[list.length - 1];
  return list[(i + step + list.length) % list.length];
}

// ------------------------------------------------------------ favourites and recent models

export interface LibraryPrefs {
  favourites: string[];
  /** Most recent first. */
  recent: string[];
}

export const PREFS_VERSION = 1;

export function emptyPrefs(): LibraryPrefs {
  return { favourites: [], recent: [] };
}

function pathList(v: unknown, max: number): string[] {
  if (!Array.isArray(v)) return [];
  const seen = new Set<string>();
  for (const p of v) {
    if (seen.size >= max) break;
    if (typeof p === 'string' && isSafeModelPath(p)) seen.add(p);
  }
  return [...seen];
}

/** Reads saved prefs (their JSON text or the parsed value); anything unusable is left out. */
export function parsePrefs(source: unknown): LibraryPrefs {
  let root: Record<string, unknown> | null;
  if (typeof source === 'string') {
    try {
      root = obj(JSON.parse(source));
    } catch {
      return emptyPrefs();
    }
  } else {
    root = obj(source);
  }
  if (!root) return emptyPrefs();
  return { favourites: pathList(root.favourites, MAX_FAVOURITES), recent: pathList(root.recent, MAX_RECENT) };
}

export function serialisePrefs(prefs: LibraryPrefs): string {
  return JSON.stringify({ version: PREFS_VERSION, favourites: prefs.favourites, recent: prefs.recent });
}

/**
 * Adds or removes a favourite. A full list refuses a new one rather than forgetting an old
 * favourite behind the player's back; unsafe paths are refused too.
 */
export function toggleFavourite(prefs: LibraryPrefs, path: string): LibraryPrefs {
  if (prefs.favourites.includes(path)) {
    return { ...prefs, favourites: prefs.favourites.filter((p) => p !== path) };
  }
  if (!isSafeModelPath(path) || prefs.favourites.length >= MAX_FAVOURITES) return prefs;
  return { ...prefs, favourites: [...prefs.favourites, path] };
}

export function isFavourite(prefs: LibraryPrefs, path: string): boolean {
  return prefs.favourites.includes(path);
}

/** Puts a model first in the recent list, once, dropping the oldest beyond the cap. */
export function noteUsed(prefs: LibraryPrefs, path: string): LibraryPrefs {
  if (!isSafeModelPath(path)) return prefs;
  const recent = [path, ...prefs.recent.filter((p) => p !== path)].slice(0, MAX_RECENT);
  return { ...prefs, recent };
}

// Saved paths stay in the prefs when the library lacks them (the folder or a drive may be
// offline for now); these give only the models that are there, in the prefs' order.
function present(library: Library, paths: readonly string[]): LibraryModel[] {
  const byPath = new Map(library.models.map((m) => [m.path, m]));
  const out: LibraryModel[] = [];
  for (const p of paths) {
    const m = byPath.get(p);
    if (m) out.push(m);
  }
  return out;
}

export function favouriteModels(library: Library, prefs: LibraryPrefs): LibraryModel[] {
  return present(library, prefs.favourites);
}

export function recentModels(library: Library, prefs: LibraryPrefs): LibraryModel[] {
  return present(library, prefs.recent);
}

// ------------------------------------------------------------ A/B comparison

export type AbSlotId = 'a' | 'b';

export interface AbSlot {
  path: string;
  /** Control values in each parameter's own units. */
  controls: Record<string, number>;
}

export interface AbState {
  a: AbSlot | null;
  b: AbSlot | null;
  active: AbSlotId;
}

export function emptyAb(): AbState {
  return { a: null, b: null, active: 'a' };
}

export function otherSlot(id: AbSlotId): AbSlotId {
  return id === 'a' ? 'b' : 'a';
}

/** Stores a model and its control values in a slot; the slot owns a copy of the values. */
export function storeSlot(state: AbState, id: AbSlotId, path: string, controls: Record<string, number>): AbState {
  const copy: Record<string, number> = {};
  for (const [k, v] of Object.entries(controls)) {
    if (typeof v === 'number' && Number.isFinite(v)) copy[k] = v;
  }
  return { ...state, [id]: { path, controls: copy } };
}

/**
 * Makes the other slot active and gives it to load. With nothing stored there, there is
 * nothing to compare against: the state stays as it is and nothing is loaded.
 */
export function switchSlot(state: AbState): { state: AbState; load: AbSlot | null } {
  const next = otherSlot(state.active);
  const slot = state[next];
  if (!slot) return { state, load: null };
  return { state: { ...state, active: next }, load: slot };
}

function knownDb(v: number | null | undefined): v is number {
  return typeof v === 'number' && Number.isFinite(v);
}

/**
 * The output gain offset (dB) for the active slot that brings it to the other slot's
 * loudness; 0 when either loudness is unknown, and never beyond ±MAX_LEVEL_MATCH_DB.
 */
export function levelMatchGainDb(loudness: Partial<Record<AbSlotId, number | null>>, active: AbSlotId): number {
  const mine = loudness[active];
  const theirs = loudness[otherSlot(active)];
  if (!knownDb(mine) || !knownDb(theirs)) return 0;
  const offset = Math.min(MAX_LEVEL_MATCH_DB, Math.max(-MAX_LEVEL_MATCH_DB, theirs - mine));
  // Avoid -0, which a gain display would show as "-0.0 dB".
  return offset === 0 ? 0 : offset;
}
