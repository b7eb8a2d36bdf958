// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NativeBridge } from '../bridge/nativeBridge';
import { HostWindow, Transport } from '../bridge/transport';
import { Controller } from '../app/controller';
import { MockNative } from '../mock/mockNative';
import { detailLine, ROW_LIMIT } from './librarySheet';
import { Panel } from './panel';
import { parseLibrary } from '../model/library';

// The whole panel in a DOM, wired to the in-memory native side, worked with clicks and keys
// as a person would.
function rig(options: { generated?: number; silent?: string[] } = {}) {
  let mock!: MockNative;
  const win: HostWindow = {
    chrome: { webview: { postMessage: (m) => mock.handle(JSON.parse(JSON.stringify(m))) } },
  };
  const bridge = new NativeBridge(new Transport(win), { timeoutMs: 1000 });
  mock = new MockNative({ deliver: (m) => win.receiveMessageFromJuce!(m), loadMs: 100, statusMs: 0 });
  if (options.generated) mock.useGeneratedLibrary(options.generated, 50);
  for (const name of options.silent ?? []) mock.silentFunctions.add(name);
  const mount = document.createElement('div');
  document.body.replaceChildren(mount);
  const controller = new Controller(bridge);
  new Panel(controller, mount);
  controller.start();
  const settle = (ms = 100) => vi.advanceTimersByTimeAsync(ms);
  const sheet = () => document.querySelector<HTMLElement>('.overlay:not([hidden]) .sheet');
  const inSheet = (selector: string) => sheet()?.querySelector<HTMLElement>(selector) ?? null;
  const search = () => inSheet('input[type="search"]') as HTMLInputElement | null;
  const rows = () => Array.from(sheet()?.querySelectorAll<HTMLElement>('.library-row__load') ?? []).map((r) => r.dataset.file);
  const open = async () => {
    document.querySelector<HTMLElement>('.selector')!.click();
    await settle();
  };
  const type = (text: string) => {
    const input = search()!;
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  // A key goes where a person's goes: to the focused element, bubbling up.
  const press = (key: string) =>
    document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  const focusedFile = () => (document.activeElement as HTMLElement | null)?.dataset.file;
  const deliver = (eventType: string, data: unknown) => win.receiveMessageFromJuce!({ eventType, data });
  return { mock, controller, settle, sheet, inSheet, search, rows, open, type, press, focusedFile, deliver };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

describe('library panel', () => {
  it('opens on the search field, with top-level models first and each folder under its header', async () => {
    const { open, search, rows, sheet } = rig();
    await open();
    expect(document.activeElement).toBe(search());
    expect(rows()).toEqual([
      'bare_lstm.nam', 'bitcrush.torchscript', 'plexi_crunch.nam', 'spring_reverb.ts', 'tube_drive.pt',
      'Amps/Fender/Twin clean.nam', 'Amps/Marshall/JCM800 crunch.nam', 'Amps/Marshall/JCM800 lead.nam', 'Pedals/Klon drive.nam',
    ]);
    const headers = Array.from(sheet()!.querySelectorAll('.library-folder')).map((h) => h.textContent);
    expect(headers).toEqual(['Models folder', 'Amps/Fender', 'Amps/Marshall', 'Pedals']);
  });

  it.each([
    ['a gear make', 'marshall', ['Amps/Marshall/JCM800 crunch.nam', 'Amps/Marshall/JCM800 lead.nam', 'plexi_crunch.nam']],
    ['two words in different fields', 'marshall lead', ['Amps/Marshall/JCM800 lead.nam']],
    ['a tone type written with a space', 'hi gain', ['Amps/Marshall/JCM800 lead.nam']],
    ['an author', 'j. doe', ['plexi_crunch.nam']],
    ['nothing that matches', 'zzz', []],
  ])('searches as the player types: %s', async (_name, query, expected) => {
    const { open, type, rows, sheet } = rig();
    await open();
    type(query);
    expect(rows().sort()).toEqual([...expected].sort());
    if (expected.length === 0) expect(sheet()!.textContent).toContain('No model matches the search.');
  });

  it('ArrowDown from the search walks the rows, ArrowUp past the first returns to the search, Enter loads', async () => {
    const { open, type, press, focusedFile, search, mock, settle, sheet } = rig();
    await open();
    type('marshall');
    press('ArrowDown');
    expect(focusedFile()).toBe('plexi_crunch.nam');
    press('ArrowDown');
    expect(focusedFile()).toBe('Amps/Marshall/JCM800 crunch.nam');
    press('ArrowUp');
    press('ArrowUp');
    expect(document.activeElement).toBe(search());
    press('ArrowUp');
    expect(focusedFile()).toBe('Amps/Marshall/JCM800 lead.nam');
    // A focused button takes Enter as a click, as browsers do.
    (document.activeElement as HTMLElement).click();
    await settle(300);
    expect(mock.valueOf('model_path')).toBe('Amps/Marshall/JCM800 lead.nam');
    expect(sheet()).toBeNull();
  });

  it('Enter in the search field loads the first match', async () => {
    const { open, type, press, mock, settle } = rig();
    await open();
    type('klon');
    press('Enter');
    await settle(300);
    expect(mock.valueOf('model_path')).toBe('Pedals/Klon drive.nam');
  });

  it('a star keeps its focus through the redraw it causes, and the Favourites view lists the starred', async () => {
    const { open, inSheet, rows, focusedFile, controller, settle } = rig();
    await open();
    const star = () => inSheet('[data-file="Pedals/Klon drive.nam"][data-role="star"]')!;
    star().focus();
    star().click();
    expect(star().getAttribute('aria-pressed')).toBe('true');
    expect(focusedFile()).toBe('Pedals/Klon drive.nam');
    expect((document.activeElement as HTMLElement).dataset.role).toBe('star');
    expect(controller.store.get().prefs.favourites).toEqual(['Pedals/Klon drive.nam']);

    inSheet('[data-group="view"][data-value="favourites"]')!.click();
    expect(rows()).toEqual(['Pedals/Klon drive.nam']);
    star().click();
    await settle();
    expect(rows()).toEqual([]);
  });

  it('the date order runs newest first across the folders, without folder headers', async () => {
    const { open, inSheet, rows, sheet, controller } = rig();
    await open();
    inSheet('[data-group="sort"][data-value="date"]')!.click();
    const byDate = [...controller.store.get().library.models].sort((a, b) => b.modified! - a.modified! || (a.path < b.path ? -1 : 1));
    expect(rows()).toEqual(byDate.map((m) => m.path));
    expect(sheet()!.querySelectorAll('.library-folder')).toHaveLength(0);
  });

  it('Recent lists the models loaded, newest first', async () => {
    const { open, inSheet, rows, controller, settle } = rig();
    await controller.loadModel('tube_drive.pt');
    await settle(300);
    await controller.loadModel('Pedals/Klon drive.nam');
    await settle(300);
    await open();
    inSheet('[data-group="view"][data-value="recent"]')!.click();
    expect(rows()).toEqual(['Pedals/Klon drive.nam', 'tube_drive.pt']);
  });

  it('builds a bounded number of rows from a large library, with the rest a click away', async () => {
    const { open, rows, inSheet, type } = rig({ generated: 2000 });
    await open();
    expect(rows()).toHaveLength(ROW_LIMIT);
    expect(inSheet('.library-count')!.textContent).toBe('2000 models');
    inSheet('[data-role="more"]')!.click();
    expect(rows().length).toBeGreaterThan(ROW_LIMIT);
    // A narrower search starts again from the bound, and needs no button when all fit.
    type('fuzz 1999');
    expect(rows().length).toBeLessThanOrEqual(ROW_LIMIT);
    expect(inSheet('[data-role="more"]')).toBeNull();
  });

  it('with an older plug-in, lists the top of the folder and says why sub-folders are missing', async () => {
    const { open, rows, inSheet, mock, settle } = rig();
    mock.forcedReplies.modelLibrary = 'unknown function';
    await open();
    await settle();
    expect(rows()).toEqual(['bare_lstm.nam', 'bitcrush.torchscript', 'plexi_crunch.nam', 'spring_reverb.ts', 'tube_drive.pt']);
    expect(inSheet('.library-count')!.textContent).toContain('sub-folders need a newer plug-in');
  });
});

describe('a row’s detail line', () => {
  const entry = (metadata: unknown, path = 'a/b.nam') =>
    parseLibrary({ version: 1, truncated: false, models: [{ path, kind: path.endsWith('.nam') ? 'nam' : 'pt', metadata }] }).models[0]!;
  it.each([
    [
      'everything known',
      entry({ author: 'Ann', gear_make: 'Marshall', gear_model: '1959', gear_type: 'amp_cab', tone_type: 'hi_gain', sample_rate: 44100 }),
      'Ann · Marshall 1959 · amp cab, hi gain · 44.1 kHz',
    ],
    ['only the rate', entry({ sample_rate: 48000 }), '48 kHz'],
    ['a capture without metadata', entry(null), 'NAM capture'],
    ['a TorchScript file without metadata', entry(null, 'x.pt'), 'TorchScript model'],
  ])('%s', (_name, model, expected) => {
    expect(detailLine(model)).toBe(expected);
  });
});

describe('next, previous and A/B beside the model name', () => {
  it('next/previous are off without a library, and step through it once there is one', async () => {
    const { controller, settle, mock } = rig({ silent: ['modelLibrary', 'fileListHandler'] });
    await settle(20_000);
    const next = document.querySelector<HTMLButtonElement>('button[aria-label="Next model"]')!;
    const previous = document.querySelector<HTMLButtonElement>('button[aria-label="Previous model"]')!;
    expect(next.disabled && previous.disabled).toBe(true);
    mock.silentFunctions.clear();
    await controller.refreshLibrary();
    expect(next.disabled || previous.disabled).toBe(false);
    next.click();
    await settle(300);
    expect(mock.valueOf('model_path')).toBe('bare_lstm.nam');
    previous.click();
    await settle(300);
    expect(mock.valueOf('model_path')).toBe('Pedals/Klon drive.nam');
  });

  it('A/B: the slot that plays is pressed; the level match shows once both slots hold a model', async () => {
    const { controller, settle } = rig();
    await controller.loadModel('tube_drive.pt');
    await settle(300);
    const slot = (id: string) => document.querySelector<HTMLButtonElement>(`.ab__slot[data-slot="${id}"]`)!;
    const match = document.querySelector<HTMLButtonElement>('[aria-label="Level match"]')!;
    expect(slot('a').getAttribute('aria-pressed')).toBe('false');
    expect(match.hidden).toBe(true);
    slot('b').click();
    await settle();
    expect(slot('b').getAttribute('aria-pressed')).toBe('true');
    expect(slot('a').getAttribute('aria-label')).toBe('Slot A: tube_drive.pt');
    expect(match.hidden).toBe(false);
    match.click();
    expect(match.getAttribute('aria-checked')).toBe('true');
  });
});

describe('status line', () => {
  it.each([
    [
      'a capture converted to the session rate',
      { backend: 'native', model_sample_rate: 48000, session_sample_rate: 44100, block_size: 128, model_cost: 0.123, latency_samples: 119, latency_ms: 2.7, late_blocks: 0 },
      'Native · model 48 kHz · session 44.1 kHz · model 12 % of block · latency 2.7 ms · 0 late blocks',
      'Native · 48k · → 44.1k · 12 % · 2.7 ms · 0 late',
    ],
    [
      'a model without a rate of its own, cost unknown',
      { backend: 'libtorch', model_sample_rate: 0, session_sample_rate: 96000, block_size: 64, model_cost: -1, latency_samples: 0, latency_ms: 0, late_blocks: 1 },
      'LibTorch · session 96 kHz · latency 0.0 ms · 1 late block',
      'LibTorch · 96k · 0.0 ms · 1 late',
    ],
    [
      'nothing plausible',
      { backend: 'other', model_sample_rate: -5, session_sample_rate: 'x', model_cost: Infinity, latency_ms: -1, late_blocks: 1.5 },
      '',
      '',
    ],
  ])('%s', async (_name, report, long, short) => {
    const { settle, deliver } = rig();
    await settle();
    const line = () => document.querySelector<HTMLElement>('[data-status]')!;
    expect(line().hidden).toBe(true);
    deliver('Plugin::engineStatus', JSON.stringify(report));
    expect(line().hidden).toBe(false);
    expect(line().dataset.status).toBe(long);
    expect(line().querySelector('.statusbar__long')!.textContent).toBe(long);
    expect(line().querySelector('.statusbar__short')!.textContent).toBe(short);
  });
});
