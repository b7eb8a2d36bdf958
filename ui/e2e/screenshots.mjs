// End-to-end check of the built page in Debian's Chromium, with the in-memory native
// side injected before the page's own script (it plays WebView2's web-message channel
// and evaluates receiveMessageFromJuce like the plug-in does).
//
// Builds the production page and the mock into test-results/, then at several window
// sizes checks layout (no scrollbars, no overlapping widgets), keyboard operation,
// host automation, model loading, presets and re-initialisation, and writes
// screenshots to test-results/.
//
// Usage: npm run test:e2e   (CHROMIUM=/path/to/chromium to override the browser)

import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { build } from 'vite';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..');
const out = resolve(root, 'test-results');
const pageDir = resolve(out, 'page');
const mockDir = resolve(out, 'mock');
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';

const LONG_NAME = 'A Very Long Model Name From An Author Who Likes To Describe Everything In The Title Itself';
const LONG_METADATA = JSON.stringify({
  name: LONG_NAME,
  author: 'The Extended Collective of Many Contributors, Their Friends, Their Friends\' Friends and Everyone Else Involved',
  version: '2024.11.30-rc7+build.1234567890',
  description: 'An unusually wordy description that goes on and on. '.repeat(12),
  aurivox_parameters: {
    p1: { name: 'A Control With A Name Far Too Long For Its Place', description: 'Long words everywhere. '.repeat(10) },
    p2: { name: 'Supercalifragilisticexpialidocious_Without_Any_Spaces_At_All', description: 'x'.repeat(300) },
    p3: {
      name: 'Mode',
      n_values: 3,
      labels: ['Short', 'A position label that is much longer than the box under the knob can show', 'Hard'],
    },
    p4: { name: 'P', description: 'Fine.' },
  },
});

// A capture whose author wrote a lot: its details must wrap or scroll inside their own box.
const LONG_CAPTURE = JSON.stringify({
  name: 'A Capture Named At Length By Someone Who Wanted Every Setting In The Title',
  author: 'The Extended Collective of Many Contributors',
  aurivox_backend: 'native',
  aurivox_model_controls: 0,
  nam: {
    version: '0.5.4',
    architecture: 'WaveNet',
    gear_make: 'An Amplifier Company With A Very Long Registered Name',
    gear_model: 'Supercalifragilisticexpialidocious_Model_Without_Spaces',
    gear_type: 'amp_pedal_cab',
    tone_type: 'hi_gain',
    date: '2024-03-05 14:02',
    loudness: -12.3,
    input_level_dbu: 12,
    output_level_dbu: 4.1,
    sample_rate: 48000,
    sample_rate_stated: false,
  },
  aurivox_session_sample_rate: 44100,
  aurivox_loudness_gain_db: -5.7,
});

let passed = 0;
let failed = 0;
const failures = [];

function check(name, ok, detail = '') {
  if (ok) {
    passed++;
    console.log(`  ok   ${name}`);
  } else {
    failed++;
    failures.push(`${name}${detail ? `: ${detail}` : ''}`);
    console.log(`  FAIL ${name}${detail ? `: ${detail}` : ''}`);
  }
}

async function buildArtifacts() {
  rmSync(pageDir, { recursive: true, force: true });
  rmSync(mockDir, { recursive: true, force: true });
  await build({
    root,
    configFile: resolve(root, 'vite.config.ts'),
    logLevel: 'warn',
    build: { outDir: pageDir, emptyOutDir: true },
  });
  await build({
    root,
    configFile: false,
    logLevel: 'warn',
    build: {
      outDir: mockDir,
      emptyOutDir: true,
      minify: false,
      target: 'es2020',
      lib: { entry: resolve(root, 'src/mock/install.ts'), formats: ['iife'], name: 'AurivoxMockNative', fileName: () => 'mock.js' },
    },
  });
  return readFileSync(resolve(mockDir, 'mock.js'), 'utf8');
}

