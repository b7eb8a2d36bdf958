// Parameter identities and ranges as the plug-in publishes them.

export const MODEL_PARAM_IDS = ['p1', 'p2', 'p3', 'p4'] as const;
export type ModelParamId = (typeof MODEL_PARAM_IDS)[number];

export const WET_GAIN = 'wet_gain';
export const DRY_GAIN = 'dry_gain';
export const INPUT_GAIN = 'input_gain';
export const OUTPUT_GAIN = 'output_gain';

export const ALL_PARAM_IDS = [...MODEL_PARAM_IDS, WET_GAIN, DRY_GAIN, INPUT_GAIN, OUTPUT_GAIN] as const;
export type ParamId = (typeof ALL_PARAM_IDS)[number];

export const HIDDEN = {
  pluginVersion: 'plugin_version',
  sdkVersion: 'sdk_version',
  instanceId: 'instance_id',
  modelId: 'model_id',
  presetId: 'preset_id',
  modelPath: 'model_path',
  isModelLoading: 'is_model_loading',
  modelMetadata: 'model_metadata',
  /** "1" (also when missing) or "0": whether a capture's loudness gain is applied. */
  normaliseLoudness: 'normalise_loudness',
} as const;

export interface ParamRange {
  id: string;
  type: string;
  label: string;
  min: number;
  max: number;
  step: number;
}

/** What the plug-in declares; used until (or if never) "parameterMetadata" arrives. */
export const FALLBACK_RANGES: Record<ParamId, ParamRange> = {
  p1: { id: 'p1', type: 'float', label: '', min: 0, max: 1, step: 0.01 },
  p2: { id: 'p2', type: 'float', label: '', min: 0, max: 1, step: 0.01 },
  p3: { id: 'p3', type: 'float', label: '', min: 0, max: 1, step: 0.01 },
  p4: { id: 'p4', type: 'float', label: '', min: 0, max: 1, step: 0.01 },
  wet_gain: { id: 'wet_gain', type: 'float', label: '', min: 0, max: 1, step: 0.01 },
  dry_gain: { id: 'dry_gain', type: 'float', label: '', min: 0, max: 1, step: 0.01 },
  input_gain: { id: 'input_gain', type: 'float', label: '', min: -30, max: 30, step: 0.01 },
  output_gain: { id: 'output_gain', type: 'float', label: '', min: -30, max: 30, step: 0.01 },
};

/** The plug-in's own defaults, in each parameter's units. */
export const PLUGIN_DEFAULTS: Record<ParamId, number> = {
  p1: 0.5,
  p2: 0.5,
  p3: 0.5,
  p4: 0.5,
  wet_gain: 1,
  dry_gain: 0.5,
  input_gain: 0,
  output_gain: 0,
};

export interface ParameterMetadata {
  /** Real parameters by id. */
  ranges: Map<string, ParamRange>;
  /** Ids that carry no parameter (hidden values), in the order sent. */
  hiddenIds: string[];
}

function finite(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v);
}

/** Reads the "parameterMetadata" array; malformed entries are skipped, never fatal. */
export function parseParameterMetadata(data: unknown): ParameterMetadata {
  const ranges = new Map<string, ParamRange>();
  const hiddenIds: string[] = [];
  if (!Array.isArray(data)) return { ranges, hiddenIds };
  for (const entry of data) {
    if (typeof entry !== 'object' || entry === null) continue;
    const e = entry as Record<string, unknown>;
    const id = typeof e.id === 'string' ? e.id : typeof e.id === 'number' ? String(e.id) : '';
    if (id === '') continue;
    if (typeof e.type !== 'string') {
      hiddenIds.push(id);
      continue;
    }
    if ((e.type === 'float' || e.type === 'int') && finite(e.min) && finite(e.max) && e.max > e.min) {
      const step = finite(e.step) && e.step > 0 && e.step <= e.max - e.min ? e.step : 0;
      ranges.set(id, {
        id,
        type: e.type,
        label: typeof e.label === 'string' ? e.label : '',
        min: e.min,
        max: e.max,
        step,
      });
    }
  }
  return { ranges, hiddenIds };
}

export function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

/** Clamps and snaps to the range's step grid (anchored at min), trimming float noise. */
export function snapToStep(value: number, range: ParamRange): number {
  if (!Number.isFinite(value)) return range.min;
  let v = clamp(value, range.min, range.max);
  if (range.step > 0) {
    const steps = Math.round((v - range.min) / range.step);
    v = clamp(range.min + steps * range.step, range.min, range.max);
    const decimals = Math.min(10, Math.max(0, Math.ceil(-Math.log10(range.step)) + 1));
    v = Number(v.toFixed(decimals));
  }
  return v;
}

export function toNormalised(value: number, range: ParamRange): number {
  return clamp((value - range.min) / (range.max - range.min), 0, 1);
}

export function fromNormalised(normalised: number, range: ParamRange): number {
  return range.min + clamp(normalised, 0, 1) * (range.max - range.min);
}
