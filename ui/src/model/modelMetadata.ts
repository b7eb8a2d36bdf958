// The loaded model's self-description (its metadata JSON), read defensively: any member
// may be missing or of the wrong type, and the text itself may be empty or not JSON.

import { clamp, MODEL_PARAM_IDS, ModelParamId, PLUGIN_DEFAULTS } from './parameters';

export interface DiscreteSteps {
  count: number;
  labels: string[];
}

export interface ModelParamInfo {
  id: ModelParamId;
  name: string;
  description: string;
  /** Whether the model named this control (otherwise the name is the "P1".."P4" fallback). */
  named: boolean;
  /** Default as a 0..1 parameter value. */
  defaultValue: number;
  discrete: DiscreteSteps | null;
}

/** What the native side says of a Neural Amp Modeler capture it plays (its "nam" member). */
export interface CaptureInfo {
  /** The .nam format version the file was written in. */
  version: string;
  /** "WaveNet", "LSTM", "Linear"… as the file names it. */
  architecture: string;
  gearMake: string;
  gearModel: string;
  /** As the trainer writes it: "amp", "amp_cab", "pedal_amp"… */
  gearType: string;
  /** "clean", "crunch", "hi_gain"… */
  toneType: string;
  date: string;
  /** Levels in dB (loudness) and dBu; null when absent or not a level any gear has. */
  loudness: number | null;
  inputLevelDbu: number | null;
  outputLevelDbu: number | null;
  /** Hz; null when absent or implausible. */
  sampleRate: number | null;
  /** The file gave no rate, and the engine took the one captures are usually made at. */
  sampleRateAssumed: boolean;
}

export type ModelBackend = 'native' | 'libtorch';

export interface ModelInfo {
  /** True when the text parsed to a JSON object. */
  valid: boolean;
  name: string;
  description: string;
  author: string;
  version: string;
  /** Why no model plays, when the plug-in refused or gave up on the last one (its metadata is
   *  then only {"load_error": "..."}); empty otherwise. */
  loadError: string;
  params: Record<ModelParamId, ModelParamInfo>;
  /** Normalised (0..1) gain defaults the model asks for, when given. */
  gainDefaults: Partial<Record<'wet_gain' | 'dry_gain' | 'input_gain' | 'output_gain', number>>;
  /** Which engine plays the model: the native one names itself, everything else is LibTorch's. */
  backend: ModelBackend;
  /** False when the model says it uses none of p1..p4 (a capture has no controls). */
  hasControls: boolean;
  capture: CaptureInfo | null;
  /** The rate the model plays at now (the host's), in Hz. */
  sessionSampleRate: number | null;
  /** The rate the model was made for (its metadata's sample_rate), in Hz; null when it gives none. */
  ownSampleRate: number | null;
  /** Whether the plug-in converts the model's audio to its own rate and back. */
  resampled: boolean;
  /** The gain (dB) that brings the capture's loudness to the normalised level, when it has one. */
  loudnessGainDb: number | null;
}

/** The loudness, in dB, that normalising brings a capture to (the native side's target). */
export const NORMALISED_LOUDNESS_DB = -18;

// Bounds of what the page believes: beyond them a number says more about the file than
// about the gear, and showing "+1e+300 dB" would only confuse.
const MAX_LEVEL_DB = 200;
const MAX_SAMPLE_RATE = 10_000_000;

function text(v: unknown): string {
  return typeof v === 'string' ? v.trim() : '';
}

function obj(v: unknown): Record<string, unknown> | null {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function level(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) && Math.abs(v) <= MAX_LEVEL_DB ? v : null;
}

function sampleRate(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 && v <= MAX_SAMPLE_RATE ? v : null;
}

function versionText(v: unknown): string {
  return typeof v === 'number' && Number.isFinite(v) ? String(v) : text(v);
}

export function parseCapture(source: unknown): CaptureInfo | null {
  const nam = obj(source);
  if (!nam) return null;
  return {
    version: versionText(nam.version),
    architecture: text(nam.architecture),
    gearMake: text(nam.gear_make),
    gearModel: text(nam.gear_model),
    gearType: text(nam.gear_type),
    toneType: text(nam.tone_type),
    date: text(nam.date),
    loudness: level(nam.loudness),
    inputLevelDbu: level(nam.input_level_dbu),
    outputLevelDbu: level(nam.output_level_dbu),
    sampleRate: sampleRate(nam.sample_rate),
    // Only an explicit false: a rate of unknown origin is not claimed to be a guess.
    sampleRateAssumed: nam.sample_rate_stated === false,
  };
}

