// An in-memory stand-in for the plug-in's native side, for working on the page in a plain
// browser and for end-to-end tests. It keeps its own parameter tree and reports every
// change as the same change blobs, batches and events the plug-in sends.

import { base64ToBytes, bytesToBase64, utf8Encode } from '../bridge/binaryStream';
import { encodeChange, toBase64Blob } from '../bridge/treeChanges';
import type { BridgeMessage } from '../bridge/transport';
import { EncodableNode, EncodableValue, VarDouble } from '../bridge/valueTree';
import { listingText } from '../model/libraryFixture';

interface MutableNode extends EncodableNode {
  type: string;
  properties: Record<string, EncodableValue>;
  children: MutableNode[];
}

interface FloatParam {
  id: string;
  min: number;
  max: number;
  step: number;
  def: number;
}

// Sorted by id, as the plug-in's parameter table creates its children.
const PARAMS: FloatParam[] = [
  { id: 'dry_gain', min: 0, max: 1, step: 0.01, def: 0.5 },
  { id: 'input_gain', min: -30, max: 30, step: 0.01, def: 0 },
  { id: 'output_gain', min: -30, max: 30, step: 0.01, def: 0 },
  { id: 'p1', min: 0, max: 1, step: 0.01, def: 0.5 },
  { id: 'p2', min: 0, max: 1, step: 0.01, def: 0.5 },
  { id: 'p3', min: 0, max: 1, step: 0.01, def: 0.5 },
  { id: 'p4', min: 0, max: 1, step: 0.01, def: 0.5 },
  { id: 'wet_gain', min: 0, max: 1, step: 0.01, def: 1 },
];

export const DEMO_MODELS: Record<string, string> = {
  'tube_drive.pt': JSON.stringify({
    name: 'Tube Drive',
    description: 'A warm triode preamp captured at three bias points.',
    author: 'Aurivox Labs',
    version: '1.2.0',
    aurivox_parameters: {
      p1: { name: 'Drive', description: 'Input level into the tube stage.', default_value: 0.4 },
      p2: { name: 'Tone', description: 'Tilts the response from dark to bright.', default_value: 0.55 },
      p3: {
        name: 'Mode',
        description: 'Bias point of the captured stage.',
        default_value: 1,
        n_values: 3,
        labels: ['Soft', 'Medium', 'Hard'],
      },
      p4: { name: 'Presence', description: 'Upper-mid emphasis after the stage.', default_value: 0.3 },
    },
    wet_default_value: 1.0,
    dry_default_value: 0.0,
    input_gain_default_value: 0.5,
    output_gain_default_value: 0.45,
  }),
  'spring_reverb.ts': JSON.stringify({
    name: 'Spring Reverb',
    description: 'Three-spring tank with a driven input transformer.',
    author: 'Aurivox Labs',
    version: '0.9.1',
    aurivox_parameters: {
      p1: { name: 'Decay', description: 'Length of the tail.', default_value: 0.6 },
      p2: { name: 'Tension', description: 'Spring tension: lower is boingier.', default_value: 0.5 },
      p3: { name: 'Damping', description: 'High-frequency loss in the tank.', default_value: 0.35 },
      p4: { name: 'Springs', description: 'How many springs are engaged.', default_value: 2, n_values: 3 },
    },
    wet_default_value: 0.35,
    dry_default_value: 1.0,
    input_gain_default_value: 0.5,
    output_gain_default_value: 0.5,
  }),
  'bitcrush.torchscript': 'not json at all',
  // Captures, described as the native engine describes them; this session runs at 44.1 kHz.
  'plexi_crunch.nam': JSON.stringify({
    name: 'Plexi Crunch',
    author: 'J. Doe',
    aurivox_backend: 'native',
    aurivox_model_controls: 0,
    wet_default_value: 1.0,
    dry_default_value: 0.0,
    nam: {
      version: '0.5.4',
      architecture: 'WaveNet',
      gear_make: 'Marshall',
      gear_model: '1959',
      gear_type: 'amp',
      tone_type: 'crunch',
      date: '2024-03-05 14:02',
      loudness: -12.3,
      input_level_dbu: 12.0,
      output_level_dbu: 4.1,
      sample_rate: 48000,
      sample_rate_stated: true,
    },
    // Made for 48 kHz, in a 44.1 kHz session: the plug-in plays it converted to its own rate.
    sample_rate: 48000,
    aurivox_session_sample_rate: 44100,
    aurivox_resampled: true,
    aurivox_loudness_gain_db: -5.7,
  }),
  // A file that says little: no gear, no loudness, no rate (48 kHz taken).
  'bare_lstm.nam': JSON.stringify({
    name: 'bare_lstm',
    aurivox_backend: 'native',
    aurivox_model_controls: 0,
    wet_default_value: 1.0,
    dry_default_value: 0.0,
    nam: { version: '0.5.2', architecture: 'LSTM', sample_rate: 48000, sample_rate_stated: false },
    aurivox_session_sample_rate: 48000,
  }),
};