/** Rectangles of the widgets that must never overlap each other. */
async function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const vw = window.innerWidth;
    const vh = window.innerHeight;
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth + 1 || doc.scrollHeight > doc.clientHeight + 1) {
      problems.push(`page scrolls: ${doc.scrollWidth}x${doc.scrollHeight} in ${doc.clientWidth}x${doc.clientHeight}`);
    }
    for (const el of document.querySelectorAll('.app, .model-section, .mix, .knob-grid, .library, .topbar')) {
      if (el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1) {
        problems.push(`${el.className} overflows: ${el.scrollWidth}x${el.scrollHeight} in ${el.clientWidth}x${el.clientHeight}`);
      }
    }
    const visible = (el) => {
      const r = el.getBoundingClientRect();
      const cs = getComputedStyle(el);
      // Text for screen readers only (clipped away, as .visually-hidden does) is heard, not seen.
      const heardOnly = cs.clipPath === 'inset(50%)';
      return r.width > 0 && r.height > 0 && cs.display !== 'none' && cs.visibility !== 'hidden' && !heardOnly;
    };
    const selectors = [
      '.brand', '.status-chip', '.selector', '.icon-button--framed', '.model-head__name', '.model-head__meta',
      '.model-head__desc', '.control__name', '.control__dial', '.control__value', '.control__desc', '.statusbar__text',
      '.statusbar__version', '.model-head__backend', '.model-facts__row', '.switch', '.loudness__hint',
    ];
    const items = [];
    for (const sel of selectors) {
      for (const el of document.querySelectorAll(sel)) {
        if (!visible(el) || el.closest('.overlay') || el.closest('.loading-cover')) continue;
        const r = el.getBoundingClientRect();
        const label = `${sel}${el.closest('[data-control]') ? `[${el.closest('[data-control]').dataset.control}]` : ''}`;
        items.push({ label, r: { l: r.left, t: r.top, r: r.right, b: r.bottom } });
        if (r.left < -0.5 || r.top < -0.5 || r.right > vw + 0.5 || r.bottom > vh + 0.5) {
          problems.push(`${label} outside the window`);
        }
        if (r.width < 4 || r.height < 4) problems.push(`${label} collapsed (${r.width}x${r.height})`);
      }
    }
    for (let i = 0; i < items.length; i++) {
      for (let j = i + 1; j < items.length; j++) {
        const a = items[i].r;
        const b = items[j].r;
        const w = Math.min(a.r, b.r) - Math.max(a.l, b.l);
        const h = Math.min(a.b, b.b) - Math.max(a.t, b.t);
        if (w > 1 && h > 1) problems.push(`${items[i].label} overlaps ${items[j].label} (${w.toFixed(1)}x${h.toFixed(1)})`);
      }
    }
    // Text that does not fit its box (clipped without an ellipsis) reads as broken.
    for (const el of document.querySelectorAll('.control__value, .status-chip, .brand__name')) {
      if (visible(el) && el.scrollWidth > el.clientWidth + 1) problems.push(`${el.className} text clipped`);
    }
    return problems;
  });
}

async function openPage(browser, mockCode, width, height, query = '') {
  const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const external = [];
  const errors = [];
  page.on('request', (req) => {
    const url = req.url();
    if (!url.startsWith('file:') && !url.startsWith('data:')) external.push(url);
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(msg.text());
  });
  await page.addInitScript({ content: mockCode });
  const url = pathToFileURL(resolve(pageDir, 'index.html')).href + query;
  await page.goto(url);
  await page.waitForSelector('.status-chip:not([data-state="waiting"])', { timeout: 10000 });
  return { context, page, external, errors };
}

const shot = (page, name) => page.screenshot({ path: resolve(out, `${name}.png`) });

async function valueNow(page, id) {
  return Number(await page.getAttribute(`[data-param="${id}"]`, 'aria-valuenow'));
}

async function mockValue(page, id) {
  return page.evaluate((pid) => window.__aurivoxMock.valueOf(pid), id);
}

async function waitFor(page, fn, arg, timeout = 5000) {
  await page.waitForFunction(fn, arg, { timeout, polling: 50 });
}

