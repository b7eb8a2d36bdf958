// The page's Content-Security-Policy. The page is one file whose script and stylesheet are
// inlined (see vite.config.ts), so "only our own bundle may run" is said with hashes of
// exactly those two texts: nothing else inline (an injected <script>, an onerror=
// attribute, a style= attribute), nothing from anywhere else (no http:, https:, file:
// sources), no eval. Both browsers the plug-in uses (WebKitGTK, WebView2) honour a policy
// given in a <meta> element, which is how a page opened from a file:// URL can carry one.
//
// The native side's own calls into the page (receiveMessageFromJuce, evaluated through
// the browser's API) are not page script and are not subject to it.

import { createHash } from 'node:crypto';

/** A CSP hash source naming exactly this text (an inline element's whole content). */
export function hashSource(text: string): string {
  return `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
}

function sources(texts: string[]): string {
  return texts.length > 0 ? texts.map(hashSource).join(' ') : "'none'";
}

/**
 * The policy for a page whose only scripts and stylesheets are these inline texts.
 *
 * frame-src juce: is the one load allowed: browsers without a message channel carry the
 * page's messages as navigations of hidden frames to juce:// URLs, which the native side
 * reads and cancels (src/bridge/transport.ts).
 *
 * require-trusted-types-for makes HTML parsing of strings (innerHTML and the like) throw
 * in the browsers that know it: the page builds its DOM from elements and text nodes only,
 * so model metadata can never become markup even through a future slip.
 */
export function pagePolicy(scripts: string[], styles: string[]): string {
  return [
    "default-src 'none'",
    `script-src ${sources(scripts)}`,
    `style-src ${sources(styles)}`,
    'frame-src juce:',
    "base-uri 'none'",
    "form-action 'none'",
    "require-trusted-types-for 'script'",
    "trusted-types 'none'",
  ].join('; ');
}

/** The <meta> element that puts the policy in force; it must come before any script or style. */
export function policyMeta(policy: string): string {
  if (/["<>&]/.test(policy)) throw new Error(`policy text would need escaping in an attribute: ${policy}`);
  return `<meta http-equiv="Content-Security-Policy" content="${policy}" />`;
}
