// @vitest-environment happy-dom
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Controller } from '../app/controller';
import { utf8Encode } from '../bridge/binaryStream';
import { NativeBridge } from '../bridge/nativeBridge';
import { HostWindow, Transport } from '../bridge/transport';
import { DEMO_MODELS, MockNative } from '../mock/mockNative';
import { Panel } from './panel';

// A model's metadata and file name are whatever its author wrote: the panel must show them
// as text, character for character, wherever they appear, and never parse them as markup
// (an entity shown decoded would mean the text went through an HTML parser).

// File names never hold < > " / (the page lists only safe names), but entities can.
const FILE = "Tom & Jerry's &lt;b&gt;model&amp;.pt";
const META = {
  name: '<img src=x onerror="alert(1)">Markup <script>alert(1)</script> "><b>bold</b>',
  description: 'Described with <b>bold</b>, <script>alert(2)</script> and &lt;entities&gt; &amp; "><i>quotes</i>',
  author: '<b>Mallory</b> "><img src=x onerror=alert(3)>',
  version: '1.0<br>',
  params: {
    p1: { name: '<b>Drive</b>', description: '<img src=x onerror="alert(4)"> drive' },
    p2: { name: '"><script>alert(5)</script>', description: '&lt;not&gt; an entity' },
    p3: { name: '<i>Mode</i>', description: '<u>discrete</u>', labels: ['<b>Soft</b>', '<img src=x onerror=alert(6)>', '"><i>Hard</i>'] },
    p4: { name: '&lt;p4&gt;', description: '</div><div>split' },
  },
};

function metadataJson(): string {
  const params: Record<string, unknown> = {};
  for (const [id, p] of Object.entries(META.params)) {
    params[id] = 'labels' in p
      ? { name: p.name, description: p.description, n_values: p.labels.length, labels: p.labels, default_value: 1 }
      : { name: p.name, description: p.description, default_value: 0.5 };
  }
  return JSON.stringify({ name: META.name, description: META.description, author: META.author, version: META.version, aurivox_parameters: params });
}

function rig() {
  let mock!: MockNative;
  const win: HostWindow = {
    chrome: { webview: { postMessage: (m) => mock.handle(JSON.parse(JSON.stringify(m))) } },
  };
  const bridge = new NativeBridge(new Transport(win), { timeoutMs: 1000 });
  mock = new MockNative({ deliver: (m) => win.receiveMessageFromJuce!(m), loadMs: 100 });
  mock.files.get('models')!.set(FILE, utf8Encode('model'));
  const mount = document.createElement('div');
  document.body.replaceChildren(mount);
  const controller = new Controller(bridge);
  new Panel(controller, mount);
  controller.start();
  return { settle: () => vi.advanceTimersByTimeAsync(200) };
}

const one = (selector: string): HTMLElement => {
  const found = document.querySelectorAll<HTMLElement>(selector);
  expect(found.length, selector).toBe(1);
  return found[0]!;
};

beforeEach(() => {
  vi.useFakeTimers();
  DEMO_MODELS[FILE] = metadataJson();
});
afterEach(() => {
  vi.useRealTimers();
  delete DEMO_MODELS[FILE];
  document.body.replaceChildren();
});

describe('model metadata is shown as text', () => {
  it('everywhere the panel shows it, character for character, with nothing parsed', async () => {
    const { settle } = rig();
    await settle();

    document.querySelector<HTMLElement>('.selector')!.click();
    await settle();
    const rows = Array.from(document.querySelectorAll<HTMLElement>('.sheet .list__item'));
    const row = rows.find((r) => r.dataset.file === FILE)!;
    expect(rows.map((r) => r.dataset.file)).toContain(FILE);
    const listed: [string, string, string][] = [
      ['the file in the model list', row.querySelector('.library-row__path')!.textContent ?? '', FILE],
      ['the name in the model list', row.querySelector('.library-row__name')!.textContent ?? '', META.name],
      ['the row\'s accessible name', row.getAttribute('aria-label') ?? '', `${META.name}, ${FILE}`],
    ];
    row.click();
    await settle();
    await settle();
    expect(document.querySelector('.sheet'), 'the sheet closes once a model is chosen').toBeNull();

    const selector = document.querySelector<HTMLElement>('.selector')!;
    const text = (selector_: string) => one(selector_).textContent ?? '';
    const shown: [string, string, string][] = [
      ...listed,
      ['the model selector', selector.querySelector('.selector__main')!.textContent ?? '', META.name],
      ['the model selector\'s file', selector.querySelector('.selector__sub')!.textContent ?? '', FILE],
      ['the model selector\'s accessible name', selector.getAttribute('aria-label') ?? '', `Model: ${META.name}. Choose model`],
      ['the heading', text('.model-head__name'), META.name],
      ['author and version', text('.model-head__meta'), `by ${META.author} · v${META.version}`],
      ['the description', text('.model-head__desc'), META.description],
      ['the status bar', text('.statusbar__text'), `Model file: ${FILE}`],
      ...Object.entries(META.params).flatMap(([id, p]): [string, string, string][] => [
        [`${id}'s name`, text(`[data-control="${id}"] .control__name`), p.name],
        [`${id}'s description`, text(`[data-control="${id}"] .control__desc`), p.description],
      ]),
      ['p3\'s position label', text('[data-control="p3"] .control__value'), META.params.p3.labels[1]!],
      ['p3\'s spoken position', one('[data-param="p3"]').getAttribute('aria-valuetext') ?? '', META.params.p3.labels[1]!],
    ];
    for (const [where, actual, expected] of shown) expect(actual, where).toBe(expected);

    // Each text sits in its element as text only: no element was made of it.
    for (const selector_ of ['.selector__main', '.selector__sub', '.model-head__name', '.model-head__meta',
      '.model-head__desc', '.statusbar__text', '.control__name', '.control__desc', '.control__value']) {
      for (const el of document.querySelectorAll(selector_)) expect(el.childElementCount, selector_).toBe(0);
    }
    expect(document.querySelectorAll('img, script, b, i, u, br').length, 'elements named in the texts').toBe(0);
  });
});

