// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Controller } from '../app/controller';
import { NativeBridge } from '../bridge/nativeBridge';
import { HostWindow, Transport } from '../bridge/transport';
import { DEMO_MODELS, MockNative } from '../mock/mockNative';
import { Panel } from './panel';

// The panel with a capture loaded, wired to the in-memory native side and worked with clicks
// on the elements a person would use.
function rig() {
  let mock!: MockNative;
  const win: HostWindow = {
    chrome: { webview: { postMessage: (m) => mock.handle(JSON.parse(JSON.stringify(m))) } },
  };
  const bridge = new NativeBridge(new Transport(win), { timeoutMs: 1000 });
  mock = new MockNative({ deliver: (m) => win.receiveMessageFromJuce!(m), loadMs: 100 });
  const mount = document.createElement('div');
  document.body.replaceChildren(mount);
  const controller = new Controller(bridge);
  new Panel(controller, mount);
  controller.start();
  const settle = () => vi.advanceTimersByTimeAsync(200);
  const loadModel = async (file: string) => {
    document.querySelector<HTMLElement>('.selector')!.click();
    await settle();
    document.querySelector<HTMLElement>(`.sheet .list__item[data-file="${file}"]`)!.click();
    await settle();
    await settle();
  };
  const metadata = (data: unknown) =>
    win.receiveMessageFromJuce!({ eventType: 'model_metadata', data: typeof data === 'string' ? data : JSON.stringify(data) });
  return { mock, settle, loadModel, metadata };
}

const $ = <T extends HTMLElement = HTMLElement>(selector: string) => document.querySelector<T>(selector);
/** Hidden by the hidden attribute on the element or an ancestor (how the panel hides things). */
const shown = (el: Element | null) => el !== null && el.closest('[hidden]') === null;
const modelDials = () => ['p1', 'p2', 'p3', 'p4'].map((id) => $(`[data-param="${id}"]`));
const gainDials = () => ['input_gain', 'dry_gain', 'wet_gain', 'output_gain'].map((id) => $(`[data-param="${id}"]`));
const switchEl = () => $<HTMLButtonElement>('#normalise-loudness');
const sentHidden = (mock: MockNative) =>
  mock.received.filter((m) => m.eventType === 'Plugin::setHiddenParameter').map((m) => m.data);

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