function fallbackParam(id: ModelParamId): ModelParamInfo {
  return {
    id,
    name: id.toUpperCase(),
    description: '',
    named: false,
    defaultValue: PLUGIN_DEFAULTS[id],
    discrete: null,
  };
}

export function emptyModelInfo(): ModelInfo {
  return {
    valid: false,
    name: '',
    description: '',
    author: '',
    version: '',
    loadError: '',
    params: {
      p1: fallbackParam('p1'),
      p2: fallbackParam('p2'),
      p3: fallbackParam('p3'),
      p4: fallbackParam('p4'),
    },
    gainDefaults: {},
    backend: 'libtorch',
    hasControls: true,
    capture: null,
    sessionSampleRate: null,
    ownSampleRate: null,
    resampled: false,
    loudnessGainDb: null,
  };
}

export function parseDiscrete(entry: Record<string, unknown>): DiscreteSteps | null {
  const n = entry.n_values;
  if (typeof n !== 'number' || !Number.isInteger(n) || n < 2 || n > 1000) return null;
  const labels: string[] = [];
  if (Array.isArray(entry.labels)) {
    for (let i = 0; i < n; i++) {
      const label = entry.labels[i];
      labels.push(typeof label === 'string' ? label : typeof label === 'number' ? String(label) : '');
    }
  }
  return { count: n, labels };
}

export function parseModelMetadata(source: unknown): ModelInfo {
  const info = emptyModelInfo();
  let root: Record<string, unknown> | null = null;
  if (typeof source === 'string') {
    if (source.trim() === '') return info;
    try {
      root = obj(JSON.parse(source));
    } catch {
      return info;
    }
  } else {
    root = obj(source);
  }
  if (!root) return info;

  info.valid = true;
  info.name = text(root.name);
  info.description = text(root.description);
  info.author = text(root.author);
  info.version = versionText(root.version);
  info.loadError = text(root.load_error);
  info.backend = root.aurivox_backend === 'native' ? 'native' : 'libtorch';
  // Only a count of exactly none hides them: a model that says something else keeps its knobs.
  info.hasControls = root.aurivox_model_controls !== 0;
  info.capture = parseCapture(root.nam);
  info.sessionSampleRate = sampleRate(root.aurivox_session_sample_rate);
  // The plug-in takes only a whole number of Hz as a model's own rate.
  info.ownSampleRate = Number.isInteger(root.sample_rate) ? sampleRate(root.sample_rate) : null;
  info.resampled = root.aurivox_resampled === true;
  info.loudnessGainDb = level(root.aurivox_loudness_gain_db);

  const params = obj(root.aurivox_parameters);
  for (const id of MODEL_PARAM_IDS) {
    const entry = params ? obj(params[id]) : null;
    if (!entry) continue;
    const p = info.params[id];
    const name = text(entry.name);
    if (name) {
      p.name = name;
      p.named = true;
    }
    p.description = text(entry.description);
    p.discrete = parseDiscrete(entry);
    const def = entry.default_value;
    if (typeof def === 'number' && Number.isFinite(def)) {
      p.defaultValue = p.discrete ? discreteIndexToValue(def, p.discrete.count) : clamp(def, 0, 1);
    }
  }

  const gainKeys = {
    wet_gain: 'wet_default_value',
    dry_gain: 'dry_default_value',
    input_gain: 'input_gain_default_value',
    output_gain: 'output_gain_default_value',
  } as const;
  for (const [id, key] of Object.entries(gainKeys) as [keyof typeof gainKeys, string][]) {
    const v = root[key];
    if (typeof v === 'number' && Number.isFinite(v)) info.gainDefaults[id] = clamp(v, 0, 1);
  }
  return info;
}

/** Parameter value (0..1) of a discrete position: index / (count - 1), clamped. */
export function discreteIndexToValue(index: number, count: number): number {
  if (count < 2) return 0;
  return clamp(index / (count - 1), 0, 1);
}

/** Nearest discrete position of a 0..1 parameter value. */
export function discreteValueToIndex(value: number, count: number): number {
  if (count < 2 || !Number.isFinite(value)) return 0;
  return clamp(Math.round(clamp(value, 0, 1) * (count - 1)), 0, count - 1);
}

/** Text for a discrete position: its label when the model gave one, else "n / count". */
export function discreteLabel(index: number, range: DiscreteSteps): string {
  const label = range.labels[index];
  return label ? label : `${index + 1} / ${range.count}`;
}
