// The built page in Debian's Chromium against the real bridge, editor and processor running
// in AurivoxBridgeHost. This script plays the browser run time between them:
//   - each "javascript:" URL the host's browser is told to open is percent-decoded and
//     evaluated in the page, as the embedded browser would run it;
//   - what the page sends reaches the host either as a posted message (a
//     window.chrome.webview.postMessage defined before the page starts) or, without that
//     channel, as the "juce://" navigations of its hidden iframes, caught as requests.
// The native side is inspected through the host's QUERY command.
//
// Usage: node bridge_e2e.mjs --host <AurivoxBridgeHost> --page <index.html> --models <dir>
//                            [--chromium /usr/bin/chromium] [--out <dir>]
// E2E_ONLY=nav runs the navigation session alone. Each session leaves a trace of every line
// exchanged (and a screenshot) in the --out folder.

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');

function argument(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const hostPath = argument('host', resolve(repo, 'build/tests/e2e/AurivoxBridgeHost'));
const pagePath = argument('page', resolve(repo, 'build/ui/public/index.html'));
const modelsDir = argument('models', resolve(repo, 'build/test-models'));
const chromiumPath = argument('chromium', '/usr/bin/chromium');
const outDir = argument('out', resolve(repo, 'build/test-output/bridge-e2e'));

// playwright-core is the page project's tool; never let it fetch browsers of its own.
process.env.PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD = '1';
const { chromium } = createRequire(resolve(repo, 'ui/package.json'))('playwright-core');

const MODELS = ['metadata_n_values.pt', 'passthrough.pt'];
const WAIT_MS = 15000;

let passed = 0;
let failed = 0;

function check(name, ok, detail = '') {
  if (ok) {
    passed++;
    console.log(`  ok   ${name}`);
  } else {
    failed++;
    console.log(`  FAIL ${name}${detail ? `: ${detail}` : ''}`);
  }
  return ok;
}

/** Polls a condition on this side (files in the sandbox) until it holds or the time-out passes. */
async function eventually(condition, timeout = WAIT_MS) {
  const deadline = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 25));
  }
  return true;
}

const close = (a, b, tolerance = 1e-4) => typeof a === 'number' && typeof b === 'number' && Math.abs(a - b) <= tolerance;
const show = (v) => JSON.stringify(v);

class Session {
  constructor(browser, channel) {
    this.browser = browser;
    this.channel = channel; // 'post' or 'navigation'
    this.replies = new Map();
    this.waiters = new Map();
    this.deliveries = [];
    this.navigations = [];
    this.problems = [];
    this.stderr = '';
    this.evaluating = Promise.resolve();
    this.trace = [];
    this.t0 = Date.now();
    this.failedBefore = failed;
  }

  note(direction, text) {
    this.trace.push(`${String(Date.now() - this.t0).padStart(6)} ${direction} ${text.length > 400 ? `${text.slice(0, 400)}…` : text}`);
  }

