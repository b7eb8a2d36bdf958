// Preset files and the text conventions of the native file functions.

import { base64ToBytes, bytesToBase64, utf8Decode, utf8Encode } from '../bridge/binaryStream';
import { isSafeModelPath, LibraryPrefs, parsePrefs } from './library';
import { ALL_PARAM_IDS } from './parameters';

export const PRESET_FORMAT = 'aurivox-preset';
export const PRESET_VERSION = 1;
export const PRESETS_DIR = 'presets';
export const MODELS_DIR = 'models';
export const PRESET_EXTENSION = '.json';

export interface Preset {
  format: typeof PRESET_FORMAT;
  version: number;
  name: string;
  /** Model path inside the models folder ("/"-separated); "" for none. */
  model_path: string;
  /** Parameter values in each parameter's own units. */
  parameters: Record<string, number>;
  /** The player's favourite and recent models when the preset was saved; older presets lack it. */
  library?: LibraryPrefs;
}

export type PresetDecodeResult = { ok: true; preset: Preset } | { ok: false; error: string };

const KNOWN_IDS = new Set<string>(ALL_PARAM_IDS);

export function makePreset(
  name: string,
  modelPath: string,
  values: Record<string, number>,
  library?: LibraryPrefs,
): Preset {
  const parameters: Record<string, number> = {};
  for (const id of ALL_PARAM_IDS) {
    const v = values[id];
    if (typeof v === 'number' && Number.isFinite(v)) parameters[id] = v;
  }
  const preset: Preset = { format: PRESET_FORMAT, version: PRESET_VERSION, name, model_path: modelPath, parameters };
  if (library) preset.library = { favourites: library.favourites.slice(), recent: library.recent.slice() };
  return preset;
}

export function encodePreset(preset: Preset): string {
  return JSON.stringify(preset, null, 2) + '\n';
}

export function decodePreset(textContent: string, fallbackName = ''): PresetDecodeResult {
  let raw: unknown;
  try {
    raw = JSON.parse(textContent);
  } catch {
    return { ok: false, error: 'not a JSON file' };
  }
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) {
    return { ok: false, error: 'not a preset object' };
  }
  const r = raw as Record<string, unknown>;
  if (r.format !== PRESET_FORMAT) return { ok: false, error: 'not an Aurivox preset' };
  if (typeof r.version !== 'number' || r.version > PRESET_VERSION) {
    return { ok: false, error: 'made by a newer version of Aurivox FX' };
  }
  const parameters: Record<string, number> = {};
  if (typeof r.parameters === 'object' && r.parameters !== null && !Array.isArray(r.parameters)) {
    for (const [id, v] of Object.entries(r.parameters as Record<string, unknown>)) {
      // Unknown ids are dropped rather than sent: a stray id could only ever be ignored natively.
      if (KNOWN_IDS.has(id) && typeof v === 'number' && Number.isFinite(v)) parameters[id] = v;
    }
  }
  // Sub-folders of the models folder are allowed; nothing that leaves it is.
  const modelPath = typeof r.model_path === 'string' && isSafeModelPath(r.model_path) ? r.model_path : '';
  const name = typeof r.name === 'string' && r.name.trim() ? r.name.trim() : fallbackName;
  const preset: Preset = { format: PRESET_FORMAT, version: r.version, name, model_path: modelPath, parameters };
  // A malformed member costs only itself: the sound the preset holds still loads.
  if (r.library !== undefined) preset.library = parsePrefs(r.library);
  return { ok: true, preset };
}

/** A bare file name: no folders, no "..", no drive letters, no control characters. */
export function isSafeFileName(name: string): boolean {
  return (
    name.length > 0 &&
    name.length <= 255 &&
    !/[\\/:*?"<>|\u0000-\u001f\u007f]/.test(name) &&
    name !== '.' &&
    name !== '..' &&
    !name.startsWith('.')
  );
}

/** Turns a user-typed preset name into a safe file name, or "" if nothing usable remains. */
export function presetFileName(name: string): string {
  const cleaned = name
    .normalize('NFC')
    // "," too: the folder listing joins names with commas, so one in a name would split it.
    .replace(/[\\/:*?"<>|,\u0000-\u001f\u007f]/g, ' ')
    .replace(/\s+/g, ' ')
    .trim()
    .replace(/^[.\s]+/, '')
    .replace(/[. ]+$/, '')
    .slice(0, 80)
    .trim();
  // Windows refuses these whatever the extension.
  if (/^(con|prn|aux|nul|com[1-9]|lpt[1-9])$/i.test(cleaned)) return '';
  return cleaned ? cleaned + PRESET_EXTENSION : '';
}

export function presetNameFromFile(fileName: string): string {
  return fileName.toLowerCase().endsWith(PRESET_EXTENSION)
    ? fileName.slice(0, -PRESET_EXTENSION.length)
    : fileName;
}

export function isPresetFile(name: string): boolean {
  return name.toLowerCase().endsWith(PRESET_EXTENSION) && isSafeFileName(name);
}

/** What the plug-in plays: TorchScript modules, and Neural Amp Modeler captures natively. */
export const MODEL_EXTENSIONS = ['.pt', '.ts', '.torchscript', '.nam'] as const;

export function isModelFile(name: string): boolean {
  const lower = name.toLowerCase();
  // A bare ".nam" is no model: isSafeFileName refuses names that start with a dot.
  return MODEL_EXTENSIONS.some((ext) => lower.endsWith(ext)) && isSafeFileName(name);
}

/** A model path inside the models folder, perhaps in a sub-folder, whose file is a model file. */
export function isModelPath(path: string): boolean {
  return isSafeModelPath(path) && isModelFile(path.slice(path.lastIndexOf('/') + 1));
}

/** ".pt, .ts, .torchscript or .nam", for the texts that tell which files are models. */
export function modelExtensionsText(): string {
  return `${MODEL_EXTENSIONS.slice(0, -1).join(', ')} or ${MODEL_EXTENSIONS[MODEL_EXTENSIONS.length - 1]}`;
}

export type FileListResult = { ok: true; files: string[] } | { ok: false; missing: true };

/** Reads a "fileListHandler" reply: names joined by ",", "" for none. */
export function parseFileList(reply: string): FileListResult {
  if (reply === 'not a valid directory') return { ok: false, missing: true };
  if (reply === '') return { ok: true, files: [] };
  const seen = new Set<string>();
  const files: string[] = [];
  for (const part of reply.split(',')) {
    const name = part.trim();
    if (name && !seen.has(name)) {
      seen.add(name);
      files.push(name);
    }
  }
  files.sort((a, b) => a.localeCompare(b, undefined, { sensitivity: 'base', numeric: true }));
  return { ok: true, files };
}

/** The "data" member that saveFileHandler decodes (everything after the first ","). */
export function toJsonDataUrl(content: string): string {
  return 'data:application/json;base64,' + bytesToBase64(utf8Encode(content));
}

/** Reads a "readFileHandler" reply (base64 of the file's bytes) as UTF-8 text. */
export function base64ToText(reply: string): string {
  return utf8Decode(base64ToBytes(reply));
}