/** Captures kept in sub-folders, as a player sorts them; described like plexi_crunch.nam. */
function folderCapture(name: string, make: string, model: string, tone: string, loudness: number, rate: number): string {
  return JSON.stringify({
    name,
    author: 'Aurivox Labs',
    aurivox_backend: 'native',
    aurivox_model_controls: 0,
    wet_default_value: 1.0,
    dry_default_value: 0.0,
    nam: {
      version: '0.5.4',
      architecture: 'WaveNet',
      gear_make: make,
      gear_model: model,
      gear_type: 'amp',
      tone_type: tone,
      loudness,
      sample_rate: rate,
      sample_rate_stated: true,
    },
    sample_rate: rate,
    aurivox_session_sample_rate: 44100,
    aurivox_resampled: rate !== 44100,
  });
}

export const FOLDER_MODELS: Record<string, string> = {
  'Amps/Fender/Twin clean.nam': folderCapture('Twin Clean', 'Fender', 'Twin Reverb', 'clean', -20.5, 48000),
  'Amps/Marshall/JCM800 crunch.nam': folderCapture('JCM800 Crunch', 'Marshall', 'JCM800', 'crunch', -11.2, 48000),
  'Amps/Marshall/JCM800 lead.nam': folderCapture('JCM800 Lead', 'Marshall', 'JCM800', 'hi_gain', -9.8, 44100),
  'Pedals/Klon drive.nam': folderCapture('Klon Drive', 'Klon', 'Centaur', 'overdrive', -14.0, 48000),
};

const MODEL_FILE = /\.(pt|ts|torchscript|nam)$/i;

export interface MockOptions {
  /** Delivers a native-to-page message (the page's receiveMessageFromJuce). */
  deliver: (message: BridgeMessage) => void;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  /** Simulated model load time. */
  loadMs?: number;
  /** Names of native functions that never answer (to exercise time-outs). */
  silentFunctions?: string[];
  /** Replies forced per function name (e.g. "failed"). */
  forcedReplies?: Record<string, string>;
  /** How often the engine reports its status; 0 for never. */
  statusMs?: number;
}

export class MockNative {
  root: MutableNode;
  readonly files = new Map<string, Map<string, Uint8Array>>();
  readonly received: BridgeMessage[] = [];
  pageReady = false;
  private pending: string[] = [];
  private timer: unknown = null;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;
  private readonly loadMs: number;
  silentFunctions: Set<string>;
  forcedReplies: Record<string, string>;
  /** A generated listing standing in for the models folder (see useGeneratedLibrary). */
  private generated: { text: string; metadata: Map<string, string> } | null = null;
  private statusTimer: unknown = null;
  /** Models the engine refuses to play, with the reason it gives. */
  readonly failingModels = new Map<string, string>();
  /** Blocks the engine ran late since the last reset, as the status reports it. */
  lateBlocks = 0;

