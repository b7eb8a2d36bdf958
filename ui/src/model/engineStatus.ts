// What the engine reports a few times a second while the page is open: which backend runs,
// at which rates, how much of each block the model takes and how late the audio ran. The
// report is untrusted: every member is checked and anything implausible is left unknown.

export type EngineBackend = 'native' | 'libtorch' | '';

export interface EngineStatus {
  backend: EngineBackend;
  /** Hz; 0 when the model has no rate of its own. */
  modelSampleRate: number;
  /** Hz; null when not given. */
  sessionSampleRate: number | null;
  blockSize: number | null;
  /** Fraction of the block's time the model call takes; null when unknown. */
  modelCost: number | null;
  latencySamples: number | null;
  latencyMs: number | null;
  lateBlocks: number | null;
}

const MAX_RATE = 10_000_000;
const MAX_BLOCK = 1 << 20;
// A model ten times slower than real time is as bad as any larger figure; beyond that the
// number is noise.
const MAX_COST = 10;
const MAX_LATENCY_MS = 60_000;

function obj(v: unknown): Record<string, unknown> | null {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function inRange(v: unknown, min: number, max: number): number | null {
  return typeof v === 'number' && Number.isFinite(v) && v >= min && v <= max ? v : null;
}

function intInRange(v: unknown, min: number, max: number): number | null {
  return typeof v === 'number' && Number.isSafeInteger(v) && v >= min && v <= max ? v : null;
}

/** Reads a report (its JSON text or the parsed value); null when it is no report at all. */
export function parseEngineStatus(source: unknown): EngineStatus | null {
  let root: Record<string, unknown> | null;
  if (typeof source === 'string') {
    // A report is a few hundred bytes; a huge text is not one and is not worth parsing.
    if (source.length > 4096) return null;
    try {
      root = obj(JSON.parse(source));
    } catch {
      return null;
    }
  } else {
    root = obj(source);
  }
  if (!root) return null;
  const backend = root.backend === 'native' || root.backend === 'libtorch' ? root.backend : '';
  return {
    backend,
    modelSampleRate: intInRange(root.model_sample_rate, 1, MAX_RATE) ?? 0,
    sessionSampleRate: inRange(root.session_sample_rate, 1, MAX_RATE),
    blockSize: intInRange(root.block_size, 1, MAX_BLOCK),
    modelCost: inRange(root.model_cost, 0, MAX_COST),
    latencySamples: intInRange(root.latency_samples, 0, MAX_RATE * 60),
    latencyMs: inRange(root.latency_ms, 0, MAX_LATENCY_MS),
    lateBlocks: intInRange(root.late_blocks, 0, Number.MAX_SAFE_INTEGER),
  };
}

function kHz(hz: number): string {
  // 44100 -> "44.1", 48000 -> "48", 88200 -> "88.2"
  return String(Math.round(hz / 100) / 10);
}

export interface StatusPart {
  key: 'backend' | 'model-rate' | 'session-rate' | 'cost' | 'latency' | 'late';
  /** The full wording. */
  long: string;
  /** The wording for a narrow footer. */
  short: string;
}

/**
 * The status line's parts in reading order. The footer shows the long wordings when they
 * fit and the short ones otherwise; a part with nothing known is left out.
 */
export function engineStatusParts(status: EngineStatus): StatusPart[] {
  const parts: StatusPart[] = [];
  if (status.backend) {
    const name = status.backend === 'native' ? 'Native' : 'LibTorch';
    parts.push({ key: 'backend', long: name, short: name });
  }
  if (status.modelSampleRate > 0) {
    const r = kHz(status.modelSampleRate);
    parts.push({ key: 'model-rate', long: `model ${r} kHz`, short: `${r}k` });
  }
  if (status.sessionSampleRate !== null) {
    const r = kHz(status.sessionSampleRate);
    // Beside a model rate the short form needs its arrow to read as "model → session".
    const short = status.modelSampleRate > 0 ? `→ ${r}k` : `${r}k`;
    parts.push({ key: 'session-rate', long: `session ${r} kHz`, short });
  }
  if (status.modelCost !== null) {
    const pct = Math.round(status.modelCost * 100);
    parts.push({ key: 'cost', long: `model ${pct} % of block`, short: `${pct} %` });
  }
  if (status.latencyMs !== null) {
    const ms = status.latencyMs.toFixed(1);
    parts.push({ key: 'latency', long: `latency ${ms} ms`, short: `${ms} ms` });
  }
  if (status.lateBlocks !== null) {
    const n = status.lateBlocks;
    parts.push({ key: 'late', long: `${n} late block${n === 1 ? '' : 's'}`, short: `${n} late` });
  }
  return parts;
}

export function engineStatusText(status: EngineStatus, short = false): string {
  return engineStatusParts(status)
    .map((p) => (short ? p.short : p.long))
    .join(' · ');
}
