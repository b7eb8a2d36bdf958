// The carriers between the page and the native side.
//
// Outgoing, in order of preference:
//  - the plug-in's own WebKitGTK browser on Linux registers a script message handler
//    (window.webkit.messageHandlers.aurivox), which takes the JSON text;
//  - WebView2 gives the page a structured web-message channel
//    (window.chrome.webview.postMessage, taking the object itself);
//  - other back ends only see navigations, so the message travels as the percent-encoded
//    JSON of a "juce://" URL that the native side reads and cancels.
// The first two are plain messages: no frame navigates, nothing is lost in a burst.
//
// Incoming: the native side evaluates `receiveMessageFromJuce(<json>)` in the page.

export interface BridgeMessage {
  eventType: string;
  data?: unknown;
}

export interface WebViewChannel {
  postMessage(message: unknown): void;
}

/** The parts of `window` the transport touches; tests pass a fake. */
export interface HostWindow {
  webkit?: { messageHandlers?: { aurivox?: WebViewChannel } };
  chrome?: { webview?: WebViewChannel };
  receiveMessageFromJuce?: (message: unknown) => void;
  document?: Document;
  location?: { href: string };
  setTimeout?: (fn: () => void, ms: number) => unknown;
}

export const JUCE_SCHEME = 'juce://';

/**
 * encodeURIComponent leaves only A-Z a-z 0-9 - _ . ! ~ * ' ( ) unescaped; in particular
 * "+" becomes %2B, which matters because the native side reads a bare "+" as a blank.
 */
export function encodeJuceUrl(message: BridgeMessage): string {
  return JUCE_SCHEME + encodeURIComponent(JSON.stringify(message));
}

export type NavigationMode = 'iframe' | 'location';

export interface TransportOptions {
  /**
   * How "juce://" URLs are navigated. Each message gets its own hidden iframe by default:
   * two main-frame navigations started in one task replace each other before the
   * native side sees the first, and a burst of calls (a preset applying eight
   * parameters) would lose all but the last.
   */
  navigation?: NavigationMode;
  /** How long a message iframe lives; long enough for the native policy check to see it. */
  iframeLifetimeMs?: number;
}

export class Transport {
  private readonly navigation: NavigationMode;
  private readonly iframeLifetimeMs: number;

  constructor(
    private readonly win: HostWindow,
    options: TransportOptions = {},
  ) {
    this.navigation = options.navigation ?? 'iframe';
    this.iframeLifetimeMs = options.iframeLifetimeMs ?? 2000;
  }

  get usesWebMessageChannel(): boolean {
    return this.scriptHandler !== undefined || typeof this.win.chrome?.webview?.postMessage === 'function';
  }

  private get scriptHandler(): WebViewChannel | undefined {
    const handler = this.win.webkit?.messageHandlers?.aurivox;
    return handler && typeof handler.postMessage === 'function' ? handler : undefined;
  }

  send(message: BridgeMessage): void {
    const handler = this.scriptHandler;
    if (handler) {
      handler.postMessage(JSON.stringify(message));
      return;
    }
    const channel = this.win.chrome?.webview;
    if (channel && typeof channel.postMessage === 'function') {
      channel.postMessage(message);
      return;
    }
    const url = encodeJuceUrl(message);
    const doc = this.win.document;
    if (this.navigation === 'iframe' && doc?.body) {
      const frame = doc.createElement('iframe');
      frame.setAttribute('aria-hidden', 'true');
      frame.tabIndex = -1;
      frame.style.cssText = 'position:absolute;width:0;height:0;border:0;visibility:hidden;';
      doc.body.appendChild(frame);
      frame.src = url;
      const schedule = this.win.setTimeout ?? setTimeout;
      schedule(() => frame.remove(), this.iframeLifetimeMs);
      return;
    }
    if (this.win.location) this.win.location.href = url;
  }

  /** Installs the global entry point the native side calls. Later calls replace the handler. */
  listen(handler: (message: BridgeMessage) => void): void {
    this.win.receiveMessageFromJuce = (raw: unknown) => {
      const message = normaliseIncoming(raw);
      if (message) handler(message);
    };
  }
}

/** Accepts the envelope object (or its JSON text); anything else is dropped. */
export function normaliseIncoming(raw: unknown): BridgeMessage | null {
  let value = raw;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const eventType = (value as { eventType?: unknown }).eventType;
  if (typeof eventType !== 'string' || eventType === '') return null;
  return { eventType, data: (value as { data?: unknown }).data };
}
