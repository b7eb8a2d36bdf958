// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { utf8Encode } from '../bridge/binaryStream';
import { NativeBridge } from '../bridge/nativeBridge';
import { HostWindow, Transport } from '../bridge/transport';
import { Controller } from '../app/controller';
import { MockNative } from '../mock/mockNative';
import { Panel } from './panel';

// The whole panel in a DOM, wired to the in-memory native side, worked with clicks and keys
// on the elements a person would use.
function rig(presetNames: string[]) {
  let mock!: MockNative;
  const win: HostWindow = {
    chrome: { webview: { postMessage: (m) => mock.handle(JSON.parse(JSON.stringify(m))) } },
  };
  const bridge = new NativeBridge(new Transport(win), { timeoutMs: 1000 });
  mock = new MockNative({ deliver: (m) => win.receiveMessageFromJuce!(m), loadMs: 100 });
  const presets = mock.files.get('presets')!;
  for (const name of presetNames) {
    presets.set(`${name}.json`, utf8Encode(JSON.stringify({ format: 'aurivox-preset', version: 1, name, parameters: {} })));
  }
  const mount = document.createElement('div');
  document.body.replaceChildren(mount);
  const controller = new Controller(bridge);
  new Panel(controller, mount);
  controller.start();
  const settle = () => vi.advanceTimersByTimeAsync(100);
  const sheet = () => document.querySelector<HTMLElement>('.overlay:not([hidden]) .sheet');
  const inSheet = (selector: string) => sheet()?.querySelector<HTMLElement>(selector) ?? null;
  const presetsButton = document.querySelectorAll<HTMLElement>('.selector')[1]!;
  return { mock, settle, sheet, inSheet, presetsButton };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

describe('preset sheet: focus after a delete', () => {
  // Which element has the focus once the deleted preset's row is gone from the list.
  it.each([
    { presets: ['A', 'B', 'C'], remove: 'A', focus: 'load B', why: 'the next row took its place' },
    { presets: ['A', 'B', 'C'], remove: 'B', focus: 'load C', why: 'the next row took its place' },
    { presets: ['A', 'B', 'C'], remove: 'C', focus: 'load B', why: 'the last row went, so the one before' },
    { presets: ['A'], remove: 'A', focus: 'sheet', why: 'the list is empty, so the sheet itself' },
  ])('deleting $remove of $presets focuses $focus ($why); Escape then closes the sheet', async ({ presets, remove, focus }) => {
    const { mock, settle, sheet, inSheet, presetsButton } = rig(presets);
    await settle();

    presetsButton.focus();
    presetsButton.click();
    await settle();
    expect(inSheet(`[data-file="${remove}.json"][data-role="delete"]`)).not.toBeNull();

    inSheet(`[data-file="${remove}.json"][data-role="delete"]`)!.click();
    expect(document.activeElement).toBe(inSheet(`[data-file="${remove}.json"][data-role="confirm"]`));
    inSheet(`[data-file="${remove}.json"][data-role="confirm"]`)!.click();
    await settle();

    expect(mock.files.get('presets')!.has(`${remove}.json`)).toBe(false);
    expect(inSheet(`[data-file="${remove}.json"]`)).toBeNull();
    const expected =
      focus === 'sheet' ? sheet() : inSheet(`[data-file="${focus.slice('load '.length)}.json"][data-role="load"]`);
    expect(expected).not.toBeNull();
    expect(document.activeElement).toBe(expected);

    // The key goes where a person's key press goes: to the focused element, bubbling up.
    document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(sheet()).toBeNull();
    expect(document.activeElement).toBe(presetsButton);
  });

  it('a delete the plug-in refuses keeps the row, with the focus on it', async () => {
    const { mock, settle, inSheet, presetsButton } = rig(['A', 'B']);
    await settle();
    mock.forcedReplies.deleteFileHandler = 'failed';

    presetsButton.click();
    await settle();
    inSheet('[data-file="B.json"][data-role="delete"]')!.click();
    inSheet('[data-file="B.json"][data-role="confirm"]')!.click();
    await settle();

    expect(mock.files.get('presets')!.has('B.json')).toBe(true);
    expect(inSheet('[data-file="B.json"][data-role="confirm"]')).toBeNull();
    expect(document.activeElement).toBe(inSheet('[data-file="B.json"][data-role="load"]'));
  });
});
