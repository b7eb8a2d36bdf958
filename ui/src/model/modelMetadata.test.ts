import { describe, expect, it } from 'vitest';
import {
  discreteIndexToValue,
  discreteLabel,
  discreteValueToIndex,
  parseModelMetadata,
} from './modelMetadata';

const full = JSON.stringify({
  name: 'Tube Drive',
  description: 'Warm.',
  author: 'Someone',
  version: '1.0.0',
  aurivox_parameters: {
    p1: { name: 'Drive', description: 'How hard.', default_value: 0.25 },
    p3: { name: 'Mode', description: 'Bias.', default_value: 1, n_values: 3, labels: ['Soft', 'Medium', 'Hard'] },
  },
  wet_default_value: 1.0,
  dry_default_value: 0.0,
  input_gain_default_value: 0.5,
  output_gain_default_value: 0.45,
});

describe('model metadata', () => {
  it('reads names, descriptions, defaults and discrete controls', () => {
    const m = parseModelMetadata(full);
    expect(m.valid).toBe(true);
    expect([m.name, m.description, m.author, m.version]).toEqual(['Tube Drive', 'Warm.', 'Someone', '1.0.0']);
    expect(m.params.p1).toMatchObject({ name: 'Drive', description: 'How hard.', named: true, defaultValue: 0.25, discrete: null });
    expect(m.params.p3).toMatchObject({
      name: 'Mode',
      defaultValue: 0.5,
      discrete: { count: 3, labels: ['Soft', 'Medium', 'Hard'] },
    });
    expect(m.gainDefaults).toEqual({ wet_gain: 1, dry_gain: 0, input_gain: 0.5, output_gain: 0.45 });
  });

  it('reads why no model plays, as text, and nothing of a model', () => {
    const m = parseModelMetadata(JSON.stringify({ load_error: ' this model <b>x</b> (aten::save); it was not loaded ' }));
    expect(m.loadError).toBe('this model <b>x</b> (aten::save); it was not loaded');
    expect([m.name, m.description]).toEqual(['', '']);
    expect(parseModelMetadata(full).loadError).toBe('');
    expect(parseModelMetadata(JSON.stringify({ load_error: 42 })).loadError).toBe('');
  });

  it('falls back to P1..P4 for the parameters it does not describe', () => {
    const m = parseModelMetadata(full);
    expect(m.params.p2).toMatchObject({ name: 'P2', description: '', named: false, defaultValue: 0.5, discrete: null });
    expect(m.params.p4.name).toBe('P4');
  });

  it.each<[string, unknown]>([
    ['empty text', ''],
    ['blank text', '   '],
    ['not JSON', '{"name": '],
    ['a JSON array', '[1,2]'],
    ['a JSON string', '"Tube"'],
    ['JSON null', 'null'],
    ['a non-text value', 42],
  ])('%s gives the fallback description', (_name, source) => {
    const m = parseModelMetadata(source);
    expect(m.valid).toBe(false);
    expect(m.name).toBe('');
    expect(Object.values(m.params).map((p) => [p.name, p.description, p.discrete])).toEqual([
      ['P1', '', null],
      ['P2', '', null],
      ['P3', '', null],
      ['P4', '', null],
    ]);
    expect(m.gainDefaults).toEqual({});
  });

  it.each<[string, unknown, Partial<{ name: string; description: string; defaultValue: number }>]>([
    ['name of the wrong type', { name: 5, description: 'd' }, { name: 'P1', description: 'd' }],
    ['blank name', { name: '  ' }, { name: 'P1' }],
    ['entry not an object', 'Drive', { name: 'P1' }],
    ['default out of range is clamped', { default_value: 7 }, { defaultValue: 1 }],
    ['default of the wrong type keeps the plug-in default', { default_value: '0.1' }, { defaultValue: 0.5 }],
  ])('a p1 entry with %s', (_name, entry, expected) => {
    const m = parseModelMetadata({ aurivox_parameters: { p1: entry } });
    expect(m.params.p1).toMatchObject(expected);
  });

  it.each<[string, unknown, { count: number; labels: string[] } | null]>([
    ['n_values 2', { n_values: 2 }, { count: 2, labels: [] }],
    ['n_values 1 is continuous', { n_values: 1 }, null],
    ['n_values 0 is continuous', { n_values: 0 }, null],
    ['fractional n_values is continuous', { n_values: 2.5 }, null],
    ['text n_values is continuous', { n_values: '3' }, null],
    ['labels shorter than n_values', { n_values: 3, labels: ['A'] }, { count: 3, labels: ['A', '', ''] }],
    ['labels longer than n_values', { n_values: 2, labels: ['A', 'B', 'C'] }, { count: 2, labels: ['A', 'B'] }],
    ['non-text labels', { n_values: 2, labels: [1, null] }, { count: 2, labels: ['1', ''] }],
  ])('%s', (_name, entry, discrete) => {
    expect(parseModelMetadata({ aurivox_parameters: { p2: entry } }).params.p2.discrete).toEqual(discrete);
  });

  it('reads an index default through n_values, clamped', () => {
    const m = parseModelMetadata({
      aurivox_parameters: { p1: { n_values: 5, default_value: 2 }, p2: { n_values: 5, default_value: 7 } },
    });
    expect(m.params.p1.defaultValue).toBe(0.5);
    expect(m.params.p2.defaultValue).toBe(1);
  });
});

