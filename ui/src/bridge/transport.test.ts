import { describe, expect, it, vi } from 'vitest';
import { encodeJuceUrl, HostWindow, JUCE_SCHEME, normaliseIncoming, Transport } from './transport';

/** What the native side does with a "juce://" URL: "+" to blank, %XX to bytes, UTF-8, JSON. */
function nativeDecode(url: string): unknown {
  expect(url.startsWith(JUCE_SCHEME)).toBe(true);
  const text = url.slice(JUCE_SCHEME.length).replace(/\+/g, ' ');
  const bytes: number[] = [];
  const raw = new TextEncoder().encode(text);
  for (let i = 0; i < raw.length; i++) {
    const hex = (c: number | undefined) => (c === undefined ? -1 : parseInt(String.fromCharCode(c), 16));
    if (raw[i] === 0x25 && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      bytes.push((hex(raw[i + 1]) << 4) + hex(raw[i + 2]));
      i += 2;
    } else {
      bytes.push(raw[i]!);
    }
  }
  return JSON.parse(new TextDecoder().decode(Uint8Array.from(bytes)));
}

const awkwardTexts = [
  'a+b',
  '1 + 1 = 2',
  '%2B',
  '100%',
  '%',
  '%zz',
  'say "hi"',
  "it's",
  'back\\slash',
  'line\nbreak\ttab',
  'Crunch é ü ß 日本 🎸',
  '</script><script>alert(1)</script>',
  '#?&=/:;@',
  '',
];

describe('juce:// carrier', () => {
  it.each(awkwardTexts)('round-trips %j through the native URL decoding', (text) => {
    const message = { eventType: 'Plugin::setHiddenParameter', data: { id: 'preset_id', value: text } };
    const url = encodeJuceUrl(message);
    expect(nativeDecode(url)).toEqual(message);
  });

  it('never leaves a bare "+" or raw non-ASCII in the URL', () => {
    const url = encodeJuceUrl({ eventType: 'x', data: '+ é' });
    expect(url.slice(JUCE_SCHEME.length)).not.toMatch(/[+\s]|[^\x21-\x7e]/);
    expect(url).toContain('%2B');
  });

  it('navigates a hidden iframe per message when there is no web-message channel', () => {
    const frames: { src: string; removed: boolean; setAttribute: () => void; style: object; tabIndex: number; remove(): void }[] = [];
    const timers: (() => void)[] = [];
    const win: HostWindow = {
      document: {
        body: { appendChild: vi.fn() },
        createElement: () => {
          const f = {
            src: '',
            removed: false,
            style: { cssText: '' },
            tabIndex: 0,
            setAttribute: () => undefined,
            remove() {
              this.removed = true;
            },
          };
          frames.push(f);
          return f;
        },
      } as unknown as Document,
      setTimeout: (fn) => timers.push(fn),
    };
    const t = new Transport(win);
    t.send({ eventType: 'Plugin::setParameter', data: { id: 'p1', value: 0.25 } });
    t.send({ eventType: 'Plugin::setParameter', data: { id: 'p2', value: 0.75 } });
    expect(frames.map((f) => nativeDecode(f.src))).toEqual([
      { eventType: 'Plugin::setParameter', data: { id: 'p1', value: 0.25 } },
      { eventType: 'Plugin::setParameter', data: { id: 'p2', value: 0.75 } },
    ]);
    expect(frames.every((f) => !f.removed)).toBe(true);
    timers.forEach((fn) => fn());
    expect(frames.every((f) => f.removed)).toBe(true);
  });

  it('can navigate the page itself instead', () => {
    const win: HostWindow = { location: { href: 'file:///index.html' } };
    new Transport(win, { navigation: 'location' }).send({ eventType: 'Plugin::init', data: { isReady: '1' } });
    expect(nativeDecode(win.location!.href)).toEqual({ eventType: 'Plugin::init', data: { isReady: '1' } });
  });
});

describe('web-message carrier', () => {
  it('posts the object itself (not its JSON) when WebView2 offers a channel', () => {
    const postMessage = vi.fn();
    const win: HostWindow = { chrome: { webview: { postMessage } }, location: { href: 'file:///x' } };
    const t = new Transport(win);
    const message = { eventType: 'Plugin::init', data: { isReady: '1' } };
    t.send(message);
    expect(postMessage).toHaveBeenCalledWith(message);
    expect(win.location!.href).toBe('file:///x');
    expect(t.usesWebMessageChannel).toBe(true);
  });
});

describe('WebKitGTK script-handler carrier', () => {
  it('posts every message of a burst, in order, as JSON text the native side parses back', () => {
    const posted: unknown[] = [];
    const createElement = vi.fn();
    const win: HostWindow = {
      webkit: { messageHandlers: { aurivox: { postMessage: (m) => posted.push(m) } } },
      // Present but never used: a navigation here is what the handler exists to avoid.
      chrome: { webview: { postMessage: vi.fn() } },
      document: { body: {}, createElement } as unknown as Document,
      location: { href: 'file:///index.html' },
    };
    const t = new Transport(win);
    const burst = awkwardTexts.map((text, i) => ({ eventType: 'Plugin::setParameter', data: { id: `p${i}`, value: text } }));
    burst.forEach((m) => t.send(m));
    expect(posted.every((p) => typeof p === 'string')).toBe(true);
    expect(posted.map((p) => JSON.parse(p as string))).toEqual(burst);
    expect(createElement).not.toHaveBeenCalled();
    expect(win.chrome!.webview!.postMessage).not.toHaveBeenCalled();
    expect(win.location!.href).toBe('file:///index.html');
    expect(t.usesWebMessageChannel).toBe(true);
  });
});

describe('incoming messages', () => {
  it('installs the global receiver and delivers envelopes', () => {
    const win: HostWindow = {};
    const got: unknown[] = [];
    new Transport(win).listen((m) => got.push(m));
    win.receiveMessageFromJuce!({ eventType: 'valueTreeStateChange', data: { treeId: 'PARAMETERS', changes: [] } });
    win.receiveMessageFromJuce!('{"eventType":"is_model_loading","data":true}');
    expect(got).toEqual([
      { eventType: 'valueTreeStateChange', data: { treeId: 'PARAMETERS', changes: [] } },
      { eventType: 'is_model_loading', data: true },
    ]);
  });

  it.each<[string, unknown]>([
    ['undefined', undefined],
    ['null', null],
    ['a number', 5],
    ['an array', [1, 2]],
    ['text that is not JSON', '{oops'],
    ['no eventType', { data: 1 }],
    ['empty eventType', { eventType: '' }],
    ['non-text eventType', { eventType: 5 }],
  ])('ignores %s', (_name, raw) => {
    expect(normaliseIncoming(raw)).toBeNull();
  });
});
