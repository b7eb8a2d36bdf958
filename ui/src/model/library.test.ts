import { describe, expect, it } from 'vitest';
import {
  emptyAb,
  emptyPrefs,
  favouriteModels,
  filterModels,
  groupByFolder,
  levelMatchGainDb,
  Library,
  LibraryModel,
  MAX_CONTROLS,
  MAX_FAVOURITES,
  MAX_LIBRARY_MODELS,
  MAX_RECENT,
  MAX_TEXT_LENGTH,
  neighbour,
  noteUsed,
  parseLibrary,
  parsePrefs,
  recentModels,
  serialisePrefs,
  sortModels,
  storeSlot,
  switchSlot,
  toggleFavourite,
} from './library';

type Entry = Record<string, unknown>;

function entry(path: string, extra: Entry = {}): Entry {
  return { path, kind: 'nam', size: 1000, modified: 1_765_800_000_000, ...extra };
}

function listing(models: unknown[], extra: Entry = {}): Library {
  return parseLibrary({ version: 1, truncated: false, models, ...extra });
}

function paths(models: readonly LibraryModel[]): string[] {
  return models.map((m) => m.path);
}

describe('parsing the listing', () => {
  it('reads a full entry and derives folder, file name and display name', () => {
    const lib = parseLibrary(
      JSON.stringify({
        version: 1,
        truncated: true,
        models: [
          entry('Amps/Plexi/crunch.nam', {
            metadata: {
              name: '  Plexi crunch ',
              author: 'Ann',
              gear_make: 'Marshall',
              gear_model: '1959',
              gear_type: 'amp',
              tone_type: 'crunch',
              controls: ['Drive', 7, '', 'Tone'],
              sample_rate: 48000,
              backend: 'native',
            },
          }),
          { path: 'top.pt', kind: 'pt', size: 5, modified: 9, metadata: null },
        ],
      }),
    );
    expect(lib).toMatchObject({ valid: true, truncated: true, dropped: 0 });
    expect(lib.models[0]).toMatchObject({ path: 'top.pt', folder: '', fileName: 'top.pt', name: 'top', kind: 'pt', backend: null });
    expect(lib.models[1]).toMatchObject({
      path: 'Amps/Plexi/crunch.nam',
      folder: 'Amps/Plexi',
      fileName: 'crunch.nam',
      kind: 'nam',
      size: 1000,
      modified: 1_765_800_000_000,
      name: 'Plexi crunch',
      author: 'Ann',
      gearMake: 'Marshall',
      gearModel: '1959',
      gearType: 'amp',
      toneType: 'crunch',
      controls: ['Drive', 'Tone'],
      sampleRate: 48000,
      backend: 'native',
    });
  });

  it.each<[string, unknown]>([
    ['not JSON', '{"version":1,'],
    ['an array', '[]'],
    ['another version', { version: 2, models: [entry('a.nam')] }],
    ['no version', { models: [entry('a.nam')] }],
    ['models not a list', { version: 1, models: { 'a.nam': {} } }],
    ['nothing', undefined],
  ])('gives an empty, invalid library for %s', (_name, source) => {
    expect(parseLibrary(source)).toEqual({ valid: false, truncated: false, dropped: 0, models: [] });
  });

  it.each<[string, unknown]>([
    ['not an object', 'a.nam'],
    ['null', null],
    ['no path', { kind: 'nam' }],
    ['a numeric path', { path: 7, kind: 'nam' }],
    ['an unknown kind', entry('a.onnx', { kind: 'onnx' })],
    ['no kind', { path: 'a.nam' }],
    ['a parent step', entry('Amps/../../secret.nam')],
    ['a leading parent step', entry('../a.nam')],
    ['a "." segment', entry('Amps/./a.nam')],
    ['an absolute path', entry('/etc/a.nam')],
    ['a drive letter', entry('C:/a.nam')],
    ['a backslash', entry('Amps\\a.nam')],
    ['an empty segment', entry('Amps//a.nam')],
    ['a trailing slash', entry('Amps/')],
    ['an empty path', entry('')],
    ['a control character', entry('Amps/a\u0000.nam')],
    ['an over-long path', entry('a/'.repeat(600) + 'x.nam')],
  ])('drops an entry with %s and keeps the rest', (_name, bad) => {
    const lib = listing([entry('good.nam'), bad]);
    expect(paths(lib.models)).toEqual(['good.nam']);
    expect(lib.dropped).toBe(1);
  });

  it('keeps the first of repeated paths', () => {
    const lib = listing([entry('a.nam', { size: 1 }), entry('a.nam', { size: 2 })]);
    expect(lib.models.map((m) => m.size)).toEqual([1]);
    expect(lib.dropped).toBe(1);
  });

  it.each<[string, Entry, Partial<LibraryModel>]>([
    ['negative and fractional numbers', { size: -1, modified: 1.5 }, { size: null, modified: null }],
    ['numbers as text', { size: '10', modified: '2025' }, { size: null, modified: null }],
    ['metadata of the wrong types', { metadata: { name: 3, author: ['x'], controls: 'Drive', sample_rate: 44100.5, backend: 'cuda' } },
      { name: 'a', author: '', controls: [], sampleRate: null, backend: null }],
    ['an implausible rate', { metadata: { sample_rate: 1e12 } }, { sampleRate: null }],
    ['a blank name', { metadata: { name: '   ' } }, { name: 'a' }],
    ['metadata as a list', { metadata: ['x'] }, { name: 'a', author: '' }],
    ['a loudness', { metadata: { loudness: -12.5 } }, { loudness: -12.5 }],
    ['a loudness no gear has', { metadata: { loudness: -1e9 } }, { loudness: null }],
    ['a loudness as text', { metadata: { loudness: '-12' } }, { loudness: null }],
  ])('keeps an entry with %s, without the bad fields', (_name, extra, expected) => {
    const lib = listing([entry('a.nam', extra)]);
    expect(lib.models).toHaveLength(1);
    expect(lib.models[0]).toMatchObject(expected);
  });

  it('cuts long texts and control lists, never leaving half a character', () => {
    const long = 'x'.repeat(MAX_TEXT_LENGTH - 1) + '😀' + 'y';
    const controls = Array.from({ length: 40 }, (_, i) => `c${i}`);
    const [m] = listing([entry('a.nam', { metadata: { name: long, author: 'b'.repeat(5000), controls } })]).models;
    expect(m.name).toBe('x'.repeat(MAX_TEXT_LENGTH - 1));
    expect(m.author).toHaveLength(MAX_TEXT_LENGTH);
    expect(m.controls).toEqual(controls.slice(0, MAX_CONTROLS));
  });

  it('stops at its bound and says the listing is truncated', () => {
    const models = Array.from({ length: MAX_LIBRARY_MODELS + 5 }, (_, i) => ({ path: `m${i}.nam`, kind: 'nam' }));
    const lib = listing(models);
    expect(lib.models).toHaveLength(MAX_LIBRARY_MODELS);
    expect(lib.truncated).toBe(true);
  });

  it('orders by folder (top level first, natural order) then natural file name', () => {
    const lib = listing(
      ['Amps/b.nam', 'z.nam', 'Amps 10/a.nam', 'Amps/Sub/a.nam', 'Amps 2/a.nam', 'amps/a10.nam', 'Amps/a2.nam', 'A.nam'].map((p) =>
        entry(p),
      ),
    );
    expect(paths(lib.models)).toEqual([
      'A.nam',
      'z.nam',
      'Amps/a2.nam',
      'Amps/b.nam',
      'Amps/Sub/a.nam',
      'amps/a10.nam',
      'Amps 2/a.nam',
      'Amps 10/a.nam',
    ]);
  });
});