  constructor(private readonly options: MockOptions) {
    this.setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = options.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
    this.loadMs = options.loadMs ?? 900;
    this.silentFunctions = new Set(options.silentFunctions ?? []);
    this.forcedReplies = { ...(options.forcedReplies ?? {}) };
    this.root = MockNative.freshTree();
    const models = new Map<string, Uint8Array>();
    for (const name of Object.keys(DEMO_MODELS)) models.set(name, utf8Encode(`model ${name}`));
    for (const name of Object.keys(FOLDER_MODELS)) models.set(name, utf8Encode(`model ${name}`));
    models.set('README.txt', utf8Encode('Put models here: TorchScript (.pt, .ts, .torchscript) and captures (.nam).'));
    this.files.set('models', models);
    this.files.set('presets', new Map());
    const tick = (): void => {
      this.flush();
      this.timer = this.setTimer(tick, 16);
    };
    this.timer = this.setTimer(tick, 16);
    const statusMs = options.statusMs ?? 250;
    if (statusMs > 0) {
      const report = (): void => {
        if (this.pageReady) this.emit('Plugin::engineStatus', JSON.stringify(this.engineStatus()));
        this.statusTimer = this.setTimer(report, statusMs);
      };
      this.statusTimer = this.setTimer(report, statusMs);
    }
  }

  /** Replaces the models folder's listing with a generated one of many models in folders. */
  useGeneratedLibrary(count: number, folders: number): void {
    const text = listingText(count, folders);
    const metadata = new Map<string, string>();
    const parsed = JSON.parse(text) as { models: { path: string; metadata: Record<string, unknown> }[] };
    for (const m of parsed.models) {
      const meta = m.metadata;
      metadata.set(
        m.path,
        JSON.stringify({
          name: meta.name,
          author: meta.author,
          aurivox_backend: 'native',
          aurivox_model_controls: 0,
          nam: { gear_make: meta.gear_make, gear_model: meta.gear_model, gear_type: meta.gear_type, tone_type: meta.tone_type, sample_rate: 48000 },
          sample_rate: 48000,
          aurivox_session_sample_rate: 44100,
        }),
      );
    }
    this.generated = { text, metadata };
  }

  private metadataOf(path: string): string | undefined {
    if (this.generated) return this.generated.metadata.get(path);
    if (!(this.files.get('models')?.has(path) ?? false)) return undefined;
    return DEMO_MODELS[path] ?? FOLDER_MODELS[path];
  }

  /** The listing modelLibrary answers: every model file with what its metadata says. */
  libraryListing(): string {
    if (this.generated) return this.generated.text;
    const models = [...(this.files.get('models') ?? new Map<string, Uint8Array>()).entries()]
      .filter(([path]) => MODEL_FILE.test(path))
      .map(([path, bytes]) => {
        let meta: Record<string, unknown> | null = null;
        try {
          meta = JSON.parse(DEMO_MODELS[path] ?? FOLDER_MODELS[path] ?? '') as Record<string, unknown>;
        } catch {
          /* a model whose metadata does not read is listed without it, as natively */
        }
        const nam = (meta?.nam ?? {}) as Record<string, unknown>;
        return {
          path,
          kind: path.toLowerCase().endsWith('.nam') ? 'nam' : 'pt',
          size: bytes.length,
          modified: 1_733_000_000_000 + path.length * 86_400_000,
          metadata: meta
            ? {
                name: meta.name,
                author: meta.author ?? '',
                gear_make: nam.gear_make ?? '',
                gear_model: nam.gear_model ?? '',
                gear_type: nam.gear_type ?? '',
                tone_type: nam.tone_type ?? '',
                controls: Object.values((meta.aurivox_parameters ?? {}) as Record<string, { name?: string }>).map((p) => p.name ?? ''),
                sample_rate: typeof meta.sample_rate === 'number' ? meta.sample_rate : 0,
                backend: meta.aurivox_backend === 'native' ? 'native' : 'libtorch',
                ...(typeof nam.loudness === 'number' ? { loudness: nam.loudness } : {}),
              }
            : null,
        };
      });
    return JSON.stringify({ version: 1, truncated: false, models });
  }

