// Development and end-to-end entry: installs the in-memory native side before the page
// starts, through the same web-message channel WebView2 offers the real page.

import type { BridgeMessage } from '../bridge/transport';
import { MockNative, seedDemoPresets } from './mockNative';

declare global {
  interface Window {
    __aurivoxMock?: MockNative;
  }
}

function install(): void {
  const w = window as Window & { chrome?: { webview?: { postMessage(m: unknown): void } } };
  if (w.__aurivoxMock) return;
  const params = new URLSearchParams(location.search);
  const mock = new MockNative({
    deliver: (message: BridgeMessage) => {
      // The real native side evaluates a script call later on its own message loop.
      setTimeout(() => w.receiveMessageFromJuce?.(message), 0);
    },
    loadMs: Number(params.get('loadMs') ?? 900),
  });
  if (params.get('presets') !== '0') seedDemoPresets(mock);
  // ?library=2000 stands a large generated library in for the demo models folder.
  const generated = Number(params.get('library') ?? 0);
  if (Number.isInteger(generated) && generated > 0) mock.useGeneratedLibrary(Math.min(generated, 100_000), 50);
  w.__aurivoxMock = mock;
  w.chrome = w.chrome ?? {};
  w.chrome.webview = {
    // WebView2 serialises the posted object; a deep copy keeps the mock honest about that.
    postMessage: (m: unknown) => {
      const copy: unknown = JSON.parse(JSON.stringify(m));
      setTimeout(() => mock.handle(copy), 0);
    },
  };
}

install();