describe('search', () => {
  const lib = listing([
    entry('Amps/Plexi/crunch.nam', { metadata: { name: 'Plexi Crunch', author: 'Zoë', gear_make: 'Marshall', gear_type: 'amp', tone_type: 'crunch' } }),
    entry('Amps/Recto/lead.nam', { metadata: { name: 'Recto Lead', gear_make: 'Mesa', gear_model: 'Dual Rectifier', gear_type: 'amp_cab', tone_type: 'hi_gain' } }),
    entry('Pedals/tube screamer 808.nam', { metadata: { author: 'Émile', gear_type: 'pedal', tone_type: 'overdrive' } }),
    entry('Crème/fuzz.pt', { kind: 'pt' }),
  ]);

  it.each<[string, string[]]>([
    ['', ['Amps/Plexi/crunch.nam', 'Amps/Recto/lead.nam', 'Crème/fuzz.pt', 'Pedals/tube screamer 808.nam']],
    ['   ', ['Amps/Plexi/crunch.nam', 'Amps/Recto/lead.nam', 'Crème/fuzz.pt', 'Pedals/tube screamer 808.nam']],
    ['PLEXI', ['Amps/Plexi/crunch.nam']],
    ['zoe', ['Amps/Plexi/crunch.nam']],
    ['emile', ['Pedals/tube screamer 808.nam']],
    ['ÉMILE', ['Pedals/tube screamer 808.nam']],
    ['mesa rectifier', ['Amps/Recto/lead.nam']],
    ['  lead   mesa ', ['Amps/Recto/lead.nam']],
    ['mesa plexi', []],
    ['amp', ['Amps/Plexi/crunch.nam', 'Amps/Recto/lead.nam']],
    ['amp_cab', ['Amps/Recto/lead.nam']],
    ['hi gain', ['Amps/Recto/lead.nam']],
    ['overdrive 808', ['Pedals/tube screamer 808.nam']],
    ['screamer', ['Pedals/tube screamer 808.nam']],
    ['fuzz.pt', ['Crème/fuzz.pt']],
  ])('"%s" finds %j', (query, expected) => {
    expect(paths(filterModels(lib.models, query))).toEqual(expected);
  });

  it('does not match across two fields or on the folder', () => {
    // "Crunch" ends the name and "crunch.nam" begins the file name; "Amps" is only a folder.
    expect(filterModels(lib.models, 'crunchcrunch')).toEqual([]);
    expect(filterModels(lib.models, 'recto/lead')).toEqual([]);
  });
});