  /** What the engine would report now, from the model that plays. */
  engineStatus(): Record<string, unknown> {
    let meta: Record<string, unknown> = {};
    try {
      meta = JSON.parse(String(this.valueOf('model_metadata') ?? '')) as Record<string, unknown>;
    } catch {
      /* no model, or one without metadata */
    }
    const path = String(this.valueOf('model_path') ?? '');
    const session = typeof meta.aurivox_session_sample_rate === 'number' ? meta.aurivox_session_sample_rate : 44100;
    const own = typeof meta.sample_rate === 'number' ? meta.sample_rate : 0;
    const latency = own && own !== session ? 120 : 0;
    return {
      backend: !path ? '' : meta.aurivox_backend === 'native' || path.endsWith('.nam') ? 'native' : 'libtorch',
      model_sample_rate: own,
      session_sample_rate: session,
      block_size: 128,
      model_cost: path ? 0.12 : -1,
      latency_samples: latency,
      latency_ms: (latency / session) * 1000,
      late_blocks: this.lateBlocks,
    };
  }

  static freshTree(): MutableNode {
    const children: MutableNode[] = PARAMS.map((p) => ({
      type: 'PARAM',
      properties: { id: p.id, value: new VarDouble(p.def) },
      children: [],
    }));
    const hidden: [string, string, EncodableValue][] = [
      ['plugin_version', 'PARAMP', '1.6.1'],
      ['sdk_version', 'PARAMP', '0.2.3'],
      ['instance_id', 'PARAMX', 1234567],
      ['model_id', 'PARAMX', 0],
      ['preset_id', 'PARAMX', 0],
      ['model_path', 'PARAMX', ''],
      ['is_model_loading', 'PARAMP', false],
      ['model_metadata', 'PARAMP', ''],
      ['normalise_loudness', 'PARAMX', '1'],
    ];
    for (const [id, type, value] of hidden) children.push({ type, properties: { id, value }, children: [] });
    return { type: 'AurivoxValueTree', properties: {}, children };
  }

  dispose(): void {
    this.clearTimer(this.timer);
    this.clearTimer(this.statusTimer);
  }

  // ---------------------------------------------------------------- tree

  private queue(bytes: Uint8Array): void {
    this.pending.push(toBase64Blob(bytes));
  }

  /** The mirror's 16 ms tick: one event with everything since the last one. */
  flush(): void {
    if (!this.pageReady || this.pending.length === 0) return;
    const changes = this.pending;
    this.pending = [];
    this.emit('valueTreeStateChange', { treeId: 'PARAMETERS', changes });
  }

  private indexOfId(id: string): number {
    return this.root.children.findIndex((c) => c.properties.id === id);
  }

  valueOf(id: string): EncodableValue | undefined {
    const v = this.root.children[this.indexOfId(id)]?.properties.value;
    return v instanceof VarDouble ? v.value : v;
  }

  private setValue(id: string, value: EncodableValue): void {
    const index = this.indexOfId(id);
    if (index < 0) return;
    const child = this.root.children[index]!;
    const old = child.properties.value;
    const same =
      old instanceof VarDouble && value instanceof VarDouble ? old.value === value.value : Object.is(old, value);
    if (same) return;
    child.properties.value = value;
    this.queue(encodeChange.propertyChanged([index], 'value', value));
  }

  /** As the host moving a parameter (automation): value in the parameter's own units. */
  automate(id: string, value: number): void {
    const p = PARAMS.find((x) => x.id === id);
    if (!p) return;
    let v = Math.min(p.max, Math.max(p.min, value));
    v = Math.round((v - p.min) / p.step) * p.step + p.min;
    // The plug-in's parameters are floats: the tree carries them widened to double
    // (0.7 arrives as 0.699999988...), and the page has to cope with that.
    this.setValue(id, new VarDouble(Math.fround(Number(v.toFixed(6)))));
  }

