// What the panel tells about the model: the texts of its details list (a capture's description,
// the rate a model was made for) and of the loudness switch, kept apart from the DOM so they can
// be read in tests.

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

function sampleRateFact(rate: number | null, assumed: boolean, model: ModelInfo): Fact | null {
  if (rate === null) return null;
  const own = `${formatSampleRate(rate)}${assumed ? ' (assumed)' : ''}`;
  const session = model.sessionSampleRate;
  if (session !== null && Math.abs(session - rate) > 0.5) {
    const sessionText = `session ${formatSampleRate(session)}`;
    // The plug-in converts the model's audio to its own rate and back: it sounds as made.
    if (model.resampled) return { key: 'sample-rate', label: 'Sample rate', text: `model ${own} · ${sessionText}, resampled`, warning: false };
    // A rate the model does not declare (a capture whose file gives none) is played at the
    // host's rate, which shifts its whole response: worth saying plainly.
    return { key: 'sample-rate', label: 'Sample rate', text: `model ${own} · ${sessionText} (not resampled)`, warning: true };
  }
  return { key: 'sample-rate', label: 'Sample rate', text: own, warning: false };
}

/** The rows of a model's details, in the order shown: a capture's description, or for any
 *  other model the rate it was made for when it declares one; none otherwise. */
export function modelFacts(model: ModelInfo): Fact[] {
  const c = model.capture;
  if (!c) {
    const rate = sampleRateFact(model.ownSampleRate, false, model);
    return rate ? [rate] : [];
  }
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
  const rate = sampleRateFact(c.sampleRate, c.sampleRateAssumed, model);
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
