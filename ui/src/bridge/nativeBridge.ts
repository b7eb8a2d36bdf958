// Native function calls and event routing on top of the transport.
//
// The native side has no request ids of its own: a function that answers sends an event
// named "<namespace>::<uid>" carrying a text, where uid is whatever the call put in its
// data. So correlation, time-outs and error reporting all live here.

import type { BridgeMessage, Transport } from './transport';

export const PLUGIN_NAMESPACE = 'Plugin';

export class NativeCallError extends Error {
  constructor(
    readonly functionName: string,
    message: string,
    readonly timedOut: boolean,
  ) {
    super(message);
    this.name = 'NativeCallError';
  }
}

export interface NativeBridgeOptions {
  timeoutMs?: number;
  /** Distinguishes this page load's uids from any stale reply of an earlier one. */
  uidPrefix?: string;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

type EventHandler = (data: unknown) => void;

interface PendingCall {
  name: string;
  resolve: (text: string) => void;
  reject: (error: NativeCallError) => void;
  timer: unknown;
}

export class NativeBridge {
  private readonly pending = new Map<string, PendingCall>();
  private readonly handlers = new Map<string, Set<EventHandler>>();
  private readonly timeoutMs: number;
  private readonly uidPrefix: string;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;
  private counter = 0;

  constructor(
    private readonly transport: Transport,
    options: NativeBridgeOptions = {},
  ) {
    this.timeoutMs = options.timeoutMs ?? 8000;
    this.uidPrefix = options.uidPrefix ?? `ui${Math.floor(Math.random() * 0x7fffffff).toString(36)}-`;
    this.setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = options.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
    transport.listen((message) => this.dispatch(message));
  }

  get pendingCount(): number {
    return this.pending.size;
  }

  /** Fire-and-forget native function (setParameter, init, ...). */
  notify(name: string, data: Record<string, unknown> = {}): void {
    this.transport.send({ eventType: `${PLUGIN_NAMESPACE}::${name}`, data });
  }

  /** Calls a native function that answers; resolves with its reply text. */
  call(name: string, data: Record<string, unknown> = {}, timeoutMs = this.timeoutMs): Promise<string> {
    const uid = `${this.uidPrefix}${++this.counter}`;
    return new Promise<string>((resolve, reject) => {
      const timer = this.setTimer(() => {
        if (this.pending.delete(uid)) {
          reject(new NativeCallError(name, `${name}: no answer from the plug-in`, true));
        }
      }, timeoutMs);
      this.pending.set(uid, { name, resolve, reject, timer });
      try {
        this.transport.send({ eventType: `${PLUGIN_NAMESPACE}::${name}`, data: { ...data, uid } });
      } catch (e) {
        this.pending.delete(uid);
        this.clearTimer(timer);
        reject(new NativeCallError(name, `${name}: could not be sent (${String(e)})`, false));
      }
    });
  }

  /** Subscribes to an incoming event; returns the unsubscribe function. */
  on(eventType: string, handler: EventHandler): () => void {
    let set = this.handlers.get(eventType);
    if (!set) {
      set = new Set();
      this.handlers.set(eventType, set);
    }
    set.add(handler);
    return () => set!.delete(handler);
  }

  /** Rejects every outstanding call, e.g. when the page is torn down. */
  cancelAll(reason = 'cancelled'): void {
    for (const [uid, call] of this.pending) {
      this.pending.delete(uid);
      this.clearTimer(call.timer);
      call.reject(new NativeCallError(call.name, `${call.name}: ${reason}`, false));
    }
  }

  dispatch(message: BridgeMessage): void {
    const prefix = `${PLUGIN_NAMESPACE}::`;
    if (message.eventType.startsWith(prefix)) {
      const uid = message.eventType.slice(prefix.length);
      const call = this.pending.get(uid);
      if (call) {
        this.pending.delete(uid);
        this.clearTimer(call.timer);
        call.resolve(replyText(message.data));
        return;
      }
    }
    const set = this.handlers.get(message.eventType);
    if (!set) return;
    for (const handler of [...set]) {
      // One failing subscriber must not keep the others (or the native caller) from running.
      try {
        handler(message.data);
      } catch (e) {
        console.error(`handler for ${message.eventType} failed`, e);
      }
    }
  }
}

function replyText(data: unknown): string {
  if (typeof data === 'string') return data;
  if (data === undefined || data === null) return '';
  return typeof data === 'object' ? JSON.stringify(data) : String(data);
}