  private setHiddenAndMoveToEnd(id: string, value: string): boolean {
    const index = this.indexOfId(id);
    if (index < 0) return false;
    this.setValue(id, value);
    const [child] = this.root.children.splice(index, 1);
    this.queue(encodeChange.childRemoved([], index));
    this.root.children.push(child!);
    this.queue(encodeChange.childAdded([], this.root.children.length - 1, child!));
    return true;
  }

  /** As the plug-in changing a hidden value by itself (a host restoring a setting, another view). */
  setHidden(id: string, value: EncodableValue): void {
    this.setValue(id, value);
  }

  /** As a host state restore: the tree is replaced and the page hears nothing until init. */
  restoreState(modelPath = ''): void {
    this.root = MockNative.freshTree();
    this.root.children[this.indexOfId('model_path')]!.properties.value = modelPath;
    this.pageReady = false;
    this.pending = [];
  }

  // ---------------------------------------------------------------- messages

  private emit(eventType: string, data: unknown): void {
    // Round-trip through JSON as the real bridge does (numbers, strings, no prototypes).
    this.options.deliver(JSON.parse(JSON.stringify({ eventType, data })) as BridgeMessage);
  }

  private reply(uid: unknown, text: string): void {
    this.emit(`Plugin::${String(uid ?? '')}`, text);
  }

  handle(message: unknown): void {
    if (typeof message !== 'object' || message === null) return;
    const m = message as { eventType?: unknown; data?: unknown };
    if (typeof m.eventType !== 'string' || !m.eventType.startsWith('Plugin::')) return;
    this.received.push({ eventType: m.eventType, data: m.data });
    const name = m.eventType.slice('Plugin::'.length);
    const data = (typeof m.data === 'object' && m.data !== null ? m.data : {}) as Record<string, unknown>;
    const str = (k: string): string => (data[k] === undefined || data[k] === null ? '' : String(data[k]));
    if (this.silentFunctions.has(name)) return;
    const forced = this.forcedReplies[name];
    if (forced !== undefined) {
      this.reply(data.uid, forced);
      return;
    }

    switch (name) {
      case 'init':
        this.sendParameterMetadata();
        this.queue(encodeChange.fullSync(this.root));
        if (str('isReady') === '1' || data.isReady === true || data.isReady === 1) this.pageReady = true;
        break;
      case 'setParameter': {
        const value = typeof data.value === 'number' ? data.value : Number(data.value);
        if (Number.isFinite(value)) this.automate(str('id'), value);
        break;
      }
      case 'setHiddenParameter':
        this.setHiddenAndMoveToEnd(str('id'), str('value'));
        break;
      case 'model_path':
        if (this.setHiddenAndMoveToEnd('model_path', str('path'))) {
          this.reply(data.uid, 'set model_path parameter');
          this.loadModel(str('path'));
        }
        break;
      case 'fileListHandler': {
        // The plain listing names the folder's own files, not those in its sub-folders.
        const dir = this.files.get(str('directory'));
        this.reply(data.uid, dir ? [...dir.keys()].filter((k) => !k.includes('/')).join(',') : 'not a valid directory');
        break;
      }
      case 'modelLibrary':
        this.reply(data.uid, this.libraryListing());
        break;
      case 'readFileHandler': {
        const content = this.files.get(str('directory'))?.get(str('filename'));
        this.reply(data.uid, content ? bytesToBase64(content) : '');
        break;
      }
      case 'saveFileHandler': {
        const text = str('data');
        const comma = text.indexOf(',');
        let bytes: Uint8Array;
        try {
          bytes = base64ToBytes(comma >= 0 ? text.slice(comma + 1) : '');
        } catch {
          this.reply(data.uid, 'failed');
          break;
        }
        const dirName = str('directory');
        if (!this.files.has(dirName)) this.files.set(dirName, new Map());
        this.files.get(dirName)!.set(str('filename'), bytes);
        this.reply(data.uid, 'success');
        break;
      }
      case 'deleteFileHandler': {
        const ok = this.files.get(str('directory'))?.delete(str('filename')) ?? false;
        this.reply(data.uid, ok ? 'success' : 'failed');
        break;
      }
      case 'openBrowser':
        this.reply(data.uid, 'Opened system browser succesfully');
        break;
      case 'openResourcesDirectory':
      default:
        break;
    }
  }

