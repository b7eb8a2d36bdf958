import { describe, expect, it } from 'vitest';
import {
  base64ToText,
  decodePreset,
  encodePreset,
  isModelFile,
  isModelPath,
  isPresetFile,
  makePreset,
  parseFileList,
  presetFileName,
  presetNameFromFile,
  toJsonDataUrl,
} from './presets';

const values = {
  p1: 0.62,
  p2: 0.48,
  p3: 0.5,
  p4: 0.4,
  wet_gain: 1,
  dry_gain: 0,
  input_gain: 2.5,
  output_gain: -4,
};

describe('preset files', () => {
  it('round-trips through its JSON text', () => {
    const preset = makePreset('Crunch é', 'tube_drive.pt', values);
    const decoded = decodePreset(encodePreset(preset));
    expect(decoded).toEqual({ ok: true, preset });
    expect(JSON.parse(encodePreset(preset))).toEqual({
      format: 'aurivox-preset',
      version: 1,
      name: 'Crunch é',
      model_path: 'tube_drive.pt',
      parameters: values,
    });
  });

  it('keeps only the eight parameters and finite numbers', () => {
    const preset = makePreset('x', '', { ...values, p2: Number.NaN, bogus: 3 } as Record<string, number>);
    expect(Object.keys(preset.parameters).sort()).toEqual(
      ['dry_gain', 'input_gain', 'output_gain', 'p1', 'p3', 'p4', 'wet_gain'].sort(),
    );
  });

  it.each<[string, string, string]>([
    ['not JSON', '{', 'not a JSON file'],
    ['an array', '[]', 'not a preset object'],
    ['another format', '{"format":"other","version":1}', 'not an Aurivox preset'],
    ['no version', '{"format":"aurivox-preset"}', 'made by a newer version of Aurivox FX'],
    ['a newer version', '{"format":"aurivox-preset","version":2}', 'made by a newer version of Aurivox FX'],
  ])('rejects %s', (_name, text, error) => {
    expect(decodePreset(text)).toEqual({ ok: false, error });
  });

  it('drops unknown ids, non-numbers and unsafe model paths; falls back to the file name', () => {
    const decoded = decodePreset(
      JSON.stringify({
        format: 'aurivox-preset',
        version: 1,
        model_path: '../../etc/passwd',
        parameters: { p1: 0.3, p2: '0.4', hack: 1, wet_gain: null },
      }),
      'From File',
    );
    expect(decoded).toEqual({
      ok: true,
      preset: { format: 'aurivox-preset', version: 1, name: 'From File', model_path: '', parameters: { p1: 0.3 } },
    });
  });
});

describe('the library member', () => {
  const withLibrary = (library: unknown, model_path = 'Amps/Marshall/JCM800.nam') =>
    decodePreset(JSON.stringify({ format: 'aurivox-preset', version: 1, name: 'x', model_path, parameters: {}, library }));

  it('round-trips the favourites and recent models a preset was saved with', () => {
    const preset = makePreset('x', 'Amps/Marshall/JCM800.nam', values, { favourites: ['a/b.nam'], recent: ['c.pt', 'a/b.nam'] });
    expect(decodePreset(encodePreset(preset))).toEqual({ ok: true, preset });
  });

  it.each<[string, unknown, unknown]>([
    ['absent (an older preset)', undefined, undefined],
    ['not an object', 'favourites', { favourites: [], recent: [] }],
    ['with unsafe and non-text entries', { favourites: ['ok.nam', '../up.nam', 7, 'C:/x.nam'], recent: null }, { favourites: ['ok.nam'], recent: [] }],
  ])('is read defensively when %s, and the preset still loads', (_name, library, expected) => {
    const decoded = withLibrary(library);
    expect(decoded.ok).toBe(true);
    if (!decoded.ok) return;
    expect(decoded.preset.library).toEqual(expected);
    expect(decoded.preset.model_path).toBe('Amps/Marshall/JCM800.nam');
  });
});

describe('model paths in sub-folders', () => {
  it.each<[string, boolean]>([
    ['tube_drive.pt', true],
    ['Amps/Marshall/JCM800 crunch.nam', true],
    ['Amps/notes.txt', false],
    ['Amps/../../x.nam', false],
    ['/abs/x.nam', false],
    ['Amps/.nam', false],
    ['C:/x.nam', false],
  ])('%s -> %s', (path, ok) => {
    expect(isModelPath(path)).toBe(ok);
  });
});

describe('file names', () => {
  it.each([
    ['Crunch Rhythm', 'Crunch Rhythm.json'],
    ['  spaced   out  ', 'spaced out.json'],
    ['a/b\\c:d*e?f"g<h>i|j', 'a b c d e f g h i j.json'],
    ['one, two', 'one two.json'],
    ['../../evil', 'evil.json'],
    ['...', ''],
    ['', ''],
    ['CON', ''],
    ['trailing dots...', 'trailing dots.json'],
    ['Crunch + 100% "wet" é', 'Crunch + 100% wet é.json'],
    ['x'.repeat(200), 'x'.repeat(80) + '.json'],
  ])('preset name %j is saved as %j', (name, file) => {
    expect(presetFileName(name)).toBe(file);
  });

  it('maps file names back to preset names', () => {
    expect(presetNameFromFile('Crunch.json')).toBe('Crunch');
    expect(presetNameFromFile('Crunch.JSON')).toBe('Crunch');
    expect(presetNameFromFile('odd')).toBe('odd');
  });

  it.each([
    ['model.pt', true],
    ['model.PT', true],
    ['model.ts', true],
    ['model.torchscript', true],
    ['capture.nam', true],
    ['Capture.NAM', true],
    ['capture.nam.json', false],
    ['.nam', false],
    ['model.pth', false],
    ['model.pt.txt', false],
    ['README.txt', false],
    ['.hidden.pt', false],
    ['pt', false],
  ])('model file %s: %s', (name, ok) => {
    expect(isModelFile(name)).toBe(ok);
  });

  it.each([
    ['a.json', true],
    ['a.JSON', true],
    ['a.txt', false],
    ['.json', false],
  ])('preset file %s: %s', (name, ok) => {
    expect(isPresetFile(name)).toBe(ok);
  });
});

describe('native file replies', () => {
  it.each<[string, ReturnType<typeof parseFileList>]>([
    ['', { ok: true, files: [] }],
    ['not a valid directory', { ok: false, missing: true }],
    ['b.pt', { ok: true, files: ['b.pt'] }],
    ['b.pt,a.pt,b.pt,,A2.pt,a10.pt', { ok: true, files: ['a.pt', 'A2.pt', 'a10.pt', 'b.pt'] }],
  ])('file list %j', (reply, expected) => {
    expect(parseFileList(reply)).toEqual(expected);
  });

  it('saves as a base64 data URL whose part after the first comma is the UTF-8 content', () => {
    const text = '{"name":"Crunch é 🎸, with a comma"}';
    const url = toJsonDataUrl(text);
    expect(url.startsWith('data:application/json;base64,')).toBe(true);
    const content = url.slice(url.indexOf(',') + 1);
    expect(Buffer.from(content, 'base64').toString('utf8')).toBe(text);
    expect(base64ToText(content)).toBe(text);
  });

  it('refuses file content that is not base64', () => {
    expect(() => base64ToText('###')).toThrow();
  });
});