describe('orders and folders', () => {
  const models = listing([
    entry('b/amp 10.nam', { modified: 300 }),
    entry('a/amp 2.nam', { modified: 100 }),
    entry('a/Amp 1.nam', { modified: 300 }),
    entry('amp 2.nam', { modified: 200 }),
    entry('c/old.nam', { modified: null }),
    entry('c/beta.nam', { modified: 'yesterday' }),
  ]).models;

  it.each<['name' | 'date', string[]]>([
    ['name', ['a/Amp 1.nam', 'amp 2.nam', 'a/amp 2.nam', 'b/amp 10.nam', 'c/beta.nam', 'c/old.nam']],
    ['date', ['a/Amp 1.nam', 'b/amp 10.nam', 'amp 2.nam', 'a/amp 2.nam', 'c/beta.nam', 'c/old.nam']],
  ])('sorts by %s, ties by path, without changing the input', (by, expected) => {
    const before = paths(models);
    expect(paths(sortModels(models, by))).toEqual(expected);
    expect(paths(models)).toEqual(before);
  });

  it('groups by folder, top level first, keeping each group in the order given', () => {
    const groups = groupByFolder(sortModels(models, 'date'));
    expect(groups.map((g) => [g.folder, paths(g.models)])).toEqual([
      ['', ['amp 2.nam']],
      ['a', ['a/Amp 1.nam', 'a/amp 2.nam']],
      ['b', ['b/amp 10.nam']],
      ['c', ['c/beta.nam', 'c/old.nam']],
    ]);
  });

  it('orders nested folders after their parent and by natural name', () => {
    const groups = groupByFolder(listing(['x/10/a.nam', 'x/a.nam', 'x/2/a.nam', 'x-y/a.nam'].map((p) => entry(p))).models);
    expect(groups.map((g) => g.folder)).toEqual(['x', 'x/2', 'x/10', 'x-y']);
  });
});

describe('next and previous', () => {
  const list = listing(['a.nam', 'b.nam', 'c.nam'].map((p) => entry(p))).models;

  it.each<[string, string, 1 | -1, string | null]>([
    ['the middle, next', 'b.nam', 1, 'c.nam'],
    ['the middle, previous', 'b.nam', -1, 'a.nam'],
    ['the last, next, wraps', 'c.nam', 1, 'a.nam'],
    ['the first, previous, wraps', 'a.nam', -1, 'c.nam'],
    ['a model not shown, next', 'z.nam', 1, 'a.nam'],
    ['a model not shown, previous', 'z.nam', -1, 'c.nam'],
    ['no model, next', '', 1, 'a.nam'],
  ])('from %s', (_name, current, step, expected) => {
    expect(neighbour(list, current, step)?.path ?? null).toBe(expected);
  });

  it.each<1 | -1>([1, -1])('stays on a single model and gives nothing for an empty list (step %d)', (step) => {
    expect(neighbour(list.slice(0, 1), 'a.nam', step)?.path).toBe('a.nam');
    expect(neighbour([], 'a.nam', step)).toBeNull();
  });
});

