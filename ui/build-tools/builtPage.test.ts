import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Window } from 'happy-dom';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { hashSource } from './contentPolicy';

// The page as the build writes it (the file the plug-in ships), read as a browser would: the
// policy it carries, and that nothing in it needs more than the policy allows.

const root = resolve(__dirname, '..');
let outDir = '';
let html = '';
let doc: Document;

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), 'aurivox-built-page-'));
  await build({ root, configFile: resolve(root, 'vite.config.ts'), logLevel: 'silent', build: { outDir, emptyOutDir: true } });
  html = readFileSync(join(outDir, 'index.html'), 'utf8');
  const window = new Window({ settings: { disableJavaScriptEvaluation: true, disableJavaScriptFileLoading: true, disableCSSFileLoading: true } });
  doc = new window.DOMParser().parseFromString(html, 'text/html') as unknown as Document;
}, 120_000);

afterAll(() => {
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

/** The policy's directives, by name, with their sources. */
function directives(): Map<string, string[]> {
  const metas = doc.querySelectorAll('meta[http-equiv="Content-Security-Policy" i]');
  expect(metas.length).toBe(1);
  const map = new Map<string, string[]>();
  for (const part of metas[0]!.getAttribute('content')!.split(';')) {
    const [name, ...sources] = part.trim().split(/\s+/);
    if (name) {
      expect(map.has(name), `${name} given twice`).toBe(false);
      map.set(name.toLowerCase(), sources);
    }
  }
  return map;
}

const sha256 = (text: string) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;

describe('the built page', () => {
  it('carries its policy in a meta element ahead of every script and style', () => {
    const elements = Array.from(doc.querySelectorAll('*'));
    const policyAt = elements.findIndex((el) => el.matches('meta[http-equiv="Content-Security-Policy" i]'));
    const firstLoad = elements.findIndex((el) => el.matches('script, style, link'));
    expect(policyAt).toBeGreaterThan(-1);
    expect(policyAt).toBeLessThan(firstLoad);
    expect(doc.querySelector('meta[http-equiv="Content-Security-Policy" i]')!.parentElement!.tagName).toBe('HEAD');
  });

  it('allows exactly what its own bundle needs, nothing from elsewhere', () => {
    const policy = directives();
    const scripts = Array.from(doc.querySelectorAll('script'));
    const styles = Array.from(doc.querySelectorAll('style'));
    expect(scripts.length).toBe(1);
    expect(styles.length).toBe(1);
    const expected: Record<string, string[]> = {
      'default-src': ["'none'"],
      'script-src': scripts.map((s) => sha256(s.textContent ?? '')),
      'style-src': styles.map((s) => sha256(s.textContent ?? '')),
      'frame-src': ['juce:'],
      'base-uri': ["'none'"],
      'form-action': ["'none'"],
      'require-trusted-types-for': ["'script'"],
      'trusted-types': ["'none'"],
    };
    expect(Object.fromEntries(policy)).toEqual(expected);
  });

  it('has no script but the bundle the policy names: no file, no handler, no javascript: URL', () => {
    for (const script of doc.querySelectorAll('script')) {
      expect(script.hasAttribute('src')).toBe(false);
      expect(script.getAttribute('type') ?? '').toBe('');
    }
    const attributes = Array.from(doc.querySelectorAll('*')).flatMap((el) =>
      Array.from(el.attributes).map((a) => ({ tag: el.tagName.toLowerCase(), name: a.name, value: a.value })),
    );
    expect(attributes.filter((a) => /^on/i.test(a.name))).toEqual([]);
    expect(attributes.filter((a) => a.name === 'style')).toEqual([]);
    expect(attributes.filter((a) => /^\s*javascript:/i.test(a.value))).toEqual([]);
    expect(doc.querySelectorAll('link, base, iframe, object, embed, img').length).toBe(0);
  });

  it('has a bundle that makes no code from strings (the policy refuses eval)', () => {
    const code = doc.querySelector('script')!.textContent ?? '';
    expect(code.length).toBeGreaterThan(10_000);
    expect(code).not.toMatch(/\beval\s*\(|\bnew\s+Function\s*\(|\bset(?:Timeout|Interval)\s*\(\s*["'`]/);
  });

  it('is the page the single-file build promises: every byte of the bundle inside it', () => {
    expect(html).toContain('receiveMessageFromJuce');
    expect(html).not.toMatch(/<script\b[^>]*\bsrc=|<link\b/i);
  });
});

describe('hash sources', () => {
  // Known values: the policy only works when our hashes are the browsers' (SHA-256 of the
  // element's UTF-8 text, base64); the bundle holds non-ASCII text (“…”).
  it.each([
    ['', "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"],
    ["alert('Hello, world.');", "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='"],
    ['é…', "'sha256-IVKyPo0vX6VvOiOg3z8p+ZeNPg2zuBYzREPSPCXiM2Y='"],
  ])('of %j', (text, expected) => {
    expect(hashSource(text)).toBe(expected);
  });
});