describe('discrete mapping', () => {
  it.each([
    [0, 3, 0],
    [1, 3, 0.5],
    [2, 3, 1],
    [3, 4, 1],
    [1, 4, 1 / 3],
    [5, 3, 1],
    [-1, 3, 0],
  ])('index %i of %i is the value %f', (index, count, value) => {
    expect(discreteIndexToValue(index, count)).toBeCloseTo(value, 12);
  });

  it.each([
    [0, 3, 0],
    [0.24, 3, 0],
    [0.26, 3, 1],
    [0.5, 3, 1],
    [0.33, 4, 1],
    [0.67, 4, 2],
    [1, 4, 3],
    [1.7, 4, 3],
    [-0.2, 4, 0],
    [Number.NaN, 4, 0],
  ])('value %f of %i positions is index %i', (value, count, index) => {
    expect(discreteValueToIndex(value, count)).toBe(index);
  });

  it('every index survives the trip through the host’s 0.01 grid', () => {
    for (let count = 2; count <= 20; count++) {
      for (let i = 0; i < count; i++) {
        const snapped = Math.round(discreteIndexToValue(i, count) * 100) / 100;
        expect(discreteValueToIndex(snapped, count)).toBe(i);
      }
    }
  });

  it('labels positions, with a counter where the model gave no label', () => {
    const range = { count: 3, labels: ['Soft', '', 'Hard'] };
    expect([0, 1, 2].map((i) => discreteLabel(i, range))).toEqual(['Soft', '2 / 3', 'Hard']);
  });
});

