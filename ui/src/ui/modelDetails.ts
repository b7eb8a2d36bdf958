// What the panel tells about a capture the native engine plays: the texts of its details
// list and of the loudness switch, kept apart from the DOM so they can be read in tests.

import { CaptureInfo, ModelBackend, ModelInfo, NORMALISED_LOUDNESS_DB } from '../model/modelMetadata';
import { formatDecibels, formatSampleRate } from './format';

export interface Fact {
  /** Stable name of the row (its data-fact attribute). */
  key: string;
  label: string;
  text: string;
  /** Something the player should act on, such as a sample rate the model was not made for. */
  warning: boolean;
}

export function backendName(backend: ModelBackend): string {
  return backend === 'native' ? 'Native' : 'LibTorch';
}

const GEAR_TYPES: Record<string, string> = {
  amp: 'Amp',
  pedal: 'Pedal',
  pedal_amp: 'Pedal and amp',
  amp_cab: 'Amp and cab',
  amp_pedal_cab: 'Pedal, amp and cab',
  preamp: 'Preamp',
  studio: 'Studio gear',
};

const TONE_TYPES: Record<string, string> = {
  clean: 'Clean',
  overdrive: 'Overdrive',
  crunch: 'Crunch',
  hi_gain: 'High gain',
  fuzz: 'Fuzz',
};

/** The trainer's words for the known kinds; any other text as written, underscores as spaces. */
function kindText(value: string, known: Record<string, string>): string {
  if (Object.prototype.hasOwnProperty.call(known, value)) return known[value]!;
  return value.replace(/_+/g, ' ').trim() || value;
}

function gearText(c: CaptureInfo): string {
  const name = [c.gearMake, c.gearModel].filter(Boolean).join(' ');
  const type = c.gearType ? kindText(c.gearType, GEAR_TYPES) : '';
  return [name, type].filter(Boolean).join(' · ');
}

function sampleRateFact(c: CaptureInfo, session: number | null): Fact | null {
  if (c.sampleRate === null) return null;
  const own = `${formatSampleRate(c.sampleRate)}${c.sampleRateAssumed ? ' (assumed)' : ''}`;
  // The engine plays the capture at the host's rate without resampling, which shifts its
  // whole response: worth saying plainly.
  if (session !== null && Math.abs(session - c.sampleRate) > 0.5) {
    return {
      key: 'sample-rate',
      label: 'Sample rate',
      text: `model ${own} · session ${formatSampleRate(session)} (not resampled)`,
      warning: true,
    };
  }
  return { key: 'sample-rate', label: 'Sample rate', text: own, warning: false };
}

/** The rows of a capture's details, in the order shown; none for a model that is no capture. */
export function captureFacts(model: ModelInfo): Fact[] {
  const c = model.capture;
  if (!c) return [];
  const facts: Fact[] = [];
  const add = (key: string, label: string, text: string): void => {
    if (text) facts.push({ key, label, text, warning: false });
  };
  add('gear', 'Gear', gearText(c));
  add('tone', 'Tone', c.toneType ? kindText(c.toneType, TONE_TYPES) : '');
  // The trainer stamps the file when it is made, which need not be the day the gear was recorded.
  add('date', 'Date', c.date);
  add('architecture', 'Architecture', c.architecture);
  add('format', 'File format', c.version ? `.nam ${c.version}` : '');
  add('input-level', 'Input level', c.inputLevelDbu === null ? '' : `Calibrated for an input of ${formatDecibels(c.inputLevelDbu, 'dBu')}`);
  add('output-level', 'Output level', c.outputLevelDbu === null ? '' : formatDecibels(c.outputLevelDbu, 'dBu'));
  if (c.loudness !== null) add('loudness', 'Loudness', formatDecibels(c.loudness));
  else if (model.loudnessGainDb === null) add('loudness', 'Loudness', 'Not given by this capture: it plays at its own level');
  const rate = sampleRateFact(c, model.sessionSampleRate);
  if (rate) facts.push(rate);
  return facts;
}

function targetText(): string {
  const t = NORMALISED_LOUDNESS_DB;
  return Number.isInteger(t) ? formatDecibels(t).replace('.0 dB', ' dB') : formatDecibels(t);
}

/** The line beside the switch: the gain normalising applies, or would apply when off. */
export function loudnessHint(gainDb: number, on: boolean): string {
  const gain = formatDecibels(gainDb);
  return on ? `${gain} applied, to ${targetText()}` : `Not applied: ${gain} would bring it to ${targetText()}`;
}
