import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NativeBridge, NativeCallError } from './nativeBridge';
import { BridgeMessage, HostWindow, Transport } from './transport';

function setup(timeoutMs = 1000) {
  const sent: BridgeMessage[] = [];
  const win: HostWindow = { chrome: { webview: { postMessage: (m) => sent.push(m as BridgeMessage) } } };
  const bridge = new NativeBridge(new Transport(win), { timeoutMs, uidPrefix: 't-' });
  const reply = (uid: string, data: unknown) => win.receiveMessageFromJuce!({ eventType: `Plugin::${uid}`, data });
  const uidOf = (i: number) => (sent[i]!.data as { uid: string }).uid;
  return { sent, win, bridge, reply, uidOf };
}

describe('native calls', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('names the function in the Plugin namespace and adds a fresh uid', () => {
    const { sent, bridge } = setup();
    void bridge.call('fileListHandler', { directory: 'models' });
    void bridge.call('fileListHandler', { directory: 'presets' });
    expect(sent.map((m) => m.eventType)).toEqual(['Plugin::fileListHandler', 'Plugin::fileListHandler']);
    const uids = sent.map((m) => (m.data as { uid: string }).uid);
    expect(new Set(uids).size).toBe(2);
    expect(sent[0]!.data).toEqual({ directory: 'models', uid: uids[0] });
  });

  it('matches replies to calls by uid, in any order', async () => {
    const { bridge, reply, uidOf } = setup();
    const a = bridge.call('readFileHandler', { filename: 'a' });
    const b = bridge.call('readFileHandler', { filename: 'b' });
    reply(uidOf(1), 'bbb');
    reply(uidOf(0), 'aaa');
    await expect(a).resolves.toBe('aaa');
    await expect(b).resolves.toBe('bbb');
    expect(bridge.pendingCount).toBe(0);
  });

  it('times out with an error that says so, and ignores a late reply', async () => {
    const { bridge, reply, uidOf } = setup(500);
    const p = bridge.call('model_path', { path: 'x.pt' });
    const seen = vi.fn();
    bridge.on(`Plugin::${uidOf(0)}`, seen);
    vi.advanceTimersByTime(499);
    expect(bridge.pendingCount).toBe(1);
    vi.advanceTimersByTime(1);
    const err = await p.catch((e: unknown) => e);
    expect(err).toBeInstanceOf(NativeCallError);
    expect((err as NativeCallError).timedOut).toBe(true);
    expect((err as NativeCallError).functionName).toBe('model_path');
    reply(uidOf(0), 'set model_path parameter');
    // The stale reply falls through to ordinary event routing instead of resolving anything.
    expect(seen).toHaveBeenCalledTimes(1);
    expect(bridge.pendingCount).toBe(0);
  });

  it('a per-call timeout overrides the default', async () => {
    const { bridge } = setup(10_000);
    const p = bridge.call('fileListHandler', {}, 100);
    vi.advanceTimersByTime(100);
    await expect(p).rejects.toBeInstanceOf(NativeCallError);
  });

  it.each<[unknown, string]>([
    ['success', 'success'],
    ['', ''],
    [undefined, ''],
    [null, ''],
    [42, '42'],
  ])('reply data %j reads as text %j', async (data, text) => {
    const { bridge, reply, uidOf } = setup();
    const p = bridge.call('deleteFileHandler');
    reply(uidOf(0), data);
    await expect(p).resolves.toBe(text);
  });

  it('cancelAll rejects outstanding calls', async () => {
    const { bridge } = setup();
    const p = bridge.call('fileListHandler');
    bridge.cancelAll('page closed');
    await expect(p).rejects.toThrow('page closed');
    expect(bridge.pendingCount).toBe(0);
  });
});

describe('events', () => {
  it('routes events to every subscriber; one that throws does not stop the rest', () => {
    const { bridge, win } = setup();
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const calls: unknown[] = [];
    bridge.on('is_model_loading', () => {
      throw new Error('boom');
    });
    const off = bridge.on('is_model_loading', (d) => calls.push(d));
    win.receiveMessageFromJuce!({ eventType: 'is_model_loading', data: true });
    off();
    win.receiveMessageFromJuce!({ eventType: 'is_model_loading', data: false });
    expect(calls).toEqual([true]);
    expect(err).toHaveBeenCalled();
    err.mockRestore();
  });

  it('a plugin event that is not a pending uid reaches its subscribers', () => {
    const { bridge, win } = setup();
    const got = vi.fn();
    bridge.on('Plugin::parameterMetadata', got);
    win.receiveMessageFromJuce!({ eventType: 'Plugin::parameterMetadata', data: [{ id: 'p1' }] });
    expect(got).toHaveBeenCalledWith([{ id: 'p1' }]);
  });

  it('notify sends without a uid', () => {
    const { bridge, sent } = setup();
    bridge.notify('setParameter', { id: 'p1', value: 0.5 });
    expect(sent).toEqual([{ eventType: 'Plugin::setParameter', data: { id: 'p1', value: 0.5 } }]);
  });
});
