import { describe, expect, it } from 'vitest';
import { keyboardStep } from '../ui/knob';
import { FALLBACK_RANGES, ParamRange, parseParameterMetadata, snapToStep } from './parameters';

// The step as the plug-in sends it: the float 0.01 widened to double.
const FLOAT_STEP = Math.fround(0.01);
const gain: ParamRange = { id: 'input_gain', type: 'float', label: '', min: -30, max: 30, step: FLOAT_STEP };
const unit: ParamRange = { id: 'p1', type: 'float', label: '', min: 0, max: 1, step: FLOAT_STEP };

describe('parameter description', () => {
  it('separates real parameters from hidden values', () => {
    const meta = parseParameterMetadata([
      { id: 'p1', type: 'float', label: '', min: 0, max: 1, step: FLOAT_STEP },
      { id: 'output_gain', type: 'float', label: 'dB', min: -30, max: 30, step: FLOAT_STEP },
      { id: 'model_path' },
      { id: 'is_model_loading' },
    ]);
    expect([...meta.ranges.keys()]).toEqual(['p1', 'output_gain']);
    expect(meta.ranges.get('output_gain')).toEqual({
      id: 'output_gain',
      type: 'float',
      label: 'dB',
      min: -30,
      max: 30,
      step: FLOAT_STEP,
    });
    expect(meta.hiddenIds).toEqual(['model_path', 'is_model_loading']);
  });

  it.each<[string, unknown]>([
    ['not an array', { p1: {} }],
    ['null entries', [null, 3, 'x']],
    ['no id', [{ type: 'float', min: 0, max: 1 }]],
    ['empty range', [{ id: 'p1', type: 'float', min: 1, max: 1, step: 0.1 }]],
    ['non-numeric range', [{ id: 'p1', type: 'float', min: '0', max: 1 }]],
    ['unsupported type', [{ id: 'p1', type: 'choice', choices: ['a'] }]],
  ])('skips %s', (_name, data) => {
    expect(parseParameterMetadata(data).ranges.size).toBe(0);
  });

  it('treats a missing or silly step as continuous', () => {
    const meta = parseParameterMetadata([
      { id: 'a', type: 'float', min: 0, max: 1 },
      { id: 'b', type: 'float', min: 0, max: 1, step: -1 },
      { id: 'c', type: 'float', min: 0, max: 1, step: 5 },
    ]);
    expect([...meta.ranges.values()].map((s) => s.step)).toEqual([0, 0, 0]);
  });
});

describe('snapping to the step grid', () => {
  it.each([
    [unit, 0.123, 0.12],
    [unit, 0.125001, 0.13],
    [unit, 0.7, 0.7],
    [unit, -1, 0],
    [unit, 2, 1],
    [unit, Number.NaN, 0],
    [gain, -4.0049, -4],
    [gain, 3.14159, 3.14],
    [gain, 30.5, 30],
    [{ ...unit, step: 0 }, 0.123456, 0.123456],
  ])('%#: %f -> %f', (range, value, expected) => {
    expect(snapToStep(value, range)).toBe(expected);
  });

  it('gives clean decimals for every point of a float-step grid', () => {
    for (let i = 0; i <= 100; i++) expect(snapToStep(i * FLOAT_STEP, unit)).toBe(i / 100);
  });

  it.each([
    [FALLBACK_RANGES.p1, 0.01],
    [FALLBACK_RANGES.input_gain, 0.5],
    [{ ...unit, max: 10 }, 0.1],
    [{ ...unit, max: 3 }, 0.02],
    [{ ...unit, step: 0.25 }, 0.25],
  ])('keyboard step for %j is %f', (range, step) => {
    expect(keyboardStep(range)).toBeCloseTo(step, 12);
  });
});
