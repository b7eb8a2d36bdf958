import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NativeBridge } from '../bridge/nativeBridge';
import { encodeChange, toBase64Blob } from '../bridge/treeChanges';
import { BridgeMessage, HostWindow, Transport } from '../bridge/transport';
import { MockNative, seedDemoPresets } from '../mock/mockNative';
import { Controller } from './controller';

// The page and the in-memory native side wired back to back; everything runs on fake
// timers, so the mirror's 16 ms batches and the model load happen when the test says.
function rig(options: { silentInit?: boolean; start?: boolean } = {}) {
  let mock!: MockNative;
  const win: HostWindow = {
    chrome: { webview: { postMessage: (m) => mock.handle(JSON.parse(JSON.stringify(m))) } },
  };
  const bridge = new NativeBridge(new Transport(win), { timeoutMs: 1000 });
  // While stalled, what the native side sends waits (a busy plug-in or page), then arrives in order.
  let stalled: BridgeMessage[] | null = null;
  mock = new MockNative({
    deliver: (m) => (stalled ? stalled.push(m) : win.receiveMessageFromJuce!(m)),
    loadMs: 500,
  });
  const stall = () => {
    stalled = [];
  };
  const resume = () => {
    const waiting = stalled ?? [];
    stalled = null;
    for (const m of waiting) win.receiveMessageFromJuce!(m);
  };
  if (options.silentInit) mock.silentFunctions.add('init');
  seedDemoPresets(mock);
  const controller = new Controller(bridge);
  if (options.start !== false) controller.start();
  const tick = (ms = 20) => vi.advanceTimersByTime(ms);
  tick();
  const state = () => controller.store.get();
  const sent = (name: string) => mock.received.filter((m) => m.eventType === `Plugin::${name}`);
  const deliver = (eventType: string, data: unknown) => win.receiveMessageFromJuce!({ eventType, data });
  return { mock, controller, tick, state, sent, deliver, stall, resume };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('handshake and mirror', () => {
  it('calls init once loaded and mirrors the tree and the parameter description', () => {
    const { state, sent } = rig();
    expect(sent('init').map((m) => m.data)).toEqual([{ isReady: '1' }]);
    const s = state();
    expect(s.connected).toBe(true);
    expect(s.values).toMatchObject({ p1: 0.5, wet_gain: 1, dry_gain: 0.5, input_gain: 0 });
    expect(s.ranges.get('input_gain')).toMatchObject({ min: -30, max: 30 });
    expect(s.ranges.has('model_path')).toBe(false);
    expect(s.pluginVersion).toBe('1.6.1');
    expect(s.presetId).toBe('');
  });

  it('repeats init until a tree arrives', () => {
    const { mock, tick, sent, state } = rig({ silentInit: true });
    expect(sent('init')).toHaveLength(1);
    tick(1500);
    expect(sent('init')).toHaveLength(2);
    mock.silentFunctions.delete('init');
    tick(2250);
    expect(sent('init')).toHaveLength(3);
    expect(state().connected).toBe(true);
    tick(60_000);
    expect(sent('init')).toHaveLength(3);
  });

  it('changes queued before init come first in the batch and do no harm', () => {
    const { mock, tick, state, sent, controller } = rig({ start: false });
    mock.automate('p2', 0.3);
    mock.automate('p2', 0.35);
    controller.start();
    tick();
    expect(state().values.p2).toBeCloseTo(0.35, 6);
    expect(sent('init')).toHaveLength(1);
  });

  it('host automation moves the displayed value', () => {
    const { mock, tick, state } = rig();
    mock.automate('output_gain', -6.5);
    tick();
    expect(state().values.output_gain).toBeCloseTo(-6.5, 6);
  });

  it('re-initialises on request after a state restore', () => {
    const { mock, tick, state, deliver, sent } = rig();
    mock.restoreState('');
    mock.automate('p1', 0.25);
    tick();
    expect(state().values.p1).toBeCloseTo(0.5, 6);
    deliver('reinitialise', null);
    tick();
    expect(sent('init')).toHaveLength(2);
    expect(state().values.p1).toBeCloseTo(0.25, 6);
  });

  it('asks for the full state again when a delta no longer fits the mirrored tree', () => {
    const { tick, sent, deliver, state } = rig();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    deliver('valueTreeStateChange', {
      treeId: 'PARAMETERS',
      changes: [toBase64Blob(encodeChange.propertyChanged([40], 'value', 1))],
    });
    expect(sent('init')).toHaveLength(2);
    tick();
    expect(state().connected).toBe(true);
    // Not more than once per two seconds, however many bad deltas arrive.
    deliver('valueTreeStateChange', { treeId: 'PARAMETERS', changes: ['AAAA'] });
    expect(sent('init')).toHaveLength(2);
  });

  it('ignores batches for another tree', () => {
    const { deliver, state } = rig();
    const before = state().tree;
    deliver('valueTreeStateChange', {
      treeId: 'OTHER',
      changes: [toBase64Blob(encodeChange.fullSync({ type: 'X', properties: {}, children: [] }))],
    });
    expect(state().tree).toBe(before);
  });

  it.each<[unknown, boolean]>([
    ['1', true],
    ['0', false],
    ['true', true],
    ['false', false],
  ])('reads is_model_loading written as text %j from the tree', (value, loading) => {
    const { controller, tick, state, deliver } = rig();
    deliver('is_model_loading', !loading);
    tick();
    controller['bridge'].notify('setHiddenParameter', { id: 'is_model_loading', value });
    tick();
    expect(state().isModelLoading).toBe(loading);
  });

  it('takes loading and metadata from the editor events too', () => {
    const { deliver, state } = rig();
    deliver('is_model_loading', true);
    expect(state().isModelLoading).toBe(true);
    deliver('model_metadata', '{"name":"Evented"}');
    expect(state().model.name).toBe('Evented');
    deliver('is_model_loading', 'yes');
    expect(state().isModelLoading).toBe(true);
  });

  it('says once, as an error, why the plug-in did not load a model', () => {
    const { deliver, state } = rig();
    const line = 'this model reads or writes files (aten::from_file); it was not loaded';
    deliver('model_metadata', JSON.stringify({ load_error: line }));
    deliver('model_metadata', JSON.stringify({ load_error: line }));
    expect(state().model.loadError).toBe(line);
    expect(state().toasts.filter((t) => t.kind === 'error').map((t) => t.text)).toEqual([
      `The model was not loaded: ${line}`,
    ]);
    deliver('model_metadata', '{"name":"Next"}');
    expect(state().model.loadError).toBe('');
  });
});

describe('editing parameters', () => {
  it('sends the value in the parameter’s own units, snapped to its step', () => {
    const { controller, sent, tick, mock } = rig();
    controller.setParameter('input_gain', 3.14159);
    controller.setParameter('p1', 7);
    tick();
    expect(sent('setParameter').map((m) => m.data)).toEqual([
      { id: 'input_gain', value: 3.14 },
      { id: 'p1', value: 1 },
    ]);
    expect(mock.valueOf('input_gain')).toBeCloseTo(3.14, 6);
  });

  it('coalesces a fast drag to at most one send per interval, ending on the last value', () => {
    const { controller, sent, tick, mock } = rig();
    controller.beginGesture('p2');
    for (let i = 1; i <= 30; i++) controller.setParameter('p2', i / 100);
    tick(16);
    controller.endGesture('p2');
    tick(600);
    const values = sent('setParameter').map((m) => (m.data as { value: number }).value);
    expect(values.length).toBeLessThanOrEqual(3);
    expect(values.at(-1)).toBeCloseTo(0.3, 6);
    expect(mock.valueOf('p2')).toBeCloseTo(0.3, 6);
  });

  it('does not let tree echoes fight a drag, then follows the tree again', () => {
    const { controller, mock, tick, state } = rig();
    controller.beginGesture('p1');
    controller.setParameter('p1', 0.9);
    tick();
    mock.automate('p1', 0.2);
    tick();
    expect(state().values.p1).toBeCloseTo(0.9, 6);
    controller.endGesture('p1');
    tick(100);
    expect(state().values.p1).toBeCloseTo(0.9, 6);
    tick(500);
    expect(state().values.p1).toBeCloseTo(0.2, 6);
  });

  // Each step as a key press makes it: from the value shown. Gaps longer than the hold after an
  // edit (450 ms) with the echoes late must not let a step start from the tree's older value.
  it.each([
    { gapMs: 40, why: 'quick presses' },
    { gapMs: 600, why: 'presses slower than the hold after an edit' },
  ])('keeps every step while the plug-in is slow to echo them ($why)', ({ gapMs }) => {
    const { controller, tick, state, mock, stall, resume } = rig();
    stall();
    for (let i = 1; i <= 4; i++) {
      controller.setParameter('output_gain', state().values.output_gain! - 0.5);
      tick(gapMs);
      expect(state().values.output_gain).toBeCloseTo(-0.5 * i, 6);
    }
    resume();
    tick();
    expect(mock.valueOf('output_gain')).toBeCloseTo(-2, 6);
    expect(state().values.output_gain).toBeCloseTo(-2, 6);
  });

  it('shows the plug-in’s value again when it never confirms the page’s', () => {
    const { controller, tick, state, mock } = rig();
    mock.silentFunctions.add('setParameter');
    controller.setParameter('p1', 0.9);
    tick(1000);
    expect(state().values.p1).toBeCloseTo(0.9, 6);
    tick(3000);
    expect(state().values.p1).toBeCloseTo(0.5, 6);
  });

  it('resets to the model’s default, in the parameter’s units', () => {
    const { controller, deliver } = rig();
    deliver(
      'model_metadata',
      JSON.stringify({
        aurivox_parameters: { p1: { default_value: 0.3 }, p2: { default_value: 2, n_values: 5 } },
        output_gain_default_value: 0.25,
      }),
    );
    expect(controller.defaultValue('p1')).toBe(0.3);
    expect(controller.defaultValue('p2')).toBe(0.5);
    expect(controller.defaultValue('output_gain')).toBe(-15);
    expect(controller.defaultValue('dry_gain')).toBe(0.5);
  });
});

describe('loudness normalising', () => {
  it.each<[string, unknown, boolean]>([
    ['"0"', '0', false],
    ['0', 0, false],
    ['"false"', 'false', false],
    ['false', false, false],
    ['"1"', '1', true],
    ['1', 1, true],
    ['empty', '', true],
    ['unreadable text', 'maybe', true],
  ])('the tree’s %s reads as on: %s', (_name, value, on) => {
    const { mock, tick, state } = rig();
    mock.setHidden('normalise_loudness', '0');
    tick();
    mock.setHidden('normalise_loudness', value as string);
    tick();
    expect(state().normaliseLoudness).toBe(on);
  });

  it('is on when the plug-in’s tree has no such value', () => {
    const { mock, controller, tick, state } = rig({ start: false });
    mock.root.children = mock.root.children.filter((c) => c.properties.id !== 'normalise_loudness');
    controller.start();
    tick();
    expect(state().connected).toBe(true);
    expect(state().normaliseLoudness).toBe(true);
  });

  it('a quick second flip is not undone by the echo of the first', () => {
    const { controller, tick, state, mock, stall, resume, sent } = rig();
    stall();
    controller.setNormaliseLoudness(false);
    tick();
    controller.setNormaliseLoudness(true);
    resume();
    expect(state().normaliseLoudness).toBe(true);
    tick();
    expect(state().normaliseLoudness).toBe(true);
    expect(mock.valueOf('normalise_loudness')).toBe('1');
    expect(sent('setHiddenParameter').map((m) => m.data)).toEqual([
      { id: 'normalise_loudness', value: '0' },
      { id: 'normalise_loudness', value: '1' },
    ]);
  });

  it('shows the plug-in’s setting again when it never takes the page’s', () => {
    const { controller, tick, state, mock } = rig();
    mock.silentFunctions.add('setHiddenParameter');
    controller.setNormaliseLoudness(false);
    tick(1000);
    expect(state().normaliseLoudness).toBe(false);
    tick(2100);
    expect(state().normaliseLoudness).toBe(true);
  });
});

describe('models', () => {
  it('lists only model files and loads one through model_path', async () => {
    const { controller, state, tick, mock } = rig();
    await controller.refreshModels();
    expect(state().models).toEqual({
      status: 'ready',
      files: ['bare_lstm.nam', 'bitcrush.torchscript', 'plexi_crunch.nam', 'spring_reverb.ts', 'tube_drive.pt'],
    });
    const loaded = controller.loadModel('tube_drive.pt');
    await expect(loaded).resolves.toBe(true);
    expect(state().pendingModel).toBe('tube_drive.pt');
    tick();
    expect(state().isModelLoading).toBe(true);
    tick(600);
    expect(state().isModelLoading).toBe(false);
    expect(state().pendingModel).toBeNull();
    expect(state().modelPath).toBe('tube_drive.pt');
    expect(state().model.params.p1.name).toBe('Drive');
    expect(state().values.p1).toBeCloseTo(0.4, 6);
    expect(mock.root.children.at(-1)!.properties.id).toBe('model_path');
  });

  it('reports a missing models folder', async () => {
    const { controller, state, mock } = rig();
    mock.files.delete('models');
    await controller.refreshModels();
    expect(state().models.status).toBe('missing');
  });

  it('reports a refused model change', async () => {
    const { controller, state, mock } = rig();
    mock.forcedReplies.model_path = '';
    await expect(controller.loadModel('tube_drive.pt')).resolves.toBe(false);
    expect(state().pendingModel).toBeNull();
    expect(state().toasts.at(-1)).toMatchObject({ kind: 'error' });
  });

  it('reports a time-out', async () => {
    const { controller, state, mock } = rig();
    mock.silentFunctions.add('fileListHandler');
    const p = controller.refreshModels();
    vi.advanceTimersByTime(1000);
    await p;
    expect(state().models.status).toBe('error');
    expect(state().toasts.at(-1)!.text).toContain('did not answer');
  });

  it('refuses to send a name that is not a model file', async () => {
    const { controller, sent, state } = rig();
    await expect(controller.loadModel('../evil.pt')).resolves.toBe(false);
    await expect(controller.loadModel('notes.txt')).resolves.toBe(false);
    expect(sent('model_path')).toHaveLength(0);
    expect(state().toasts.at(-1)!.text).toBe('"notes.txt" is not a model file (.pt, .ts, .torchscript or .nam).');
  });
});

describe('presets', () => {
  it('saves the current values and model, and records the preset name', async () => {
    const { controller, mock, tick, state } = rig();
    controller.setParameter('p1', 0.77);
    tick(600);
    expect(controller.store.get().values.p1).not.toBe(0.77);
    await expect(controller.savePreset('  Lead / Solo  ')).resolves.toBe(true);
    const file = mock.files.get('presets')!.get('Lead Solo.json')!;
    const saved = JSON.parse(new TextDecoder().decode(file));
    expect(saved).toMatchObject({
      format: 'aurivox-preset',
      name: 'Lead Solo',
      model_path: '',
      // Exact decimals, although the plug-in's float values came back as 0.769999980926...
      parameters: { p1: 0.77, p2: 0.5, wet_gain: 1, dry_gain: 0.5, input_gain: 0, output_gain: 0 },
    });
    tick();
    expect(mock.valueOf('preset_id')).toBe('Lead Solo');
    expect(state().currentPreset?.name).toBe('Lead Solo');
    expect(state().presets.files).toContain('Lead Solo.json');
    expect(controller.isPresetModified()).toBe(false);
    controller.setParameter('p1', 0.5);
    expect(controller.isPresetModified()).toBe(true);
  });

  it('loads the preset’s model first and its values after the model’s defaults', async () => {
    const { controller, mock, tick, state } = rig();
    const done = controller.loadPreset('Surf Tank.json');
    await vi.advanceTimersByTimeAsync(2000);
    await expect(done).resolves.toBe(true);
    tick(600);
    expect(mock.valueOf('model_path')).toBe('spring_reverb.ts');
    // Model defaults would have set wet to 0.35; the preset's 0.45 must win.
    expect(mock.valueOf('wet_gain')).toBeCloseTo(0.45, 6);
    expect(mock.valueOf('p1')).toBeCloseTo(0.7, 6);
    expect(state().values.p4).toBe(1);
    const order = mock.received.map((m) => m.eventType);
    expect(order.indexOf('Plugin::model_path')).toBeLessThan(order.indexOf('Plugin::setParameter'));
    expect(state().currentPreset?.name).toBe('Surf Tank');
  });

  it('does not reload the model when the preset uses the current one', async () => {
    const { controller, tick, sent } = rig();
    await controller.loadModel('tube_drive.pt');
    tick(700);
    await controller.loadPreset('Crunch Rhythm.json');
    expect(sent('model_path')).toHaveLength(1);
  });

  it.each<[string, () => Uint8Array | undefined, string]>([
    ['a missing file', () => undefined, 'missing or empty'],
    ['a file that is not JSON', () => new TextEncoder().encode('nope'), 'not a JSON file'],
    ['another format', () => new TextEncoder().encode('{"format":"x","version":1}'), 'not an Aurivox preset'],
  ])('reports %s', async (_name, content, message) => {
    const { controller, mock, state, sent } = rig();
    const c = content();
    if (c) mock.files.get('presets')!.set('Bad.json', c);
    await expect(controller.loadPreset('Bad.json')).resolves.toBe(false);
    expect(state().toasts.at(-1)!.text).toContain(message);
    expect(sent('setParameter')).toHaveLength(0);
    expect(state().busy).toBeNull();
  });

  it('deletes a preset and forgets it as the current one', async () => {
    const { controller, mock, state } = rig();
    const loading = controller.loadPreset('Crunch Rhythm.json');
    await vi.advanceTimersByTimeAsync(2000);
    await expect(loading).resolves.toBe(true);
    await expect(controller.deletePreset('Crunch Rhythm.json')).resolves.toBe(true);
    expect(mock.files.get('presets')!.has('Crunch Rhythm.json')).toBe(false);
    expect(state().currentPreset).toBeNull();
    expect(state().presets.files).not.toContain('Crunch Rhythm.json');
  });

  it('reports failed saves and deletes', async () => {
    const { controller, mock, state } = rig();
    mock.forcedReplies.saveFileHandler = 'failed';
    mock.forcedReplies.deleteFileHandler = 'failed';
    await expect(controller.savePreset('X')).resolves.toBe(false);
    await expect(controller.deletePreset('Surf Tank.json')).resolves.toBe(false);
    expect(state().toasts.map((t) => t.kind)).toEqual(['error', 'error']);
  });
});
