import { describe, expect, it } from 'vitest';
import { parseModelMetadata } from '../model/modelMetadata';
import { formatSampleRate } from './format';
import { loudnessHint, modelFacts } from './modelDetails';

const nam = {
  version: '0.5.4',
  architecture: 'WaveNet',
  gear_make: 'Marshall',
  gear_model: '1959',
  gear_type: 'amp',
  tone_type: 'crunch',
  date: '2024-03-05 14:02',
  loudness: -12.3,
  input_level_dbu: 12.0,
  output_level_dbu: 4.1,
  sample_rate: 48000,
  sample_rate_stated: true,
};

function facts(root: Record<string, unknown>, namPatch: Record<string, unknown> = {}) {
  const metadata = { aurivox_backend: 'native', aurivox_model_controls: 0, ...root, nam: { ...nam, ...namPatch } };
  return modelFacts(parseModelMetadata(JSON.stringify(metadata)));
}

const texts = (list: ReturnType<typeof facts>) => Object.fromEntries(list.map((f) => [f.key, f.text]));

describe('capture details', () => {
  it('tells everything a full capture gives, in order, with a session at another rate flagged', () => {
    const list = facts({ aurivox_session_sample_rate: 44100, aurivox_loudness_gain_db: -5.7 });
    expect(list.map((f) => [f.label, f.text])).toEqual([
      ['Gear', 'Marshall 1959 · Amp'],
      ['Tone', 'Crunch'],
      ['Date', '2024-03-05 14:02'],
      ['Architecture', 'WaveNet'],
      ['File format', '.nam 0.5.4'],
      ['Input level', 'Calibrated for an input of +12.0 dBu'],
      ['Output level', '+4.1 dBu'],
      ['Loudness', '\u221212.3 dB'],
      ['Sample rate', 'model 48 kHz · session 44.1 kHz (not resampled)'],
    ]);
    expect(list.filter((f) => f.warning).map((f) => f.key)).toEqual(['sample-rate']);
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>, string | undefined, boolean]>([
    ['the session at the model’s rate', { aurivox_session_sample_rate: 48000 }, {}, '48 kHz', false],
    ['no session rate known', {}, {}, '48 kHz', false],
    ['a rate the file did not state', { aurivox_session_sample_rate: 48000 }, { sample_rate_stated: false }, '48 kHz (assumed)', false],
    [
      'an assumed rate the session does not run at',
      { aurivox_session_sample_rate: 96000 },
      { sample_rate_stated: false },
      'model 48 kHz (assumed) · session 96 kHz (not resampled)',
      true,
    ],
    ['a rate the page does not believe', { aurivox_session_sample_rate: 44100 }, { sample_rate: -1 }, undefined, false],
  ])('sample rate with %s', (_name, root, namPatch, text, warning) => {
    const row = facts(root, namPatch).find((f) => f.key === 'sample-rate');
    expect(row?.text).toBe(text);
    if (row) expect(row.warning).toBe(warning);
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>, Record<string, string | undefined>]>([
    [
      'nothing but the engine’s own members',
      {},
      Object.fromEntries(Object.keys(nam).map((k) => [k, undefined])),
      { loudness: 'Not given by this capture: it plays at its own level' },
    ],
    ['no loudness but a gain (the switch tells it)', { aurivox_loudness_gain_db: -3 }, { loudness: undefined }, { loudness: undefined }],
    ['only a gear type', {}, { gear_make: undefined, gear_model: undefined, gear_type: 'amp_cab' }, { gear: 'Amp and cab' }],
    ['a make and no type', {}, { gear_model: '', gear_type: undefined }, { gear: 'Marshall' }],
    ['kinds the page does not know', {}, { gear_type: 'tape_echo', tone_type: 'hi_gain' }, { gear: 'Marshall 1959 · tape echo', tone: 'High gain' }],
    ['a kind named like an object member', {}, { gear_type: '__proto__', tone_type: 'constructor' }, { gear: 'Marshall 1959 · proto', tone: 'constructor' }],
    ['a negative input level and a zero output level', {}, { input_level_dbu: -6.04, output_level_dbu: -0.04 }, { 'input-level': 'Calibrated for an input of \u22126.0 dBu', 'output-level': '0.0 dBu' }],
    ['no input or output level', {}, { input_level_dbu: undefined, output_level_dbu: null }, { 'input-level': undefined, 'output-level': undefined }],
  ])('a capture with %s', (_name, root, namPatch, expected) => {
    const shown = texts(facts(root, namPatch));
    for (const [key, text] of Object.entries(expected)) expect(shown[key], key).toBe(text);
  });

  it('has nothing to tell of a model that is no capture and declares no rate', () => {
    expect(modelFacts(parseModelMetadata(JSON.stringify({ name: 'Tube', aurivox_loudness_gain_db: -3 })))).toEqual([]);
    expect(modelFacts(parseModelMetadata('not json'))).toEqual([]);
  });

  // The plug-in converts a model made for another rate: then its rate and the session's are
  // told side by side, as information, not as a warning.
  it.each<[string, Record<string, unknown>, string | undefined, boolean]>([
    ['a capture the plug-in resamples', { aurivox_session_sample_rate: 44100, aurivox_resampled: true, sample_rate: 48000 }, 'model 48 kHz · session 44.1 kHz, resampled', false],
    ['a TorchScript model the plug-in resamples', { sample_rate: 48000, aurivox_session_sample_rate: 96000, aurivox_resampled: true }, 'model 48 kHz · session 96 kHz, resampled', false],
    ['a TorchScript model at its own rate', { sample_rate: 44100, aurivox_session_sample_rate: 44100, aurivox_resampled: false }, '44.1 kHz', false],
    ['a TorchScript model whose rate is not a whole number of Hz', { sample_rate: 48000.5, aurivox_session_sample_rate: 44100 }, undefined, false],
    ['a TorchScript model without a rate', { aurivox_session_sample_rate: 44100 }, undefined, false],
  ])('rate of %s', (name, root, text, warning) => {
    const metadata = name.startsWith('a capture') ? { aurivox_backend: 'native', aurivox_model_controls: 0, ...root, nam } : { name: 'M', ...root };
    const row = modelFacts(parseModelMetadata(JSON.stringify(metadata))).find((f) => f.key === 'sample-rate');
    expect(row?.text).toBe(text);
    if (row) expect(row.warning).toBe(warning);
  });
});

describe('sample rates and the loudness line', () => {
  it.each([
    [48000, '48 kHz'],
    [44100, '44.1 kHz'],
    [22050, '22.05 kHz'],
    [11025, '11.025 kHz'],
    [192000, '192 kHz'],
    [48000.4, '48 kHz'],
    [800, '800 Hz'],
  ])('%f Hz reads %s', (hz, text) => {
    expect(formatSampleRate(hz)).toBe(text);
  });

  it.each<[number, boolean, string]>([
    [-5.7, true, '\u22125.7 dB applied, to \u221218 dB'],
    [-5.7, false, 'Not applied: \u22125.7 dB would bring it to \u221218 dB'],
    [3.04, true, '+3.0 dB applied, to \u221218 dB'],
    [-0.04, true, '0.0 dB applied, to \u221218 dB'],
  ])('a gain of %f dB, switch on: %s', (gain, on, text) => {
    expect(loudnessHint(gain, on)).toBe(text);
  });
});