describe('a capture’s metadata is shown as text', () => {
  const CAPTURE = "Tom & Jerry's &lt;i&gt;capture&amp;.nam";
  const NAM = {
    version: '0.5<br>',
    architecture: '<script>alert(7)</script>WaveNet',
    gear_make: '<b>Marshall</b>',
    gear_model: '"><img src=x onerror=alert(8)>',
    gear_type: '<i>amp</i>',
    tone_type: '&lt;crunch&gt;',
    date: '</dd><dd>2024',
  };
  afterEach(() => {
    delete DEMO_MODELS[CAPTURE];
  });

  it('in its details, character for character, with nothing parsed', async () => {
    DEMO_MODELS[CAPTURE] = JSON.stringify({
      name: META.name,
      author: META.author,
      aurivox_backend: 'native',
      aurivox_model_controls: 0,
      nam: { ...NAM, input_level_dbu: 12, sample_rate: 48000, sample_rate_stated: true },
      aurivox_session_sample_rate: 48000,
      aurivox_loudness_gain_db: -5.7,
    });
    // The in-memory native side lists every demo model as a file of the models folder.
    const { settle } = rig();
    await settle();
    document.querySelector<HTMLElement>('.selector')!.click();
    await settle();
    document.querySelector<HTMLElement>(`.sheet .list__item[data-file="${CSS.escape(CAPTURE)}"]`)!.click();
    await settle();
    await settle();

    const dd = (key: string) => one(`[data-fact="${key}"] dd`).textContent ?? '';
    const shown: [string, string, string][] = [
      ['the heading', one('.model-head__name').textContent ?? '', META.name],
      ['the author', one('.model-head__meta').textContent ?? '', `by ${META.author}`],
      ['the gear', dd('gear'), `${NAM.gear_make} ${NAM.gear_model} · ${NAM.gear_type}`],
      ['the tone', dd('tone'), NAM.tone_type],
      ['the date', dd('date'), NAM.date],
      ['the architecture', dd('architecture'), NAM.architecture],
      ['the format', dd('format'), `.nam ${NAM.version}`],
    ];
    for (const [where, actual, expected] of shown) expect(actual, where).toBe(expected);
    for (const el of document.querySelectorAll('.model-facts dt, .model-facts dd, .model-head__backend, .loudness__hint')) {
      expect(el.childElementCount).toBe(0);
    }
    expect(document.querySelectorAll('img, script, b, i, br').length, 'elements named in the texts').toBe(0);
    expect(document.querySelectorAll('.model-facts dd').length).toBe(document.querySelectorAll('.model-facts dt').length);
  });
});

describe('the page never parses strings as HTML', () => {
  // The panel is built from elements and text nodes (ui/dom.ts); these would turn a text into
  // markup. The page's policy also makes them throw in the browser (Trusted Types), so a use
  // slipping in would break the panel there rather than show a model's markup.
  const sinks = /\.innerHTML\b|\.outerHTML\b|insertAdjacentHTML|document\.write|DOMParser|createContextualFragment|\bsrcdoc\b/;
  const root = join(__dirname, '..');
  const sources = (dir: string): string[] =>
    readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
      e.isDirectory() ? sources(join(dir, e.name)) : e.name.endsWith('.ts') && !e.name.endsWith('.test.ts') ? [join(dir, e.name)] : [],
    );

  it('in any of its source files', () => {
    const files = sources(root);
    expect(files.length).toBeGreaterThan(10);
    const uses = files.flatMap((file) =>
      readFileSync(file, 'utf8')
        .split('\n')
        .flatMap((line, i) => (sinks.test(line) ? [`${relative(root, file)}:${i + 1}: ${line.trim()}`] : [])),
    );
    expect(uses).toEqual([]);
  });
});