  private sendParameterMetadata(): void {
    const out: Record<string, unknown>[] = [];
    for (const child of this.root.children) {
      const id = String(child.properties.id);
      const p = PARAMS.find((x) => x.id === id);
      out.push(
        p ? { id, type: 'float', label: '', min: p.min, max: p.max, step: Math.fround(p.step) } : { id },
      );
    }
    this.emit('Plugin::parameterMetadata', out);
  }

  /** The engine-update job: loading flag, defaults, metadata, loading flag. */
  private loadModel(file: string): void {
    this.setLoadingFlag(true);
    this.setTimer(() => {
      const failure = this.failingModels.get(file);
      const metadata = failure !== undefined ? JSON.stringify({ load_error: failure }) : this.metadataOf(file);
      if (metadata !== undefined) {
        if (failure === undefined) this.applyDefaults(metadata);
        if (this.valueOf('model_metadata') !== metadata) {
          this.setValue('model_metadata', metadata);
          if (this.pageReady) this.emit('model_metadata', metadata);
        }
      }
      this.setLoadingFlag(false);
    }, this.loadMs);
  }

  private setLoadingFlag(loading: boolean): void {
    if (this.valueOf('is_model_loading') === loading) return;
    this.setValue('is_model_loading', loading);
    if (this.pageReady) this.emit('is_model_loading', loading);
  }

  private applyDefaults(metadataText: string): void {
    let root: Record<string, unknown> = {};
    try {
      const parsed: unknown = JSON.parse(metadataText);
      if (typeof parsed === 'object' && parsed !== null) root = parsed as Record<string, unknown>;
    } catch {
      /* no defaults from unreadable metadata, as natively */
    }
    const params = (root.aurivox_parameters ?? {}) as Record<string, Record<string, unknown> | undefined>;
    for (const id of ['p1', 'p2', 'p3', 'p4']) {
      const entry = params[id] ?? {};
      let v = typeof entry.default_value === 'number' ? entry.default_value : 0;
      const n = entry.n_values;
      if (typeof n === 'number' && Number.isInteger(n) && n > 1) v = Math.min(1, Math.max(0, v / (n - 1)));
      this.automate(id, v);
    }
    const gains: [string, string, number, number][] = [
      ['dry_gain', 'dry_default_value', 0, 1],
      ['wet_gain', 'wet_default_value', 0, 1],
      ['input_gain', 'input_gain_default_value', -30, 30],
      ['output_gain', 'output_gain_default_value', -30, 30],
    ];
    for (const [id, key, min, max] of gains) {
      const v = root[key];
      if (typeof v === 'number') this.automate(id, min + v * (max - min));
    }
  }
}

/** Two starter presets so the preset list is not empty in development. */
export function seedDemoPresets(mock: MockNative): void {
  const presets = mock.files.get('presets')!;
  const add = (name: string, model: string, parameters: Record<string, number>): void => {
    const text = JSON.stringify({ format: 'aurivox-preset', version: 1, name, model_path: model, parameters });
    presets.set(`${name}.json`, utf8Encode(text));
  };
  add('Crunch Rhythm', 'tube_drive.pt', {
    p1: 0.62, p2: 0.48, p3: 0.5, p4: 0.4, wet_gain: 1, dry_gain: 0, input_gain: 2.5, output_gain: -4,
  });
  add('Surf Tank', 'spring_reverb.ts', {
    p1: 0.7, p2: 0.3, p3: 0.4, p4: 1, wet_gain: 0.45, dry_gain: 1, input_gain: 0, output_gain: -1.5,
  });
}