describe('a capture in the panel', () => {
  it('shows its engine and details, hides the model controls, keeps the gains, and gives back the knobs for a TorchScript model', async () => {
    const { loadModel } = rig();
    await loadModel('plexi_crunch.nam');

    expect($('.model-head__name')!.textContent).toBe('Plexi Crunch');
    expect($('.model-head__meta')!.textContent).toBe('by J. Doe');
    expect($('.model-head__backend')!.textContent).toBe('Native');
    expect(shown($('.model-head__backend'))).toBe(true);
    expect(modelDials().map(shown)).toEqual([false, false, false, false]);
    expect(gainDials().map(shown)).toEqual([true, true, true, true]);
    expect(shown($('.model-details'))).toBe(true);
    expect($('.model-details')!.getAttribute('aria-label')).toBe('Capture details');
    const rows = Array.from(document.querySelectorAll<HTMLElement>('.model-facts [data-fact]'));
    expect(rows.map((r) => [r.dataset.fact, r.querySelector('dt')!.textContent, r.querySelector('dd')!.textContent])).toEqual([
      ['gear', 'Gear', 'Marshall 1959 · Amp'],
      ['tone', 'Tone', 'Crunch'],
      ['date', 'Date', '2024-03-05 14:02'],
      ['architecture', 'Architecture', 'WaveNet'],
      ['format', 'File format', '.nam 0.5.4'],
      ['input-level', 'Input level', 'Calibrated for an input of +12.0 dBu'],
      ['output-level', 'Output level', '+4.1 dBu'],
      ['loudness', 'Loudness', '\u221212.3 dB'],
      ['sample-rate', 'Sample rate', 'model 48 kHz · session 44.1 kHz, resampled'],
    ]);
    // The plug-in converts it to its own rate: information, nothing to act on.
    expect($('[data-fact="sample-rate"]')!.classList.contains('is-warning')).toBe(false);
    expect(shown(switchEl())).toBe(true);

    await loadModel('tube_drive.pt');
    expect($('.model-head__backend')!.textContent).toBe('LibTorch');
    expect(modelDials().map(shown)).toEqual([true, true, true, true]);
    expect(gainDials().map(shown)).toEqual([true, true, true, true]);
    expect(shown($('.model-details'))).toBe(false);
    expect(shown(switchEl())).toBe(false);
  });

  it('without a loudness, says so and offers no switch; a rate the file did not give reads as assumed', async () => {
    const { loadModel } = rig();
    await loadModel('bare_lstm.nam');
    expect(shown(switchEl())).toBe(false);
    expect($('[data-fact="loudness"] dd')!.textContent).toBe('Not given by this capture: it plays at its own level');
    expect($('[data-fact="sample-rate"] dd')!.textContent).toBe('48 kHz (assumed)');
    expect($('[data-fact="sample-rate"]')!.classList.contains('is-warning')).toBe(false);
  });

  // The model controls follow aurivox_model_controls; only a count of none hides them.
  it.each<[string, Record<string, unknown>, boolean]>([
    ['0', { aurivox_model_controls: 0 }, false],
    ['absent', {}, true],
    ['"0" as text', { aurivox_model_controls: '0' }, true],
    ['4', { aurivox_model_controls: 4 }, true],
  ])('model controls %s: shown %s', async (_name, root, visible) => {
    const { settle, metadata } = rig();
    await settle();
    metadata({ name: 'Some model', ...root });
    expect(modelDials().map(shown)).toEqual([visible, visible, visible, visible]);
    expect(gainDials().map(shown)).toEqual([true, true, true, true]);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ['the loudness switch', { aurivox_loudness_gain_db: -3 }, '#normalise-loudness'],
    ['the model selector, with no switch to go to', {}, '.selector'],
  ])('a knob with the focus when they hide passes it to %s', async (_name, root, target) => {
    const { settle, metadata } = rig();
    await settle();
    $('[data-param="p2"]')!.focus();
    expect(document.activeElement).toBe($('[data-param="p2"]'));
    metadata({ name: 'Capture', aurivox_backend: 'native', aurivox_model_controls: 0, nam: {}, ...root });
    expect(document.activeElement).toBe($(target));
  });

  it('shows nothing of a capture whose load failed', async () => {
    const { loadModel, metadata } = rig();
    await loadModel('plexi_crunch.nam');
    expect(shown($('.model-details'))).toBe(true);
    expect(shown($('.model-head__backend'))).toBe(true);
    metadata({ load_error: 'this file is not a .nam model it can read' });
    expect(shown($('.model-details'))).toBe(false);
    expect(shown(switchEl())).toBe(false);
    expect(shown($('.model-head__backend'))).toBe(false);
  });

  // The engine comes from the metadata; unreadable metadata leaves the file's kind to tell.
  it.each([
    ['bitcrush.torchscript', undefined, 'LibTorch'],
    ['broken.nam', 'not json', 'Native'],
    ['renamed.pt', '{"aurivox_backend": "native"}', 'Native'],
    ['LOUD.NAM', '', 'Native'],
  ])('%s with metadata %j runs on %s', async (file, text, engine) => {
    if (text !== undefined) DEMO_MODELS[file] = text;
    try {
      const { loadModel } = rig();
      await loadModel(file);
      expect($('.model-head__backend')!.textContent).toBe(engine);
      expect(shown($('.model-head__backend'))).toBe(true);
    } finally {
      if (text !== undefined) delete DEMO_MODELS[file];
    }
  });
});

describe('the loudness switch', () => {
  it('is on by default, and each flip sends normalise_loudness and reads back from the tree', async () => {
    const { mock, loadModel, settle } = rig();
    await loadModel('plexi_crunch.nam');
    const sw = switchEl()!;
    expect(sw.getAttribute('role')).toBe('switch');
    expect(sw.textContent).toBe('Normalise loudness');
    expect(sw.getAttribute('aria-checked')).toBe('true');
    const hint = document.getElementById(sw.getAttribute('aria-describedby')!)!;
    expect(hint.textContent).toBe('\u22125.7 dB applied, to \u221218 dB');

    sw.click();
    await settle();
    expect(sentHidden(mock).at(-1)).toEqual({ id: 'normalise_loudness', value: '0' });
    expect(mock.valueOf('normalise_loudness')).toBe('0');
    expect(sw.getAttribute('aria-checked')).toBe('false');
    expect(hint.textContent).toBe('Not applied: \u22125.7 dB would bring it to \u221218 dB');

    sw.click();
    await settle();
    expect(sentHidden(mock).at(-1)).toEqual({ id: 'normalise_loudness', value: '1' });
    expect(mock.valueOf('normalise_loudness')).toBe('1');
    expect(sw.getAttribute('aria-checked')).toBe('true');
    // Still there after many settles: nothing flips it back.
    await vi.advanceTimersByTimeAsync(5000);
    expect(sw.getAttribute('aria-checked')).toBe('true');
  });

  it('follows the plug-in when the setting changes there', async () => {
    const { mock, loadModel, settle } = rig();
    await loadModel('plexi_crunch.nam');
    const sent = sentHidden(mock).length;
    mock.setHidden('normalise_loudness', '0');
    await settle();
    expect(switchEl()!.getAttribute('aria-checked')).toBe('false');
    mock.setHidden('normalise_loudness', '1');
    await settle();
    expect(switchEl()!.getAttribute('aria-checked')).toBe('true');
    // Following is not echoed back.
    expect(sentHidden(mock)).toHaveLength(sent);
  });
});