describe('favourites and recent models', () => {
  it('round-trips through its text', () => {
    let prefs = toggleFavourite(toggleFavourite(emptyPrefs(), 'Amps/a.nam'), 'b.nam');
    prefs = noteUsed(noteUsed(prefs, 'x.nam'), 'y.nam');
    expect(parsePrefs(serialisePrefs(prefs))).toEqual({ favourites: ['Amps/a.nam', 'b.nam'], recent: ['y.nam', 'x.nam'] });
  });

  it('toggles a favourite off again and refuses unsafe paths', () => {
    const prefs = toggleFavourite(emptyPrefs(), 'a.nam');
    expect(toggleFavourite(prefs, 'a.nam').favourites).toEqual([]);
    expect(toggleFavourite(prefs, '../a.nam')).toBe(prefs);
  });

  it('refuses a new favourite when full rather than forgetting an old one', () => {
    const full = { favourites: Array.from({ length: MAX_FAVOURITES }, (_, i) => `f${i}.nam`), recent: [] };
    expect(toggleFavourite(full, 'new.nam')).toBe(full);
    expect(toggleFavourite(full, 'f0.nam').favourites).toHaveLength(MAX_FAVOURITES - 1);
  });

  it('keeps recent models most recent first, once each, and at most the cap', () => {
    let prefs = emptyPrefs();
    for (let i = 0; i < MAX_RECENT + 5; i++) prefs = noteUsed(prefs, `m${i}.nam`);
    prefs = noteUsed(prefs, `m${MAX_RECENT}.nam`);
    expect(prefs.recent).toHaveLength(MAX_RECENT);
    expect(prefs.recent.slice(0, 3)).toEqual([`m${MAX_RECENT}.nam`, `m${MAX_RECENT + 4}.nam`, `m${MAX_RECENT + 3}.nam`]);
    expect(new Set(prefs.recent).size).toBe(MAX_RECENT);
  });

  it.each<[string, unknown, { favourites: string[]; recent: string[] }]>([
    ['not JSON', '{', { favourites: [], recent: [] }],
    ['a list', [], { favourites: [], recent: [] }],
    ['members of the wrong type', { favourites: 'a.nam', recent: { 0: 'a.nam' } }, { favourites: [], recent: [] }],
    ['bad and repeated paths', { favourites: ['a.nam', 3, '/etc/x', 'a.nam', 'b\\c.nam', 'b.nam'], recent: ['..', 'r.nam'] },
      { favourites: ['a.nam', 'b.nam'], recent: ['r.nam'] }],
    ['too many recent', { recent: Array.from({ length: 50 }, (_, i) => `r${i}.nam`) },
      { favourites: [], recent: Array.from({ length: MAX_RECENT }, (_, i) => `r${i}.nam`) }],
  ])('reads saved prefs with %s', (_name, source, expected) => {
    expect(parsePrefs(source)).toEqual(expected);
  });

  it('keeps paths the library lacks but lists only the models present, in the prefs order', () => {
    const lib = listing([entry('a.nam'), entry('b.nam'), entry('c.nam')]);
    const prefs = { favourites: ['c.nam', 'offline/x.nam', 'a.nam'], recent: ['gone.nam', 'b.nam'] };
    expect(paths(favouriteModels(lib, prefs))).toEqual(['c.nam', 'a.nam']);
    expect(paths(recentModels(lib, prefs))).toEqual(['b.nam']);
    expect(parsePrefs(serialisePrefs(prefs))).toEqual(prefs);
  });
});

describe('A/B comparison', () => {
  it('switches between stored slots, giving the one to load', () => {
    const controls = { p1: 0.5, output_gain: -3 };
    let ab = storeSlot(emptyAb(), 'a', 'a.nam', controls);
    ab = storeSlot(ab, 'b', 'b.nam', { p1: 0.8, p2: Number.NaN });
    controls.p1 = 0.9; // the slot owns its values

    const toB = switchSlot(ab);
    expect(toB.state.active).toBe('b');
    expect(toB.load).toEqual({ path: 'b.nam', controls: { p1: 0.8 } });
    const toA = switchSlot(toB.state);
    expect(toA.state.active).toBe('a');
    expect(toA.load).toEqual({ path: 'a.nam', controls: { p1: 0.5, output_gain: -3 } });
  });

  it('does not switch to an empty slot', () => {
    const ab = storeSlot(emptyAb(), 'a', 'a.nam', {});
    expect(switchSlot(ab)).toEqual({ state: ab, load: null });
  });

  it.each<[string, { a?: number | null; b?: number | null }, 'a' | 'b', number]>([
    ['A quieter, A active: raise it', { a: -20, b: -16 }, 'a', 4],
    ['A quieter, B active: lower B', { a: -20, b: -16 }, 'b', -4],
    ['equal', { a: -18, b: -18 }, 'a', 0],
    ['a gap beyond the bound', { a: -40, b: -10 }, 'a', 12],
    ['a gap beyond the bound, other way', { a: -10, b: -40 }, 'a', -12],
    ['one unknown', { a: -18, b: null }, 'a', 0],
    ['one missing', { b: -18 }, 'b', 0],
    ['one not finite', { a: Number.NaN, b: -18 }, 'b', 0],
  ])('level match: %s', (_name, loudness, active, expected) => {
    expect(Object.is(levelMatchGainDb(loudness, active), expected)).toBe(true);
  });
});
