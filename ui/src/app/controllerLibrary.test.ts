import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { utf8Decode, utf8Encode } from '../bridge/binaryStream';
import { NativeBridge } from '../bridge/nativeBridge';
import { HostWindow, Transport } from '../bridge/transport';
import { MockNative } from '../mock/mockNative';
import { Controller, PREFS_DIR, PREFS_FILE } from './controller';

// The library's side of the controller against the in-memory native side, on fake timers.
function rig(options: { prefs?: unknown; holdPrefsRead?: boolean; silent?: string[] } = {}) {
  let mock!: MockNative;
  // Held back: the prefs file's read, to stand for a slow answer.
  const held: unknown[] = [];
  const win: HostWindow = {
    chrome: {
      webview: {
        postMessage: (m) => {
          const copy = JSON.parse(JSON.stringify(m));
          if (options.holdPrefsRead && (m as { eventType: string }).eventType === 'Plugin::readFileHandler') held.push(copy);
          else mock.handle(copy);
        },
      },
    },
  };
  const answerPrefsRead = () => {
    for (const m of held.splice(0)) mock.handle(m);
  };
  const bridge = new NativeBridge(new Transport(win), { timeoutMs: 1000 });
  mock = new MockNative({ deliver: (m) => win.receiveMessageFromJuce!(m), loadMs: 100, statusMs: 0 });
  for (const name of options.silent ?? []) mock.silentFunctions.add(name);
  if (options.prefs !== undefined) {
    const text = typeof options.prefs === 'string' ? options.prefs : JSON.stringify(options.prefs);
    mock.files.set(PREFS_DIR, new Map([[PREFS_FILE, utf8Encode(text)]]));
  }
  const controller = new Controller(bridge);
  controller.start();
  vi.advanceTimersByTime(20);
  const state = () => controller.store.get();
  const settle = (ms = 300) => vi.advanceTimersByTimeAsync(ms);
  const savedPrefs = () => {
    const bytes = mock.files.get(PREFS_DIR)?.get(PREFS_FILE);
    return bytes ? JSON.parse(utf8Decode(bytes)) : null;
  };
  const prefsWrites = () =>
    mock.received.filter((m) => m.eventType === 'Plugin::saveFileHandler' && (m.data as { directory: string }).directory === PREFS_DIR);
  const deliver = (eventType: string, data: unknown) => win.receiveMessageFromJuce!({ eventType, data });
  return { mock, controller, state, settle, savedPrefs, prefsWrites, deliver, answerPrefsRead };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('library listing', () => {
  it('is read once the plug-in is there, sub-folders and metadata included', async () => {
    const { state, settle } = rig();
    await settle(0);
    expect(state().libraryStatus).toBe('ready');
    const marshall = state().library.models.find((m) => m.path === 'Amps/Marshall/JCM800 crunch.nam');
    expect(marshall).toMatchObject({ folder: 'Amps/Marshall', name: 'JCM800 Crunch', gearMake: 'Marshall', loudness: -11.2 });
  });

  it.each([
    ['never answers', (mock: MockNative) => mock.silentFunctions.add('modelLibrary')],
    ['answers with something else', (mock: MockNative) => (mock.forcedReplies.modelLibrary = 'unknown function')],
  ])('falls back to the folder’s plain listing when the plug-in %s', async (_name, older) => {
    const { controller, state, mock, settle } = rig();
    older(mock);
    const done = controller.refreshLibrary();
    await settle(6000);
    await done;
    expect(state().libraryStatus).toBe('fallback');
    // Only the top of the folder, as an older plug-in lists it; every entry still loads.
    expect(state().library.models.map((m) => m.path)).toEqual([
      'bare_lstm.nam', 'bitcrush.torchscript', 'plexi_crunch.nam', 'spring_reverb.ts', 'tube_drive.pt',
    ]);
  });

  it('loads a model in a sub-folder by its relative path', async () => {
    const { controller, state, mock, settle } = rig();
    await expect(controller.loadModel('Pedals/Klon drive.nam')).resolves.toBe(true);
    await settle();
    expect(mock.valueOf('model_path')).toBe('Pedals/Klon drive.nam');
    expect(state().model.name).toBe('Klon Drive');
    await expect(controller.loadModel('Pedals/../../secret.nam')).resolves.toBe(false);
  });
});

describe('favourites and recent models', () => {
  it('starts from the saved file and writes each burst of changes once', async () => {
    const { controller, state, settle, savedPrefs, prefsWrites } = rig({
      prefs: { version: 1, favourites: ['tube_drive.pt', '../x.nam'], recent: ['bare_lstm.nam'] },
    });
    await settle(0);
    expect(state().prefs).toEqual({ favourites: ['tube_drive.pt'], recent: ['bare_lstm.nam'] });
    controller.toggleFavourite('plexi_crunch.nam');
    controller.toggleFavourite('tube_drive.pt');
    await settle(1000);
    expect(prefsWrites()).toHaveLength(1);
    expect(savedPrefs()).toEqual({ version: 1, favourites: ['plexi_crunch.nam'], recent: ['bare_lstm.nam'] });
  });

  it('notes each model that loaded as recent, and not one the plug-in refused', async () => {
    const { controller, state, mock, settle, savedPrefs } = rig();
    await controller.loadModel('tube_drive.pt');
    await settle();
    await controller.loadModel('Pedals/Klon drive.nam');
    await settle();
    expect(state().prefs.recent).toEqual(['Pedals/Klon drive.nam', 'tube_drive.pt']);
    await settle(1000);
    expect(savedPrefs().recent).toEqual(['Pedals/Klon drive.nam', 'tube_drive.pt']);

    // A refused load: the plug-in says why in the metadata, before the loading flag drops.
    mock.failingModels.set('spring_reverb.ts', 'the file is damaged');
    await controller.loadModel('spring_reverb.ts');
    await settle();
    expect(state().model.loadError).toBe('the file is damaged');
    expect(state().toasts.some((t) => t.text.includes('the file is damaged'))).toBe(true);
    expect(state().prefs.recent).toEqual(['Pedals/Klon drive.nam', 'tube_drive.pt']);
  });

  it('keeps a change made before the saved file arrived, and the file’s entries after it', async () => {
    const { controller, state, settle, savedPrefs, prefsWrites, answerPrefsRead } = rig({
      prefs: { favourites: ['a.nam'], recent: ['b.nam'] },
      holdPrefsRead: true,
    });
    controller.toggleFavourite('c.nam');
    await settle(700);
    // Not written yet: a write now would replace the file with the one change.
    expect(prefsWrites()).toHaveLength(0);
    answerPrefsRead();
    await settle(1000);
    expect(state().prefs.favourites).toEqual(['c.nam', 'a.nam']);
    expect(savedPrefs()).toEqual({ version: 1, favourites: ['c.nam', 'a.nam'], recent: ['b.nam'] });
  });

  it('a write the plug-in refuses is said once, not on every star', async () => {
    const { controller, state, mock, settle } = rig();
    await settle(0);
    mock.forcedReplies.saveFileHandler = 'failed';
    controller.toggleFavourite('a.nam');
    await settle(1000);
    controller.toggleFavourite('b.nam');
    await settle(1000);
    expect(state().toasts.filter((t) => t.text.startsWith('Could not save favourites'))).toHaveLength(1);
    expect(state().prefs.favourites).toEqual(['a.nam', 'b.nam']);
  });

  it('an unreadable prefs file starts the lists empty', async () => {
    const { state, settle } = rig({ prefs: 'not json {' });
    await settle(0);
    expect(state().prefs).toEqual({ favourites: [], recent: [] });
  });

  it('carries favourites in presets: saved with them, merged (not replacing) on load, recent left alone', async () => {
    const { controller, state, mock, settle } = rig();
    await settle(0);
    controller.toggleFavourite('tube_drive.pt');
    await controller.loadModel('bare_lstm.nam');
    await settle();
    await expect(controller.savePreset('Mine')).resolves.toBe(true);
    const saved = JSON.parse(utf8Decode(mock.files.get('presets')!.get('Mine.json')!));
    expect(saved.library).toEqual({ favourites: ['tube_drive.pt'], recent: ['bare_lstm.nam'] });

    const other = {
      format: 'aurivox-preset',
      version: 1,
      name: 'Theirs',
      model_path: '',
      parameters: { p1: 0.2 },
      library: { favourites: ['tube_drive.pt', 'Amps/Fender/Twin clean.nam', 42, '/abs.nam'], recent: ['spring_reverb.ts'] },
    };
    mock.files.get('presets')!.set('Theirs.json', utf8Encode(JSON.stringify(other)));
    await expect(controller.loadPreset('Theirs.json')).resolves.toBe(true);
    expect(state().prefs).toEqual({ favourites: ['tube_drive.pt', 'Amps/Fender/Twin clean.nam'], recent: ['bare_lstm.nam'] });
  });

  it('loads an old preset without the member as before', async () => {
    const { controller, state, mock } = rig();
    const old = { format: 'aurivox-preset', version: 1, name: 'Old', model_path: '', parameters: { p2: 0.25 } };
    mock.files.get('presets')!.set('Old.json', utf8Encode(JSON.stringify(old)));
    await expect(controller.loadPreset('Old.json')).resolves.toBe(true);
    expect(state().values.p2).toBeCloseTo(0.25, 6);
    expect(state().prefs.favourites).toEqual([]);
  });
});

describe('next and previous', () => {
  it('steps through the whole library in folder order, wrapping at the ends', async () => {
    const { controller, mock, settle } = rig();
    await controller.refreshLibrary();
    await controller.loadModel('tube_drive.pt');
    await settle();
    await expect(controller.stepModel(1)).resolves.toBe(true);
    expect(mock.valueOf('model_path')).toBe('Amps/Fender/Twin clean.nam');
    await settle();
    await controller.stepModel(-1);
    await settle();
    await controller.stepModel(-1);
    expect(mock.valueOf('model_path')).toBe('spring_reverb.ts');
  });

  it('steps through the list the player last looked at', async () => {
    const { controller, state, mock, settle } = rig();
    await controller.refreshLibrary();
    const marshall = state().library.models.filter((m) => m.folder === 'Amps/Marshall');
    controller.setShownList(marshall);
    await controller.stepModel(1);
    expect(mock.valueOf('model_path')).toBe('Amps/Marshall/JCM800 crunch.nam');
    await settle();
    await controller.stepModel(1);
    await settle();
    await controller.stepModel(1);
    expect(mock.valueOf('model_path')).toBe('Amps/Marshall/JCM800 crunch.nam');
  });

  it('does nothing with no library, or one model that already plays', async () => {
    const { controller, state, mock, settle } = rig({ silent: ['modelLibrary', 'fileListHandler'] });
    await settle(20_000);
    await expect(controller.stepModel(1)).resolves.toBe(false);
    mock.silentFunctions.clear();
    await controller.refreshLibrary();
    controller.setShownList(state().library.models.filter((m) => m.path === 'tube_drive.pt'));
    await controller.stepModel(1);
    await settle();
    expect(mock.valueOf('model_path')).toBe('tube_drive.pt');
    await expect(controller.stepModel(1)).resolves.toBe(false);
  });
});

describe('A/B compare', () => {
  async function comparing() {
    const r = rig();
    await r.controller.refreshLibrary();
    await r.controller.loadModel('tube_drive.pt');
    await r.settle();
    r.controller.setParameter('p1', 0.8);
    await r.settle(600);
    return r;
  }

  it('an empty slot takes a copy of what plays; the player then changes it there', async () => {
    const { controller, state, settle } = await comparing();
    await controller.selectSlot('b');
    expect(state().ab.active).toBe('b');
    expect(state().ab.a?.path).toBe('tube_drive.pt');
    expect(state().ab.b?.path).toBe('tube_drive.pt');
    expect(state().ab.a?.controls.p1).toBeCloseTo(0.8, 6);
    expect(state().ab.b?.controls.p1).toBeCloseTo(0.8, 6);
    await controller.loadModel('spring_reverb.ts');
    await settle();
    // The load's end alone is enough: the slot holds the new model with its defaults.
    expect(state().ab.b?.path).toBe('spring_reverb.ts');
    controller.setParameter('p2', 0.1);
    await settle(600);
    // B follows what plays; A keeps what it held.
    expect(state().ab.b?.path).toBe('spring_reverb.ts');
    expect(state().ab.b?.controls.p2).toBeCloseTo(0.1, 6);
    expect(state().ab.a?.path).toBe('tube_drive.pt');
    expect(state().ab.a?.controls.p1).toBeCloseTo(0.8, 6);
  });

  it('one click switches: the other slot’s model loads, then its values are set', async () => {
    const { controller, state, mock, settle } = await comparing();
    await controller.selectSlot('b');
    await controller.loadModel('spring_reverb.ts');
    await settle();
    controller.setParameter('p2', 0.1);
    await settle(600);

    const switching = controller.selectSlot('a');
    await settle(600);
    await switching;
    expect(mock.valueOf('model_path')).toBe('tube_drive.pt');
    expect(mock.valueOf('p1')).toBeCloseTo(0.8, 6);
    expect(state().ab.active).toBe('a');
    const back = controller.selectSlot('b');
    await settle(600);
    await back;
    expect(mock.valueOf('model_path')).toBe('spring_reverb.ts');
    expect(mock.valueOf('p2')).toBeCloseTo(0.1, 6);
  });

  it('a switch to a model the plug-in refuses leaves the playing slot active', async () => {
    const { controller, state, mock, settle } = await comparing();
    await controller.selectSlot('b');
    await controller.loadModel('spring_reverb.ts');
    await settle();
    mock.forcedReplies.model_path = 'refused';
    await controller.selectSlot('a');
    await settle();
    expect(state().ab.active).toBe('b');
  });

  it('level match brings B to A’s loudness through the output gain, and takes it back when off', async () => {
    const { controller, state, mock, settle } = rig();
    await controller.refreshLibrary();
    await controller.loadModel('Amps/Fender/Twin clean.nam'); // -20.5 dB
    await settle();
    const output = state().values.output_gain!;
    await controller.selectSlot('b');
    await controller.loadModel('Amps/Marshall/JCM800 lead.nam'); // -9.8 dB
    await settle();
    controller.setLevelMatch(true);
    await settle(600);
    expect(mock.valueOf('output_gain')).toBeCloseTo(output - 10.7, 4);
    // B's slot holds its own output, not the offset one.
    expect(state().ab.b!.controls.output_gain).toBeCloseTo(output, 4);
    const toA = controller.selectSlot('a');
    await settle(600);
    await toA;
    expect(mock.valueOf('output_gain')).toBeCloseTo(output, 4);
    const toB1 = controller.selectSlot('b');
    await settle(600);
    await toB1;
    expect(mock.valueOf('output_gain')).toBeCloseTo(output - 10.7, 4);
    // Another model in B: its own loudness (-14 dB) sets the offset now.
    await controller.loadModel('Pedals/Klon drive.nam');
    await settle(600);
    expect(mock.valueOf('output_gain')).toBeCloseTo(output - 6.5, 4);
    expect(state().ab.b).toMatchObject({ path: 'Pedals/Klon drive.nam' });
    expect(state().ab.b!.controls.output_gain).toBeCloseTo(output, 4);
    controller.setLevelMatch(false);
    expect(mock.valueOf('output_gain')).toBeCloseTo(output, 4);
    const toA2 = controller.selectSlot('a');
    await settle(600);
    await toA2;
    const toB = controller.selectSlot('b');
    await settle(600);
    await toB;
    expect(mock.valueOf('output_gain')).toBeCloseTo(output, 4);
  });
});

describe('level match with normalising', () => {
  // Twin Clean (A) states -20.5 dB and cannot be normalised; Plexi Crunch (B) states -12.3 dB
  // and the plug-in brings it to -18 dB while normalising is on.
  it.each([
    ['on: B plays at -18 dB', true, -20.5 - -18],
    ['off: B plays at its own -12.3 dB', false, -20.5 - -12.3],
  ])('normalising %s', async (_name, normalise, offset) => {
    const { controller, state, mock, settle } = rig();
    await settle(0);
    controller.setNormaliseLoudness(normalise);
    await controller.loadModel('Amps/Fender/Twin clean.nam');
    await settle(600);
    const output = state().values.output_gain!;
    await controller.selectSlot('b');
    await controller.loadModel('plexi_crunch.nam');
    await settle(600);
    controller.setLevelMatch(true);
    await settle(600);
    expect(mock.valueOf('output_gain')).toBeCloseTo(output + offset, 4);
    // Flipping the switch while matched moves the offset with it.
    controller.setNormaliseLoudness(!normalise);
    await settle(600);
    const flipped = normalise ? -20.5 - -12.3 : -20.5 - -18;
    expect(mock.valueOf('output_gain')).toBeCloseTo(output + flipped, 4);
  });
});

describe('engine status', () => {
  it('takes the engine’s reports as text or object, and ignores what is no report', () => {
    const { state, deliver } = rig();
    deliver('Plugin::engineStatus', '{"backend":"native","model_sample_rate":48000,"session_sample_rate":44100,"block_size":128,"model_cost":0.12,"latency_samples":120,"latency_ms":2.7,"late_blocks":0}');
    expect(state().engineStatus).toMatchObject({ backend: 'native', modelSampleRate: 48000, lateBlocks: 0 });
    deliver('Plugin::engineStatus', { backend: 'libtorch', late_blocks: 3 });
    expect(state().engineStatus).toMatchObject({ backend: 'libtorch', lateBlocks: 3, modelCost: null });
    deliver('Plugin::engineStatus', 'not json');
    deliver('Plugin::engineStatus', [1, 2]);
    expect(state().engineStatus).toMatchObject({ backend: 'libtorch', lateBlocks: 3 });
  });
});