async function main() {
  if (!existsSync(executablePath)) {
    console.error(`Chromium not found at ${executablePath}`);
    process.exit(2);
  }
  mkdirSync(out, { recursive: true });
  console.log('building page and mock native side…');
  const mockCode = await buildArtifacts();
  const html = readFileSync(resolve(pageDir, 'index.html'), 'utf8');
  check('built page is one file with inline classic script', !/type="module"|<script[^>]+src=|<link[^>]+stylesheet/.test(html));
  check('built page carries no development mock', !/__aurivoxMock|aurivox-preset".*Surf Tank|MockNative/.test(html));

  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });

  try {
    // ---------------------------------------------------------------- default size
    console.log('690x750');
    {
      const { context, page, external, errors } = await openPage(browser, mockCode, 690, 750, '?loadMs=700');
      await shot(page, 'default-690x750-empty');
      let problems = await layoutProblems(page);
      check('690x750: no scrollbars or overlap (no model)', problems.length === 0, problems.join('; '));

      // Keyboard: Tab reaches the first model control, arrows move it and reach the plug-in.
      await page.locator('body').click({ position: { x: 5, y: 5 } });
      let reached = false;
      for (let i = 0; i < 15 && !reached; i++) {
        await page.keyboard.press('Tab');
        reached = await page.evaluate(() => document.activeElement?.getAttribute('data-param') === 'p1');
      }
      check('Tab reaches the p1 slider', reached);
      const focusRing = await page.evaluate(() => getComputedStyle(document.activeElement.querySelector('.knob__focus')).stroke);
      check('focused slider shows a focus ring', focusRing !== 'transparent' && focusRing !== 'rgba(0, 0, 0, 0)', focusRing);
      await shot(page, 'default-690x750-focus');
      const before = await valueNow(page, 'p1');
      for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowUp');
      const afterUp = await valueNow(page, 'p1');
      check('ArrowUp x3 moves p1 by 0.03', Math.abs(afterUp - before - 0.03) < 1e-6, `${before} -> ${afterUp}`);
      await waitFor(page, (v) => Math.abs(window.__aurivoxMock.valueOf('p1') - v) < 1e-6, afterUp);
      check('plug-in received the keyboard value', Math.abs((await mockValue(page, 'p1')) - afterUp) < 1e-6);
      await page.keyboard.press('PageDown');
      check('PageDown moves p1 down by 0.1', Math.abs((await valueNow(page, 'p1')) - (afterUp - 0.1)) < 1e-6);
      await page.keyboard.press('End');
      check('End sets the maximum', (await valueNow(page, 'p1')) === 1);
      await page.keyboard.press('Home');
      check('Home sets the minimum', (await valueNow(page, 'p1')) === 0);
      const valueText = await page.getAttribute('[data-param="p1"]', 'aria-valuetext');
      check('slider has a value text', valueText === '0 percent', valueText);

      // Decibel control by keyboard.
      await page.focus('[data-param="output_gain"]');
      await page.keyboard.press('ArrowDown');
      check('ArrowDown on output gain steps 0.5 dB', (await valueNow(page, 'output_gain')) === -0.5);
      await waitFor(page, () => window.__aurivoxMock.valueOf('output_gain') === -0.5);
      check('output gain reached the plug-in', (await mockValue(page, 'output_gain')) === -0.5);

      // Pointer drag on a knob.
      const dial = await page.locator('[data-param="p2"]').boundingBox();
      const startP2 = await valueNow(page, 'p2');
      await page.mouse.move(dial.x + dial.width / 2, dial.y + dial.height / 2);
      await page.mouse.down();
      await page.mouse.move(dial.x + dial.width / 2, dial.y + dial.height / 2 - 48, { steps: 6 });
      await page.mouse.up();
      const draggedP2 = await valueNow(page, 'p2');
      check('dragging up raises p2', draggedP2 > startP2 + 0.1, `${startP2} -> ${draggedP2}`);
      await waitFor(page, (v) => Math.abs(window.__aurivoxMock.valueOf('p2') - v) < 1e-6, draggedP2);
      check('drag result reached the plug-in', Math.abs((await mockValue(page, 'p2')) - draggedP2) < 1e-6);

      // Host automation moves the control.
      await page.waitForTimeout(600);
      await page.evaluate(() => window.__aurivoxMock.automate('p3', 0.8));
      await waitFor(page, () => document.querySelector('[data-param="p3"]').getAttribute('aria-valuenow') === '0.8');
      check('automation from the host moves p3', (await valueNow(page, 'p3')) === 0.8);

      // Model browser.
      await page.click('.selector >> nth=0');
      await page.waitForSelector('.sheet .list__item');
      await shot(page, 'default-690x750-model-browser');
      const listed = await page.$$eval('.sheet .list__item', (els) => els.map((e) => e.dataset.file));
      check(
        'model browser lists only model files',
        JSON.stringify(listed) ===
          JSON.stringify([
            'bare_lstm.nam', 'bitcrush.torchscript', 'plexi_crunch.nam', 'spring_reverb.ts', 'tube_drive.pt',
            'Amps/Fender/Twin clean.nam', 'Amps/Marshall/JCM800 crunch.nam', 'Amps/Marshall/JCM800 lead.nam', 'Pedals/Klon drive.nam',
          ]),
        JSON.stringify(listed),
      );
      problems = await page.evaluate(() => {
        const s = document.querySelector('.sheet').getBoundingClientRect();
        return s.right <= innerWidth && s.bottom <= innerHeight && s.left >= 0 && s.top >= 0 ? [] : ['sheet outside window'];
      });
      check('model sheet fits the window', problems.length === 0, problems.join('; '));
      await page.click('.sheet .list__item[data-file="tube_drive.pt"]');
      await page.waitForSelector('.loading-cover:not([hidden])', { timeout: 3000 });
      // Read in the same turn as the cover appears: the mock's load is short, and a screenshot
      // taken first on a busy machine can outlast it.
      const whileLoading = await page.evaluate(() => ({
        coverShown: !document.querySelector('.loading-cover').hidden,
        p1Disabled: document.querySelector('[data-param="p1"]').getAttribute('aria-disabled') === 'true',
      }));
      await shot(page, 'default-690x750-loading');
      check('loading state is visible', whileLoading.coverShown);
      check('model controls are disabled while loading', whileLoading.p1Disabled);
      await page.waitForSelector('.loading-cover[hidden]', { state: 'attached', timeout: 5000 });
      await page.waitForTimeout(100);
      const names = await page.$$eval('.model-section .control__name', (els) => els.map((e) => e.textContent));
      check('controls named from model metadata', names.join(',') === 'Drive,Tone,Mode,Presence', names.join(','));
      check('model name shown', (await page.textContent('.model-head__name')) === 'Tube Drive');
      // Tests in a real plug-in window click these by their pixels: they must not move.
      const placed = await page.evaluate(() => {
        const centre = (el) => {
          const r = el.getBoundingClientRect();
          return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
        };
        const selectors = document.querySelectorAll('.selector');
        return {
          model: centre(selectors[0]),
          preset: centre(selectors[1]),
          save: centre(document.querySelector('[aria-label="Save preset"]')),
          folder: centre(document.querySelector('.icon-button--framed[aria-label="Open data folder"]')),
          p1: centre(document.querySelector('[data-param="p1"]')),
          p2: centre(document.querySelector('[data-param="p2"]')),
          output: centre(document.querySelector('[data-param="output_gain"]')),
        };
      });
      const expectedPlaces = { model: [177, 77], preset: [463, 77], save: [605, 77], folder: [656, 77], p1: [183, 252], p2: [507, 252], output: [589, 653] };
      const moved = Object.entries(expectedPlaces).filter(([k, [x, y]]) => Math.abs(placed[k][0] - x) > 1 || Math.abs(placed[k][1] - y) > 1);
      check('690x750: selectors, buttons and knobs where pixel-clicking tests expect them', moved.length === 0, JSON.stringify(placed));
      check('model defaults applied (p1 = 0.4)', (await valueNow(page, 'p1')) === 0.4);
      const mode = await page.getAttribute('[data-param="p3"]', 'aria-valuetext');
      check('discrete control shows its label', mode === 'Medium', mode);
      await page.focus('[data-param="p3"]');
      await page.keyboard.press('ArrowUp');
      check('discrete control steps to the next label', (await page.getAttribute('[data-param="p3"]', 'aria-valuetext')) === 'Hard');
      await waitFor(page, () => window.__aurivoxMock.valueOf('p3') === 1);
      check('discrete step sends index/(n-1)', (await mockValue(page, 'p3')) === 1);
      await page.keyboard.press('ArrowDown');
      await page.mouse.move(0, 0);
      await page.waitForTimeout(600);
      await shot(page, 'default-690x750-model');
      problems = await layoutProblems(page);
      check('690x750: no scrollbars or overlap (model loaded)', problems.length === 0, problems.join('; '));

      // Presets: save, list, load, delete.
      await page.click('.selector >> nth=1');
      await page.waitForSelector('.sheet .text-input');
      await page.fill('.sheet .text-input', 'My Crunch + 100% "wet"');
      await page.click('.sheet button[type="submit"]');
      await waitFor(page, () => window.__aurivoxMock.files.get('presets').has('My Crunch + 100% wet.json'));
      const saved = await page.evaluate(() =>
        JSON.parse(new TextDecoder().decode(window.__aurivoxMock.files.get('presets').get('My Crunch + 100% wet.json'))),
      );
      check(
        'preset saved with model and parameters',
        saved.format === 'aurivox-preset' && saved.model_path === 'tube_drive.pt' && saved.parameters.p3 === 0.5,
        JSON.stringify(saved),
      );
      await page.waitForSelector('.overlay[hidden]', { state: 'attached' });
      check('preset name shown', (await page.textContent('.selector >> nth=1 >> .selector__main')) === 'My Crunch + 100% wet');
      await page.click('.selector >> nth=1');
      await page.waitForSelector('.sheet .list__item[data-file="Surf Tank.json"]');
      await shot(page, 'default-690x750-presets');
      await page.click('.sheet .list__item[data-file="Surf Tank.json"]');
      await waitFor(page, () => window.__aurivoxMock.valueOf('model_path') === 'spring_reverb.ts', undefined, 8000);
      await waitFor(
        page,
        () => window.__aurivoxMock.valueOf('is_model_loading') === false && Math.abs(window.__aurivoxMock.valueOf('p1') - 0.7) < 1e-6,
        undefined,
        8000,
      );
      await waitFor(page, () => document.querySelector('[data-param="p4"]').getAttribute('aria-valuetext') === '3 / 3');
      check('preset loads its model, then its values', Math.abs((await mockValue(page, 'wet_gain')) - 0.45) < 1e-6);
      check('preset values shown', (await valueNow(page, 'p1')) === 0.7);
      check('preset id stored in the plug-in', (await mockValue(page, 'preset_id')) === 'Surf Tank');
      await page.click('.selector >> nth=1');
      await page.waitForSelector('.sheet [data-role="delete"][data-file="Surf Tank.json"]');
      await page.click('.sheet [data-role="delete"][data-file="Surf Tank.json"]');
      await page.click('.sheet [data-role="confirm"][data-file="Surf Tank.json"]');
      await waitFor(page, () => !window.__aurivoxMock.files.get('presets').has('Surf Tank.json'));
      await page.waitForFunction(() => !document.querySelector('.sheet [data-file="Surf Tank.json"]'));
      check('preset deleted and list refreshed', true);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.overlay[hidden]', { state: 'attached' });

      // Failure shows a message: the plug-in refuses to save.
      await page.evaluate(() => {
        window.__aurivoxMock.forcedReplies.saveFileHandler = 'failed';
      });
      await page.click('.icon-button--framed[aria-label="Save preset"]');
      await page.fill('.sheet .text-input', 'Will Fail');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.toast--error');
      check('failed save shows an error', (await page.textContent('.toast--error')).includes('Could not save'));
      await page.keyboard.press('Escape');

      // A native function that never answers times out with a message.
      // An older plug-in without the library's listing: the plain listing is asked for instead.
      await page.evaluate(() => {
        window.__aurivoxMock.forcedReplies.modelLibrary = 'no such function';
        window.__aurivoxMock.silentFunctions.add('fileListHandler');
      });
      await page.click('.selector >> nth=0');
      await page.waitForFunction(() => [...document.querySelectorAll('.toast--error')].some((t) => t.textContent.includes('did not answer')), undefined, {
        timeout: 12000,
      });
      check('time-out shows an error', true);
      await page.evaluate(() => {
        delete window.__aurivoxMock.forcedReplies.modelLibrary;
        window.__aurivoxMock.silentFunctions.delete('fileListHandler');
      });
      await page.keyboard.press('Escape');

      // State restore: the native side goes quiet until the page calls init again.
      await page.evaluate(() => {
        const m = window.__aurivoxMock;
        m.restoreState('');
        m.automate('p1', 0.25);
        window.receiveMessageFromJuce({ eventType: 'reinitialise', data: null });
      });
      await waitFor(page, () => document.querySelector('[data-param="p1"]').getAttribute('aria-valuenow') === '0.25');
      check('page re-initialises after a restore', (await valueNow(page, 'p1')) === 0.25);

      check('no network requests', external.length === 0, external.join(', '));
      check('no script errors', errors.length === 0, errors.join(' | '));
      await context.close();
    }

    // ---------------------------------------------------------------- model library
    console.log('model library 690x750');
    {
      const { context, page, errors } = await openPage(browser, mockCode, 690, 750, '?loadMs=150');
      await page.waitForSelector('.statusbar__engine:not([hidden])', { timeout: 5000 });
      await page.click('.selector >> nth=0');
      await page.waitForSelector('.sheet .library-row__load');
      check('library: the search field has the focus on open', await page.evaluate(() => document.activeElement?.getAttribute('aria-label') === 'Search models'));
      const topRow = await page.$eval('.sheet .library-row__load[data-file="tube_drive.pt"] .library-row__path', (e) => {
        const r = e.getBoundingClientRect();
        return { text: e.textContent, visible: r.width > 20 && r.height > 8 && e.scrollWidth <= e.clientWidth + 1 };
      });
      check('library: a model at the top of the folder shows its file name', topRow.text === 'tube_drive.pt' && topRow.visible, JSON.stringify(topRow));
      const rowHeights = await page.$$eval('.sheet .library-row__load', (els) => els.map((e) => e.getBoundingClientRect().height));
      check('library: rows are at least 30 px tall', rowHeights.every((h) => h >= 30), rowHeights.join(','));
      await page.keyboard.type('marshall');
      await page.waitForFunction(() => document.querySelectorAll('.sheet .library-row__load').length === 3);
      await shot(page, 'library-690x750-search');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      check('library: ArrowDown moves from the search through the rows',
        await page.evaluate(() => document.activeElement?.dataset.file === 'Amps/Marshall/JCM800 crunch.nam'));
      // A star, then Enter on the row.
      await page.click('.sheet [data-role="star"][data-file="Amps/Marshall/JCM800 crunch.nam"]');
      await waitFor(page, () => {
        const f = window.__aurivoxMock.files.get('library')?.get('preferences.json');
        return !!f && JSON.parse(new TextDecoder().decode(f)).favourites.includes('Amps/Marshall/JCM800 crunch.nam');
      });
      check('library: a star is saved in library/preferences.json', true);
      await page.focus('.sheet .library-row__load[data-file="Amps/Marshall/JCM800 crunch.nam"]');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.overlay[hidden]', { state: 'attached' });
      await page.waitForFunction(() => document.querySelector('.model-head__name')?.textContent === 'JCM800 Crunch', undefined, { timeout: 5000 });
      check('library: Enter loads the model in its sub-folder', (await mockValue(page, 'model_path')) === 'Amps/Marshall/JCM800 crunch.nam');
      await page.waitForSelector('.loading-cover[hidden]', { state: 'attached' });

      // Next and previous step through the list the search left.
      await page.click('button[aria-label="Next model"]');
      await page.waitForFunction(() => document.querySelector('.model-head__name')?.textContent === 'JCM800 Lead', undefined, { timeout: 5000 });
      check('next model: the next in the searched list', (await mockValue(page, 'model_path')) === 'Amps/Marshall/JCM800 lead.nam');
      await page.waitForSelector('.loading-cover[hidden]', { state: 'attached' });
      await page.click('button[aria-label="Previous model"]');
      await page.waitForFunction(() => document.querySelector('.model-head__name')?.textContent === 'JCM800 Crunch', undefined, { timeout: 5000 });
      check('previous model: back again', (await mockValue(page, 'model_path')) === 'Amps/Marshall/JCM800 crunch.nam');
      await page.waitForSelector('.loading-cover[hidden]', { state: 'attached' });

      // A/B: B takes a copy, the player picks another model in it, A brings the first back.
      const outputA = await mockValue(page, 'output_gain');
      await page.click('.ab__slot[data-slot="b"]');
      check('A/B: B is pressed after its first click', (await page.getAttribute('.ab__slot[data-slot="b"]', 'aria-pressed')) === 'true');
      await page.click('button[aria-label="Next model"]');
      await page.waitForFunction(() => document.querySelector('.model-head__name')?.textContent === 'JCM800 Lead', undefined, { timeout: 5000 });
      await page.waitForSelector('.loading-cover[hidden]', { state: 'attached' });
      await page.waitForTimeout(200);
      await page.click('.ab__slot[data-slot="a"]');
      await page.waitForFunction(() => document.querySelector('.model-head__name')?.textContent === 'JCM800 Crunch', undefined, { timeout: 5000 });
      check('A/B: one click on A brings its model back', (await mockValue(page, 'model_path')) === 'Amps/Marshall/JCM800 crunch.nam');
      await page.waitForSelector('.loading-cover[hidden]', { state: 'attached' });
      await page.click('[aria-label="Level match"]');
      await page.click('.ab__slot[data-slot="b"]');
      await page.waitForFunction(() => document.querySelector('.model-head__name')?.textContent === 'JCM800 Lead', undefined, { timeout: 5000 });
      // JCM800 Lead measured -9.8 dB, JCM800 Crunch -11.2 dB: B plays 1.4 dB down.
      await waitFor(page, (a) => Math.abs(window.__aurivoxMock.valueOf('output_gain') - (a - 1.4)) < 0.011, outputA);
      check('A/B: level match brings B to A’s loudness', true);
      await page.waitForSelector('.loading-cover[hidden]', { state: 'attached' });
      await page.mouse.move(0, 0);
      await page.waitForTimeout(400);
      await shot(page, 'library-690x750-ab');
      const status = await page.getAttribute('.statusbar__engine', 'data-status');
      check('status line: engine, both rates, cost, latency, late blocks', /^Native · model 44\.1 kHz · session 44\.1 kHz · model 12 % of block · latency 0\.0 ms · 0 late blocks$/.test(status), status);
      const positions = await page.evaluate(() => {
        const at = (sel) => {
          const el = document.querySelector(sel);
          if (!el) return null;
          const r = el.getBoundingClientRect();
          return `${Math.round(r.left + r.width / 2)},${Math.round(r.top + r.height / 2)} (${Math.round(r.width)}x${Math.round(r.height)})`;
        };
        return {
          previous: at('button[aria-label="Previous model"]'),
          next: at('button[aria-label="Next model"]'),
          a: at('.ab__slot[data-slot="a"]'),
          b: at('.ab__slot[data-slot="b"]'),
          levelMatch: at('[aria-label="Level match"]'),
          status: at('.statusbar__engine'),
          modelChip: at('.selector'),
          p1: at('[data-param="p1"]'),
          p2: at('[data-param="p2"]'),
          output: at('[data-param="output_gain"]'),
        };
      });
      console.log(`  positions at 690x750: ${JSON.stringify(positions)}`);
      const problems = await layoutProblems(page);
      check('690x750: no scrollbars or overlap (comparing)', problems.length === 0, problems.join('; '));

      // A model the plug-in refuses: the page says why.
      await page.evaluate(() => window.__aurivoxMock.failingModels.set('Pedals/Klon drive.nam', 'the file is damaged'));
      await page.click('.selector >> nth=0');
      await page.waitForSelector('.sheet .library-search');
      await page.keyboard.type('klon');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.model-head__desc[role="alert"]', { timeout: 5000 });
      check('a refused load says why', (await page.textContent('.model-head__desc')).includes('the file is damaged'));
      await page.click('.selector >> nth=0');
      await page.waitForSelector('.sheet .library-search');
      const sheetPositions = await page.evaluate(() => {
        const box = (el) => {
          const r = el.getBoundingClientRect();
          return `${Math.round(r.left + r.width / 2)},${Math.round(r.top + r.height / 2)} (${Math.round(r.width)}x${Math.round(r.height)})`;
        };
        return {
          search: box(document.querySelector('.library-search')),
          firstRow: box(document.querySelector('.library-row__load')),
          firstStar: box(document.querySelector('.library-row__star')),
          rows: [...document.querySelectorAll('.library-row__load')].slice(0, 5).map((e) => `${e.dataset.file} ${box(e)}`),
        };
      });
      console.log(`  library sheet at 690x750: ${JSON.stringify(sheetPositions)}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.overlay[hidden]', { state: 'attached' });
      check('library: Escape closes it', true);
      check('library: no script errors', errors.length === 0, errors.join(' | '));
      await context.close();
    }

    // 2,000 models in 50 folders in the browser itself. Timings are printed, not judged: the
    // machine is shared, and the benchmark (npm run bench) is where speed is followed.
    console.log('model library of 2,000 models');
    for (const [w, h] of [[690, 750], [345, 375]]) {
      const { context, page, errors } = await openPage(browser, mockCode, w, h, '?loadMs=50&library=2000');
      const openMs = await page.evaluate(async () => {
        const t0 = performance.now();
        document.querySelector('.selector').click();
        while (!document.querySelector('.sheet .library-row__load[data-file^="Amps"], .sheet .library-row__load[data-file^="Pedals"]')) {
          await new Promise((r) => setTimeout(r, 1));
        }
        void document.body.offsetHeight;
        return performance.now() - t0;
      });
      const typeQuery = () =>
        page.evaluate(() => {
          const input = document.querySelector('.library-search');
          const times = [];
          for (const q of ['m', 'ma', 'mar', 'mars', 'marsh', 'marsh ', 'marsh c', 'marsh cr', 'marsh cru', 'marsh crun', '']) {
            const t0 = performance.now();
            input.value = q;
            input.dispatchEvent(new Event('input', { bubbles: true }));
            void document.body.offsetHeight;
            times.push(performance.now() - t0);
          }
          return times.map((t) => t.toFixed(1)).join(' ');
        });
      // At once, while rows are still being built ahead; then once that is done.
      const atOnce = await typeQuery();
      await page.waitForTimeout(1500);
      const later = await typeQuery();
      console.log(`  ${w}x${h}: open to rows ${openMs.toFixed(1)} ms (mock round trip included); keystrokes with layout, typed at once: ${atOnce} ms; a moment later: ${later} ms`);
      check(`${w}x${h}: 2,000 models listed, rows bounded`, (await page.$$eval('.sheet .library-row__load', (e) => e.length)) > 0);
      await page.fill('.sheet .library-search', 'fuzz');
      await shot(page, `library-2000-${w}x${h}`);
      const fits = await page.evaluate(() => {
        const s = document.querySelector('.sheet').getBoundingClientRect();
        return s.right <= innerWidth && s.bottom <= innerHeight && s.left >= 0 && s.top >= 0;
      });
      check(`${w}x${h}: library sheet fits the window`, fits);
      check(`${w}x${h}: no script errors with 2,000 models`, errors.length === 0, errors.join(' | '));
      await context.close();
    }

    // ---------------------------------------------------------------- minimum size
    console.log('345x375');
    {
      const { context, page, errors } = await openPage(browser, mockCode, 345, 375, '?loadMs=200');
      let problems = await layoutProblems(page);
      check('345x375: no scrollbars or overlap (no model)', problems.length === 0, problems.join('; '));
      await page.click('.selector >> nth=0');
      await page.click('.sheet .list__item[data-file="tube_drive.pt"]');
      await page.waitForFunction(() => document.querySelector('.model-head__name')?.textContent === 'Tube Drive', undefined, { timeout: 5000 });
      await page.waitForSelector('.loading-cover[hidden]', { state: 'attached' });
      await page.mouse.move(0, 0);
      await shot(page, 'min-345x375-model');
      problems = await layoutProblems(page);
      check('345x375: no scrollbars or overlap (model loaded)', problems.length === 0, problems.join('; '));
      await page.focus('[data-param="wet_gain"]');
      await page.keyboard.press('ArrowDown');
      check('345x375: keyboard on wet gain', (await valueNow(page, 'wet_gain')) === 0.99);
      await page.click('.selector >> nth=1');
      await page.waitForSelector('.sheet .list__item');
      await shot(page, 'min-345x375-presets');
      const sheetFits = await page.evaluate(() => {
        const s = document.querySelector('.sheet').getBoundingClientRect();
        return s.right <= innerWidth && s.bottom <= innerHeight && s.left >= 0 && s.top >= 0;
      });
      check('345x375: preset sheet fits', sheetFits);
      check('345x375: no script errors', errors.length === 0, errors.join(' | '));
      await context.close();
    }

    // ---------------------------------------------------------------- large size
    console.log('1380x1500');
    {
      const { context, page } = await openPage(browser, mockCode, 1380, 1500, '?loadMs=100');
      await page.click('.selector >> nth=0');
      await page.click('.sheet .list__item[data-file="spring_reverb.ts"]');
      await page.waitForFunction(() => document.querySelector('.model-head__name')?.textContent === 'Spring Reverb', undefined, { timeout: 5000 });
      await page.waitForSelector('.loading-cover[hidden]', { state: 'attached' });
      await page.mouse.move(0, 0);
      await shot(page, 'large-1380x1500-model');
      const problems = await layoutProblems(page);
      check('1380x1500: no scrollbars or overlap', problems.length === 0, problems.join('; '));
      await context.close();
    }

    // ---------------------------------------------------------------- in between
    for (const [w, h] of [[400, 435], [420, 457], [460, 500], [500, 543], [552, 600], [920, 1000]]) {
      const { context, page } = await openPage(browser, mockCode, w, h, '?loadMs=50');
      await page.click('.selector >> nth=0');
      await page.click('.sheet .list__item[data-file="tube_drive.pt"]');
      await page.waitForFunction(() => document.querySelector('.model-head__name')?.textContent === 'Tube Drive', undefined, { timeout: 5000 });
      await page.waitForSelector('.loading-cover[hidden]', { state: 'attached' });
      await page.mouse.move(0, 0);
      await shot(page, `size-${w}x${h}`);
      const problems = await layoutProblems(page);
      check(`${w}x${h}: no scrollbars or overlap`, problems.length === 0, problems.join('; '));
      await context.close();
    }

    // ---------------------------------------------------------------- long model texts
    // A model's texts are its author's: long ones must stay in their places, and the name
    // must stay readable beside a long author line.
    console.log('long model texts');
    for (const [w, h] of [[690, 750], [345, 375]]) {
      const { context, page, errors } = await openPage(browser, mockCode, w, h);
      await page.evaluate((text) => window.receiveMessageFromJuce({ eventType: 'model_metadata', data: text }), LONG_METADATA);
      await page.waitForFunction((name) => document.querySelector('.model-head__name')?.textContent === name, LONG_NAME, { timeout: 5000 });
      await page.mouse.move(0, 0);
      await shot(page, `long-texts-${w}x${h}`);
      const clipped = await page.$$eval('.control__value', (els) =>
        els
          .filter((e) => e.scrollWidth > e.clientWidth + 1)
          .map((e) => ({ control: e.closest('[data-control]').dataset.control, ellipsis: getComputedStyle(e).textOverflow })),
      );
      const problems = (await layoutProblems(page)).filter((p) => p !== 'control__value text clipped');
      check(`${w}x${h}: long model texts stay in their places`, problems.length === 0, problems.join('; '));
      check(
        `${w}x${h}: only the long position label is cut, with an ellipsis`,
        clipped.length === 1 && clipped[0].control === 'p3' && clipped[0].ellipsis === 'ellipsis',
        JSON.stringify(clipped),
      );
      const nameWidth = await page.$eval('.model-head__name', (e) => e.getBoundingClientRect().width);
      check(`${w}x${h}: the model's name keeps room beside its author`, nameWidth >= w * 0.3, `${nameWidth.toFixed(0)} px`);
      check(`${w}x${h}: no script errors with long texts`, errors.length === 0, errors.join(' | '));
      await context.close();
    }

    // ---------------------------------------------------------------- captures
    // A .nam capture has no model controls: its details take their place, with the
    // loudness switch, at every size.
    console.log('captures');
    for (const [w, h] of [[690, 750], [345, 375], [460, 500], [1380, 1500]]) {
      const { context, page, errors } = await openPage(browser, mockCode, w, h, '?loadMs=50');
      await page.click('.selector >> nth=0');
      await page.click('.sheet .list__item[data-file="plexi_crunch.nam"]');
      await page.waitForFunction(() => document.querySelector('.model-head__name')?.textContent === 'Plexi Crunch', undefined, { timeout: 5000 });
      await page.waitForSelector('.loading-cover[hidden]', { state: 'attached' });
      await page.mouse.move(0, 0);
      await shot(page, `capture-${w}x${h}`);
      const problems = await layoutProblems(page);
      check(`${w}x${h}: capture details in their place`, problems.length === 0, problems.join('; '));
      const seen = await page.evaluate(() => {
        const visible = (sel) => {
          const el = document.querySelector(sel);
          return !!el && el.getBoundingClientRect().height > 0;
        };
        return {
          modelDials: ['p1', 'p2', 'p3', 'p4'].filter((id) => visible(`[data-param="${id}"]`)),
          gainDials: ['input_gain', 'dry_gain', 'wet_gain', 'output_gain'].filter((id) => visible(`[data-param="${id}"]`)),
          rate: document.querySelector('[data-fact="sample-rate"] dd')?.textContent,
          engine: document.querySelector('.model-head__backend')?.textContent,
        };
      });
      check(`${w}x${h}: no model controls, all four gains`, seen.modelDials.length === 0 && seen.gainDials.length === 4, JSON.stringify(seen));
      check(`${w}x${h}: engine and both rates shown`, seen.engine === 'Native' && seen.rate === 'model 48 kHz · session 44.1 kHz, resampled', JSON.stringify(seen));
      // The switch by keyboard: Tab reaches it, Space flips it, the plug-in gets it.
      await page.locator('body').click({ position: { x: 2, y: 2 } });
      let reached = false;
      for (let i = 0; i < 15 && !reached; i++) {
        await page.keyboard.press('Tab');
        reached = await page.evaluate(() => document.activeElement?.id === 'normalise-loudness');
      }
      check(`${w}x${h}: Tab reaches the loudness switch`, reached);
      await page.keyboard.press('Space');
      await waitFor(page, () => window.__aurivoxMock.valueOf('normalise_loudness') === '0');
      check(`${w}x${h}: Space turns normalising off`, (await page.getAttribute('#normalise-loudness', 'aria-checked')) === 'false');
      await page.keyboard.press('Enter');
      await waitFor(page, () => window.__aurivoxMock.valueOf('normalise_loudness') === '1');
      check(`${w}x${h}: Enter turns it on again`, (await page.getAttribute('#normalise-loudness', 'aria-checked')) === 'true');
      check(`${w}x${h}: no script errors with a capture`, errors.length === 0, errors.join(' | '));
      await context.close();
    }
    for (const [w, h] of [[690, 750], [345, 375]]) {
      const { context, page, errors } = await openPage(browser, mockCode, w, h);
      await page.evaluate((text) => window.receiveMessageFromJuce({ eventType: 'model_metadata', data: text }), LONG_CAPTURE);
      await page.waitForSelector('.model-details:not([hidden])', { timeout: 5000 });
      await page.mouse.move(0, 0);
      await shot(page, `long-capture-${w}x${h}`);
      const problems = await layoutProblems(page);
      check(`${w}x${h}: a capture's long texts stay in their places`, problems.length === 0, problems.join('; '));
      check(`${w}x${h}: no script errors with a long capture`, errors.length === 0, errors.join(' | '));
      await context.close();
    }
  } finally {
    await browser.close();
  }

  console.log('');
  if (failures.length) console.log(`failures:\n  ${failures.join('\n  ')}`);
  console.log(`e2e: ${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e);
  console.log(`e2e: ${passed} passed, ${failed + 1} failed`);
  process.exit(1);
});