describe('capture metadata', () => {
  // As the native engine describes a .nam file it plays.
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
  const capture = {
    name: 'Plexi Crunch',
    author: 'J. Doe',
    aurivox_backend: 'native',
    aurivox_model_controls: 0,
    wet_default_value: 1.0,
    dry_default_value: 0.0,
    nam,
    aurivox_session_sample_rate: 44100,
    aurivox_loudness_gain_db: -5.7,
  };

  it('reads a capture in full', () => {
    const m = parseModelMetadata(JSON.stringify(capture));
    expect(m).toMatchObject({
      valid: true,
      name: 'Plexi Crunch',
      author: 'J. Doe',
      backend: 'native',
      hasControls: false,
      sessionSampleRate: 44100,
      loudnessGainDb: -5.7,
      gainDefaults: { wet_gain: 1, dry_gain: 0 },
    });
    expect(m.capture).toEqual({
      version: '0.5.4',
      architecture: 'WaveNet',
      gearMake: 'Marshall',
      gearModel: '1959',
      gearType: 'amp',
      toneType: 'crunch',
      date: '2024-03-05 14:02',
      loudness: -12.3,
      inputLevelDbu: 12,
      outputLevelDbu: 4.1,
      sampleRate: 48000,
      sampleRateAssumed: false,
    });
  });

  it('a TorchScript model runs on LibTorch with its controls, and is no capture', () => {
    expect(parseModelMetadata(full)).toMatchObject({
      backend: 'libtorch',
      hasControls: true,
      capture: null,
      sessionSampleRate: null,
      loudnessGainDb: null,
    });
    // Nor is metadata that is not an object at all.
    expect(parseModelMetadata('[{"aurivox_backend":"native"}]')).toMatchObject({ backend: 'libtorch', hasControls: true, capture: null });
  });

  // Members of the metadata itself; undefined leaves the member out.
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['no backend', { aurivox_backend: undefined }, { backend: 'libtorch' }],
    ['a backend of another case', { aurivox_backend: 'Native' }, { backend: 'libtorch' }],
    ['a backend that is not text', { aurivox_backend: 1 }, { backend: 'libtorch' }],
    ['no control count', { aurivox_model_controls: undefined }, { hasControls: true }],
    ['a control count as text', { aurivox_model_controls: '0' }, { hasControls: true }],
    ['a control count of false', { aurivox_model_controls: false }, { hasControls: true }],
    ['a control count of 4', { aurivox_model_controls: 4 }, { hasControls: true }],
    ['nam as text', { nam: 'WaveNet' }, { capture: null }],
    ['nam as a list', { nam: [nam] }, { capture: null }],
    ['nam null', { nam: null }, { capture: null }],
    ['a session rate as text', { aurivox_session_sample_rate: '44100' }, { sessionSampleRate: null }],
    ['a session rate of zero', { aurivox_session_sample_rate: 0 }, { sessionSampleRate: null }],
    ['a negative session rate', { aurivox_session_sample_rate: -44100 }, { sessionSampleRate: null }],
    ['a gain as text', { aurivox_loudness_gain_db: '-5.7' }, { loudnessGainDb: null }],
    ['a gain of true', { aurivox_loudness_gain_db: true }, { loudnessGainDb: null }],
    ['a gain no capture needs', { aurivox_loudness_gain_db: 1e300 }, { loudnessGainDb: null }],
    ['a gain of zero, still a gain', { aurivox_loudness_gain_db: 0 }, { loudnessGainDb: 0 }],
  ])('a capture with %s', (_name, patch, expected) => {
    const m = parseModelMetadata(JSON.stringify({ ...capture, ...patch }));
    expect(m).toMatchObject(expected);
    expect(m.name).toBe('Plexi Crunch');
  });

  // Members of "nam"; undefined leaves the member out.
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    [
      'every member missing',
      Object.fromEntries(Object.keys(nam).map((k) => [k, undefined])),
      {
        version: '', architecture: '', gearMake: '', gearModel: '', gearType: '', toneType: '', date: '',
        loudness: null, inputLevelDbu: null, outputLevelDbu: null, sampleRate: null, sampleRateAssumed: false,
      },
    ],
    [
      'texts of the wrong types',
      { architecture: ['WaveNet'], gear_make: {}, gear_model: 1959, gear_type: true, tone_type: null, date: { year: 2024 } },
      { architecture: '', gearMake: '', gearModel: '', gearType: '', toneType: '', date: '' },
    ],
    ['a numeric version', { version: 5 }, { version: '5' }],
    ['texts with spaces around', { gear_make: '  Marshall \n', date: ' 2024 ' }, { gearMake: 'Marshall', date: '2024' }],
    [
      'markup in texts, kept as written',
      { gear_make: '<img src=x onerror="alert(1)">', gear_model: '&lt;b&gt;', tone_type: '</dd><dd>' },
      { gearMake: '<img src=x onerror="alert(1)">', gearModel: '&lt;b&gt;', toneType: '</dd><dd>' },
    ],
    ['levels as text', { loudness: '-12.3', input_level_dbu: '12', output_level_dbu: '' }, { loudness: null, inputLevelDbu: null, outputLevelDbu: null }],
    [
      'levels no gear has, and the last one believed',
      { loudness: -1e6, input_level_dbu: 200.5, output_level_dbu: -200 },
      { loudness: null, inputLevelDbu: null, outputLevelDbu: -200 },
    ],
    ['a level of zero', { input_level_dbu: 0 }, { inputLevelDbu: 0 }],
    ['a sample rate as text', { sample_rate: '48000' }, { sampleRate: null }],
    ['a sample rate of zero', { sample_rate: 0 }, { sampleRate: null }],
    ['a negative sample rate', { sample_rate: -48000 }, { sampleRate: null }],
    ['a sample rate of 20 MHz', { sample_rate: 2e7 }, { sampleRate: null }],
    ['an unusual but real sample rate', { sample_rate: 22050 }, { sampleRate: 22050 }],
    ['a rate the file did not state', { sample_rate_stated: false }, { sampleRateAssumed: true, sampleRate: 48000 }],
    ['"stated" as text', { sample_rate_stated: 'false' }, { sampleRateAssumed: false }],
    ['"stated" as 0', { sample_rate_stated: 0 }, { sampleRateAssumed: false }],
    ['"stated" missing', { sample_rate_stated: undefined }, { sampleRateAssumed: false }],
  ])('nam with %s', (_name, patch, expected) => {
    const m = parseModelMetadata(JSON.stringify({ ...capture, nam: { ...nam, ...patch } }));
    expect(m.capture).toMatchObject(expected);
    expect(m.backend).toBe('native');
  });

  it('numbers that overflow to infinity are absent, not shown', () => {
    // JSON.parse reads 1e999 as Infinity: a file can carry it, JSON.stringify cannot.
    const m = parseModelMetadata(
      '{"aurivox_session_sample_rate": 1e999, "aurivox_loudness_gain_db": -1e999, ' +
        '"nam": {"loudness": 1e999, "input_level_dbu": -1e999, "sample_rate": 1e999, "version": 1e999}}',
    );
    expect(m).toMatchObject({ valid: true, sessionSampleRate: null, loudnessGainDb: null });
    expect(m.capture).toMatchObject({ loudness: null, inputLevelDbu: null, sampleRate: null, version: '' });
  });
});