  async start() {
    this.host = spawn(hostPath, ['--models-from', modelsDir, ...MODELS.flatMap((m) => ['--install', m]), '--offline'], {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.exited = new Promise((done) => this.host.on('exit', (code, signal) => done({ code, signal })));
    this.host.stderr.on('data', (chunk) => {
      this.stderr = (this.stderr + chunk).slice(-20000);
    });
    this.host.stdin.on('error', (e) => this.problems.push(`host stdin: ${e.message}`));
    createInterface({ input: this.host.stdout }).on('line', (line) => this.onHostLine(line));

    this.ready = await this.reply('ready');

    this.context = await this.browser.newContext({ viewport: { width: 690, height: 750 }, deviceScaleFactor: 1 });
    this.page = await this.context.newPage();
    this.page.on('pageerror', (e) => this.problems.push(`page error: ${e}`));
    this.page.on('console', (m) => {
      this.note('console', `${m.type()}: ${m.text()}`);
      // Chromium's own word on each cancelled juce:// navigation, not the page's.
      if (m.type() === 'error' && !m.text().startsWith("Not allowed to launch 'juce://")) this.problems.push(`console error: ${m.text()}`);
    });

    if (this.channel === 'post') {
      await this.page.exposeFunction('__aurivoxPostToHost', (json) => this.send(`POST ${json}`));
      // What WebView2 provides: the object is posted and reaches the native side as JSON.
      await this.page.addInitScript(() => {
        window.chrome = window.chrome || {};
        window.chrome.webview = { postMessage: (message) => window.__aurivoxPostToHost(JSON.stringify(message)) };
      });
    } else {
      // A navigation-only back end: every "juce://" navigation is offered to the native side,
      // which cancels it.
      await this.page.addInitScript(() => {
        window.__juceNavigations = [];
        const seen = new WeakMap();
        new MutationObserver((records) => {
          for (const r of records) {
            for (const f of r.type === 'attributes' ? [r.target] : [...r.addedNodes]) {
              if (!(f instanceof HTMLIFrameElement) || !f.src.startsWith('juce://') || seen.get(f) === f.src) continue;
              seen.set(f, f.src);
              window.__juceNavigations.push(f.src);
            }
          }
        }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['src'] });
      });
      this.page.on('request', (request) => {
        const url = request.url();
        this.note('request', url);
        if (url.startsWith('juce://')) {
          this.navigations.push(url);
          this.send(`NAV ${url}`);
        }
      });
    }

    await this.page.goto(pathToFileURL(pagePath).href);
    if (this.channel === 'navigation') {
      check('navigation session: the page has no web-message channel', await this.page.evaluate(() => !window.chrome?.webview));
    }
  }

  send(line) {
    this.note('>', line);
    if (this.host.exitCode === null && !this.host.stdin.destroyed) this.host.stdin.write(`${line}\n`);
  }

  onHostLine(line) {
    if (line.startsWith('@')) {
      if (!line.startsWith('@query')) this.note('<', line);
      const space = line.indexOf(' ');
      const name = line.slice(1, space < 0 ? undefined : space);
      const data = space < 0 ? null : JSON.parse(line.slice(space + 1));
      const waiting = this.waiters.get(name);
      if (waiting?.length) waiting.shift()(data);
      else this.replies.set(name, [...(this.replies.get(name) ?? []), data]);
      return;
    }
    if (!line.startsWith('javascript:')) return; // the editor's own page load, and nothing else

    let script;
    try {
      script = decodeURIComponent(line.slice('javascript:'.length));
    } catch (e) {
      this.problems.push(`undecodable delivery: ${line.slice(0, 200)}`);
      return;
    }
    const match = /^receiveMessageFromJuce\(([\s\S]*)\)$/.exec(script);
    let message = null;
    try {
      message = match ? JSON.parse(match[1]) : null;
    } catch {
      /* reported below */
    }
    if (!message || typeof message.eventType !== 'string') this.problems.push(`delivery is not a message call: ${script.slice(0, 200)}`);
    this.deliveries.push(message ?? { eventType: '<invalid>' });
    this.note('<', script);

    // One after the other, in the order the native side sent them.
    this.evaluating = this.evaluating.then(() =>
      this.page.evaluate(script).catch((e) => {
        this.problems.push(`evaluating ${script.slice(0, 80)}: ${e.message}`);
      }),
    );
  }

  reply(name, timeout = WAIT_MS) {
    const queued = this.replies.get(name);
    if (queued?.length) return Promise.resolve(queued.shift());
    return new Promise((resolveReply, reject) => {
      const timer = setTimeout(() => reject(new Error(`no @${name} from the host within ${timeout} ms`)), timeout);
      const list = this.waiters.get(name) ?? [];
      list.push((data) => {
        clearTimeout(timer);
        resolveReply(data);
      });
      this.waiters.set(name, list);
    });
  }

  async command(line, replyName) {
    this.send(line);
    return this.reply(replyName);
  }

  query() {
    return this.command('QUERY', 'query');
  }

  /** Polls the native side until `predicate` holds; returns that state, or null after the time-out. */
  async until(predicate, timeout = WAIT_MS) {
    const deadline = Date.now() + timeout;
    let state;
    for (;;) {
      state = await this.query();
      if (predicate(state)) return state;
      if (Date.now() > deadline) {
        this.lastState = state;
        return null;
      }
      await new Promise((r) => setTimeout(r, 25));
    }
  }

  async pageUntil(fn, arg, timeout = WAIT_MS) {
    try {
      await this.page.waitForFunction(fn, arg, { timeout, polling: 25 });
      return true;
    } catch {
      return false;
    }
  }

  /** Messages delivered to the page since `mark` (an index into the deliveries). */
  since(mark) {
    return this.deliveries.slice(mark);
  }

  /**
   * A click on the panel. Chromium hands a "juce://" navigation started within a user
   * gesture to its external-protocol handler, where no request is reported; the
   * navigation session therefore clicks with untrusted events, so every message the page
   * sends is a real navigation that the browser reports.
   */
  async click(selector) {
    if (this.channel === 'post') return this.page.click(selector, { timeout: WAIT_MS });
    const target = this.page.locator(selector);
    await target.waitFor({ state: 'visible', timeout: WAIT_MS });
    return target.dispatchEvent('click');
  }

  /** A key on a control; untrusted in the navigation session for the reason given at click(). */
  async press(id, key, times = 1) {
    const selector = `[data-param="${id}"]`;
    if (this.channel === 'post') {
      await this.page.focus(selector);
      for (let i = 0; i < times; i++) await this.page.keyboard.press(key);
      return;
    }
    await this.page.focus(selector);
    for (let i = 0; i < times; i++) {
      await this.page.locator(selector).dispatchEvent('keydown', { key, code: key, bubbles: true, cancelable: true });
    }
  }

  /** Navigation session: the browser reported exactly the juce:// navigations the page started. */
  async navigationsMatchPage() {
    const pageSide = async () => (await this.page.evaluate(() => window.__juceNavigations)).slice().sort();
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      const started = await pageSide();
      const seen = this.navigations.slice().sort();
      if (show(started) === show(seen) || Date.now() > deadline) return { started: started.length, seen: seen.length, equal: show(started) === show(seen) };
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  async valueNow(id) {
    return Number(await this.page.getAttribute(`[data-param="${id}"]`, 'aria-valuenow'));
  }

  async pageValues(ids) {
    const values = {};
    for (const id of ids) values[id] = await this.valueNow(id);
    return values;
  }

  presetsFolder() {
    return join(this.ready.dataFolder, 'presets');
  }

  presetFiles() {
    return existsSync(this.presetsFolder()) ? readdirSync(this.presetsFolder()).sort() : [];
  }

  async stop(name) {
    await this.evaluating;
    if (this.page) await this.page.screenshot({ path: join(outDir, `${name}.png`) }).catch(() => undefined);
    writeFileSync(join(outDir, `${name}-trace.log`), `${this.trace.join('\n')}\n`);
    if (this.context) await this.context.close();
    this.send('QUIT');
    this.host.stdin.end();
    const timeout = new Promise((r) => setTimeout(() => r(null), 15000));
    const exit = await Promise.race([this.exited, timeout]);
    if (!exit) this.host.kill('SIGKILL');
    check(`${name}: host shuts down cleanly`, exit && exit.code === 0, show(exit));
    check(`${name}: the host removed its sandbox`, !existsSync(this.ready.home), this.ready.home);
    check(`${name}: no script errors, every delivery evaluated`, this.problems.length === 0, this.problems.slice(0, 5).join(' | '));
    if (failed > this.failedBefore && this.stderr.trim()) console.log(`--- host stderr (tail) ---\n${this.stderr.slice(-3000)}\n---`);
  }
}

const GAINS = ['wet_gain', 'dry_gain', 'input_gain', 'output_gain'];
const ALL = ['p1', 'p2', 'p3', 'p4', ...GAINS];

async function openModelBrowser(s) {
  await s.click('.selector >> nth=0');
  await s.page.waitForSelector('.sheet .list__item[data-file]', { timeout: WAIT_MS });
  return s.page.$$eval('.sheet .list__item[data-file]', (els) => els.map((e) => e.dataset.file));
}

async function closeSheet(s) {
  if (await s.page.isVisible('.sheet')) await s.click('.sheet button[aria-label="Close"]');
  await s.page.waitForSelector('.overlay[hidden]', { state: 'attached', timeout: WAIT_MS });
}

/** Watches the loading cover in the page; the panel renders synchronously on each event. */
async function watchLoadingCover(s) {
  await s.page.evaluate(() => {
    const cover = document.querySelector('.loading-cover');
    window.__coverShown = false;
    new MutationObserver(() => {
      if (!cover.hidden) window.__coverShown = true;
    }).observe(cover, { attributes: true, attributeFilter: ['hidden'] });
  });
}

function loadingEvents(messages) {
  return messages
    .filter((m) => m.eventType === 'is_model_loading' || m.eventType === 'model_metadata')
    .map((m) => (m.eventType === 'is_model_loading' ? `loading:${m.data}` : 'metadata'));
}

async function chooseModel(s, file) {
  const mark = s.deliveries.length;
  await watchLoadingCover(s);
  await s.click(`.sheet .list__item[data-file="${file}"]`);
  const state = await s.until(
    (q) =>
      q.hidden.model_path === file &&
      q.engine.loaded &&
      q.engine.updateJobs === 0 &&
      q.hidden.is_model_loading === false &&
      JSON.parse(q.hidden.model_metadata || '{}').name === file.replace(/\.pt$/, ''),
  );
  const settled = await s.pageUntil(
    (name) => document.querySelector('.loading-cover').hidden && document.querySelector('.model-head__name')?.textContent === name,
    file.replace(/\.pt$/, ''),
  );
  await s.evaluating;
  return { state, settled, messages: s.since(mark), coverShown: await s.page.evaluate(() => window.__coverShown) };
}

// ------------------------------------------------------------------------------------------

async function messageChannelSession(browser) {
  console.log('posted messages (web-message channel)');
  const s = new Session(browser, 'post');
  await s.start();
  try {
    // ---------------------------------------------------------------- handshake
    // Host automation before the page is ready: the page can only show these through the mirror.
    await s.command('SETPARAM p3 0.8', 'setparam');
    await s.command('SETPARAM output_gain -6.5', 'setparam');
    const connected = await s.pageUntil(() => document.querySelector('.status-chip')?.dataset.state !== 'waiting');
    check('page connects (status no longer waiting)', connected);
    let q = await s.until((st) => st.pageReady);
    check('native side saw init and marked the page ready', q && q.received['Plugin::init'] >= 1, show(q?.received));
    await s.pageUntil(() => document.querySelector('[data-param="p3"]')?.getAttribute('aria-valuenow') === '0.8');
    await s.evaluating;
    const metadata = s.deliveries.find((m) => m.eventType === 'Plugin::parameterMetadata');
    const floats = (metadata?.data ?? []).filter((e) => e.type === 'float').map((e) => e.id);
    check(
      'parameterMetadata describes the eight parameters and the hidden ids',
      Array.isArray(metadata?.data) && metadata.data.length === 17 && ALL.every((id) => floats.includes(id)),
      show(metadata?.data?.map((e) => e.id)),
    );
    const firstTree = s.deliveries.find((m) => m.eventType === 'valueTreeStateChange');
    check(
      'mirrored state arrives as change blobs of the PARAMETERS tree',
      firstTree?.data?.treeId === 'PARAMETERS' && firstTree.data.changes.length >= 1,
      show(firstTree?.data?.treeId),
    );
    check(
      'metadata comes before the first mirrored state',
      s.deliveries.findIndex((m) => m.eventType === 'Plugin::parameterMetadata') < s.deliveries.indexOf(firstTree),
    );
    q = await s.query();
    const shown = await s.pageValues(ALL);
    check(
      'every control shows the processor\'s value (incl. automation made before init)',
      ALL.every((id) => close(shown[id], q.params[id], 1e-3)) && shown.p3 === 0.8 && shown.output_gain === -6.5,
      `page ${show(shown)} processor ${show(q.params)}`,
    );
    check('plug-in version from the mirrored tree shown', (await s.page.textContent('.statusbar__version'))?.includes('1.6.1'));

    // ---------------------------------------------------------------- host to page after init
    await s.command('SETPARAM p4 0.25', 'setparam');
    check(
      'host automation after init moves the control',
      await s.pageUntil(() => document.querySelector('[data-param="p4"]').getAttribute('aria-valuenow') === '0.25'),
    );

    // ---------------------------------------------------------------- page to processor
    await s.page.focus('[data-param="p1"]');
    for (let i = 0; i < 3; i++) await s.page.keyboard.press('ArrowUp');
    const p1 = await s.valueNow('p1');
    check('ArrowUp x3 on the p1 slider shows 0.53', close(p1, 0.53, 1e-9), String(p1));
    q = await s.until((st) => close(st.params.p1, 0.53));
    check('processor parameter p1 follows the keyboard', q !== null, show(s.lastState?.params));
    await s.page.focus('[data-param="output_gain"]');
    await s.page.keyboard.press('ArrowDown');
    q = await s.until((st) => close(st.params.output_gain, -7));
    check('processor output gain follows the keyboard (-6.5 dB -> -7 dB)', q !== null, show(s.lastState?.params));
    check('the control is not pulled back by the echo', (await s.valueNow('output_gain')) === -7);
    check('page used setParameter', (q?.received['Plugin::setParameter'] ?? 0) >= 2, show(q?.received));

    // ---------------------------------------------------------------- model browser
    const listed = await openModelBrowser(s);
    check('model browser lists the models folder', show(listed) === show(MODELS), show(listed));
    let load = await chooseModel(s, 'metadata_n_values.pt');
    check('choosing a model loads it in the engine', load.state !== null, show(s.lastState?.hidden));
    check(
      'loading events reach the page in order (true, metadata, false)',
      show(loadingEvents(load.messages)) === show(['loading:true', 'metadata', 'loading:false']),
      show(loadingEvents(load.messages)),
    );
    check('loading state was shown while the model loaded', load.coverShown === true);
    check('page shows the loaded model, loading state gone', load.settled);
    const descriptions = await s.page.$$eval('.model-section .control__desc', (els) => els.map((e) => e.textContent));
    check(
      'model metadata names and describes p1..p4',
      show(descriptions) === show(['Test control 1', 'Test control 2', 'Test control 3', 'Test control 4']),
      show(descriptions),
    );
    check(
      'discrete controls from the metadata (5 and 4 steps)',
      (await s.page.getAttribute('[data-param="p1"]', 'aria-valuemax')) === '4' &&
        (await s.page.getAttribute('[data-param="p4"]', 'aria-valuemax')) === '3',
    );
    await s.pageUntil(
      (want) => want.every(([id, v]) => Math.abs(Number(document.querySelector(`[data-param="${id}"]`).getAttribute('aria-valuenow')) - v) < 1e-3),
      GAINS.map((id) => [id, load.state?.params[id]]),
    );
    const gains = await s.pageValues(GAINS);
    check(
      'model defaults applied natively and shown (wet 0.8, dry 0.2, output -15 dB)',
      close(load.state?.params.wet_gain, 0.8) &&
        close(load.state?.params.dry_gain, 0.2) &&
        close(load.state?.params.output_gain, -15, 1e-3) &&
        GAINS.every((id) => close(gains[id], load.state.params[id], 1e-3)),
      `page ${show(gains)} processor ${show(load.state?.params)}`,
    );

    // Audio goes through the loaded model, and the page's wet control reaches the audio path.
    await openModelBrowser(s);
    load = await chooseModel(s, 'passthrough.pt');
    check('a second model replaces the first', load.state !== null && load.state.engine.loads >= 2, show(s.lastState?.engine));
    let audio = await s.command('PROCESS 80', 'processed');
    check('the pass-through model passes the tone (wet 1, dry 0)', audio.rms > 0.2, show(audio));
    await s.page.focus('[data-param="wet_gain"]');
    await s.page.keyboard.press('Home');
    q = await s.until((st) => close(st.params.wet_gain, 0));
    check('Home on the wet control sets wet_gain to 0', q !== null, show(s.lastState?.params));
    audio = await s.command('PROCESS 80', 'processed');
    check('with wet 0 and dry 0 the output is silent', audio.rms < 1e-3, show(audio));

    // ---------------------------------------------------------------- presets
    // A preset written elsewhere, to be listed, loaded and deleted.
    mkdirSync(s.presetsFolder(), { recursive: true });
    const outside = {
      format: 'aurivox-preset',
      version: 1,
      name: 'Outside',
      model_path: 'metadata_n_values.pt',
      parameters: { p1: 0.75, p2: 0.25, p3: 0.5, p4: 1, wet_gain: 0.6, dry_gain: 0.1, input_gain: -3, output_gain: 2.5 },
    };
    writeFileSync(join(s.presetsFolder(), 'Outside.json'), JSON.stringify(outside));

    // The controls and the processor agree once the load has settled; PageUp moves p2 from there.
    // The processor holds a model's defaults at once, while the mirrored tree takes them on the
    // value-tree state's next flush: the page follows within a moment, not in the same instant.
    q = await s.query();
    await s.pageUntil((want) => Math.abs(Number(document.querySelector('[data-param="p2"]').getAttribute('aria-valuenow')) - want) < 1e-3, q.params.p2);
    const beforeP2 = await s.valueNow('p2');
    check('p2 control shows the processor\'s value after the loads', close(beforeP2, q.params.p2, 1e-3), `page ${beforeP2} processor ${q.params.p2}`);
    await s.press('p2', 'PageUp');
    const p2 = await s.valueNow('p2');
    q = await s.until((st) => close(st.params.p2, p2) && p2 !== beforeP2);
    check('PageUp on p2 reaches the processor', q !== null, `page ${beforeP2} -> ${p2}, processor ${show(s.lastState?.params)}`);
    await s.click('.selector >> nth=1');
    await s.page.waitForSelector('.sheet .text-input', { timeout: WAIT_MS });
    await s.page.fill('.sheet .text-input', 'E2E Lead + 100% "wet" é');
    await s.click('.sheet button[type="submit"]');
    const savedName = 'E2E Lead + 100% wet é';
    q = await s.until((st) => st.hidden.preset_id === savedName);
    check('saving records the preset name natively', q !== null, show(s.lastState?.hidden?.preset_id));
    const savedFile = join(s.presetsFolder(), `${savedName}.json`);
    check('saved preset file appears in the presets folder', existsSync(savedFile), show(s.presetFiles()));
    let saved = null;
    try {
      saved = JSON.parse(readFileSync(savedFile, 'utf8'));
    } catch {
      /* reported below */
    }
    check(
      'saved preset holds the model and the processor\'s values',
      saved?.format === 'aurivox-preset' &&
        saved.name === savedName &&
        saved.model_path === 'passthrough.pt' &&
        close(saved.parameters?.p2, p2) &&
        close(saved.parameters?.wet_gain, 0) &&
        close(saved.parameters?.p1, q?.params.p1, 1e-3),
      show(saved),
    );
    await s.page.waitForSelector('.overlay[hidden]', { state: 'attached', timeout: WAIT_MS });

    await s.click('.selector >> nth=1');
    await s.page.waitForSelector('.sheet [data-role="load"][data-file="Outside.json"]', { timeout: WAIT_MS });
    const presetList = await s.page.$$eval('.sheet [data-role="load"]', (els) => els.map((e) => e.dataset.file).sort());
    check('preset list shows both files', show(presetList) === show(['E2E Lead + 100% wet é.json', 'Outside.json'].sort()), show(presetList));

    await watchLoadingCover(s);
    await s.click('.sheet [data-role="load"][data-file="Outside.json"]');
    q = await s.until(
      (st) =>
        st.hidden.model_path === 'metadata_n_values.pt' &&
        st.engine.updateJobs === 0 &&
        !st.hidden.is_model_loading &&
        st.hidden.preset_id === 'Outside' &&
        close(st.params.wet_gain, 0.6) &&
        close(st.params.p1, 0.75) &&
        close(st.params.input_gain, -3, 1e-3) &&
        close(st.params.output_gain, 2.5, 1e-3),
    );
    check('loading a preset loads its model, then its values win over the model defaults', q !== null, show(s.lastState));
    await closeSheet(s);
    await s.pageUntil(() => Number(document.querySelector('[data-param="wet_gain"]').getAttribute('aria-valuenow')) === 0.6);
    check('page shows the preset\'s values', (await s.valueNow('wet_gain')) === 0.6 && (await s.valueNow('input_gain')) === -3);

    await s.click('.selector >> nth=1');
    await s.page.waitForSelector(`.sheet [data-role="load"][data-file="${savedName}.json"]`, { timeout: WAIT_MS });
    await s.click(`.sheet [data-role="load"][data-file="${savedName}.json"]`);
    q = await s.until(
      (st) =>
        st.hidden.model_path === 'passthrough.pt' &&
        st.engine.updateJobs === 0 &&
        !st.hidden.is_model_loading &&
        st.hidden.preset_id === savedName &&
        close(st.params.wet_gain, 0) &&
        close(st.params.p2, p2),
    );
    check('the page\'s own preset loads back (model and values)', q !== null, show(s.lastState));
    await s.page.waitForSelector('.overlay[hidden]', { state: 'attached', timeout: WAIT_MS });

    await s.click('.selector >> nth=1');

    await s.click('.sheet [data-role="delete"][data-file="Outside.json"]');
    await s.click('.sheet [data-role="confirm"][data-file="Outside.json"]');
    const gone = await eventually(() => show(s.presetFiles()) === show([`${savedName}.json`]));
    check('deleted preset file is gone, the other stays', gone, show(s.presetFiles()));
    check('deleted preset leaves the list', await s.pageUntil(() => !document.querySelector('.sheet [data-file="Outside.json"]')));
    await closeSheet(s);

    // ---------------------------------------------------------------- state restore
    const snapshotState = await s.query();
    await s.command('SNAPSHOT', 'snapshot');
    await s.page.focus('[data-param="p1"]');
    await s.page.keyboard.press('End');
    await s.command('SETPARAM output_gain 4', 'setparam');
    q = await s.until((st) => close(st.params.p1, 1) && close(st.params.output_gain, 4, 1e-3));
    check('changes after the snapshot reach the processor', q !== null, show(s.lastState?.params));
    await s.pageUntil(() => document.querySelector('[data-param="output_gain"]').getAttribute('aria-valuenow') === '4');

    const initsBefore = q?.received['Plugin::init'] ?? 0;
    const mark = s.deliveries.length;
    await s.command('RESTORE', 'restored');
    q = await s.until(
      (st) => st.pageReady && st.received['Plugin::init'] > initsBefore && close(st.params.p1, snapshotState.params.p1),
    );
    check('after a restore the page calls init again', q !== null, show(s.lastState?.received));
    const restoredOnPage = await s.pageUntil(
      (want) => want.every(([id, v]) => Math.abs(Number(document.querySelector(`[data-param="${id}"]`).getAttribute('aria-valuenow')) - v) < 1e-3),
      [['p1', snapshotState.params.p1], ['output_gain', snapshotState.params.output_gain]],
    );
    await s.evaluating;
    const after = s.since(mark).map((m) => m.eventType);
    const reinit = after.indexOf('reinitialise');
    check('the editor tells the page to re-initialise', reinit >= 0, show(after));
    check(
      'fresh metadata and state follow the re-initialisation',
      reinit >= 0 &&
        after.indexOf('Plugin::parameterMetadata', reinit) > reinit &&
        after.indexOf('valueTreeStateChange', after.indexOf('Plugin::parameterMetadata', reinit)) > reinit,
      show(after),
    );
    check('nothing but the notice reaches the page before init', after.slice(0, reinit).every((t) => t !== 'valueTreeStateChange'), show(after));
    check('page shows the restored values', restoredOnPage, show(await s.pageValues(['p1', 'output_gain'])));

    // The rebuilt bridge serves the page's calls, once the model load the restore started is over
    // (while a model loads, the page shows its loading state over the controls).
    await s.pageUntil(() => document.querySelector('.loading-cover').hidden);
    const beforeRestoreEdit = await s.valueNow('p2');
    await s.press('p2', 'ArrowDown');
    const p2After = await s.valueNow('p2');
    q = await s.until((st) => close(st.params.p2, p2After) && p2After !== beforeRestoreEdit);
    check('controls still reach the processor after the restore', q !== null, `page ${beforeRestoreEdit} -> ${p2After}, processor ${show(s.lastState?.params)}`);
  } finally {
    await s.stop('posted');
  }
}

async function navigationSession(browser) {
  console.log('juce:// navigations (no message channel)');
  const s = new Session(browser, 'navigation');
  await s.start();
  try {
    const connected = await s.pageUntil(() => document.querySelector('.status-chip')?.dataset.state !== 'waiting');
    check('page connects through juce:// navigations', connected && s.navigations.length > 0, `${s.navigations.length} navigations`);
    let q = await s.until((st) => st.pageReady);
    check('init arrived as a navigation', q !== null && q.received['Plugin::init'] >= 1, show(s.lastState?.received));

    const listed = await openModelBrowser(s);
    check('model browser lists the models folder', show(listed) === show(MODELS), show(listed));
    const load = await chooseModel(s, 'passthrough.pt');
    check('choosing a model loads it', load.state !== null && load.settled, show(s.lastState?.hidden));
    check(
      'loading events reach the page in order',
      show(loadingEvents(load.messages)) === show(['loading:true', 'metadata', 'loading:false']),
      show(loadingEvents(load.messages)),
    );

    // After the model load, which applies the model's gain defaults.
    await closeSheet(s);
    await s.press('input_gain', 'ArrowUp');
    q = await s.until((st) => close(st.params.input_gain, 0.5, 1e-3));
    check('keyboard on input gain reaches the processor', q !== null, show(s.lastState?.params));

    // "+", "%" and non-ASCII in a name and in the file's base64 must survive the URL.
    const name = 'Nav + 100% ünïcode';
    await s.click('.selector >> nth=1');
    await s.page.waitForSelector('.sheet .text-input', { timeout: WAIT_MS });
    await s.page.fill('.sheet .text-input', name);
    await s.click('.sheet button[type="submit"]');
    q = await s.until((st) => st.hidden.preset_id === name);
    check('preset name arrives byte-exact', q !== null, show(s.lastState?.hidden?.preset_id));
    let saved = null;
    try {
      saved = JSON.parse(readFileSync(join(s.presetsFolder(), `${name}.json`), 'utf8'));
    } catch {
      /* reported below */
    }
    check(
      'preset saved through a navigation',
      saved?.name === name && saved.model_path === 'passthrough.pt' && close(saved.parameters?.input_gain, 0.5),
      show(saved) + ' ' + show(s.presetFiles()),
    );
    await s.page.waitForSelector('.overlay[hidden]', { state: 'attached', timeout: WAIT_MS });
    await s.click('.selector >> nth=1');
    await s.page.waitForSelector(`.sheet [data-role="delete"][data-file="${name}.json"]`, { timeout: WAIT_MS });
    await s.click(`.sheet [data-role="delete"][data-file="${name}.json"]`);
    await s.click(`.sheet [data-role="confirm"][data-file="${name}.json"]`);
    const fileGone = await eventually(() => s.presetFiles().length === 0);
    check('preset deleted through a navigation', fileGone, show(s.presetFiles()));
    check('deleted preset leaves the list', await s.pageUntil((file) => !document.querySelector(`.sheet [data-file="${file}"]`), `${name}.json`));
    await closeSheet(s);
    const navs = await s.navigationsMatchPage();
    check('every juce:// navigation the page started reached the native side', navs.equal && navs.seen >= 8, show(navs));
  } finally {
    await s.stop('navigation');
  }
}

async function main() {
  for (const [what, path] of [['host', hostPath], ['page', pagePath], ['Chromium', chromiumPath], ['test models', modelsDir]]) {
    if (!existsSync(path)) {
      console.error(`${what} not found: ${path}`);
      console.log('e2e-bridge: 0 passed, 1 failed');
      process.exit(1);
    }
  }
  mkdirSync(outDir, { recursive: true });
  const started = Date.now();

  // playwright gives the browser a fresh, throw-away --user-data-dir of its own.
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    for (const session of process.env.E2E_ONLY === 'nav' ? [navigationSession] : [messageChannelSession, navigationSession]) {
      try {
        await session(browser);
      } catch (e) {
        check(`${session.name} ran to the end`, false, e.stack ?? String(e));
      }
    }
  } finally {
    await browser.close();
  }

  console.log(`(${((Date.now() - started) / 1000).toFixed(1)} s)`);
  console.log(`e2e-bridge: ${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && passed > 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e);
  console.log(`e2e-bridge: ${passed} passed, ${failed + 1} failed`);
  process.exit(1);
});
