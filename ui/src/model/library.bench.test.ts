// How long a realistic folder takes to read and to search while typing. The bounds are
// generous so a busy machine does not fail the run; the medians are printed to watch trends.

import { expect, it } from 'vitest';
import { filterModels, parseLibrary } from './library';

// A small fixed-seed generator, so every run measures the same listing.
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function median(values: number[]): number {
  const sorted = values.slice().sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const MAKES = ['Marshall', 'Mesa', 'Fender', 'Vox', 'Orange', 'Ibanez', 'Boss', 'Friedman', 'Peavey', 'Bogner'];
const GEAR = ['amp', 'pedal', 'amp_cab', 'pedal_amp', 'preamp', 'studio'];
const TONES = ['clean', 'overdrive', 'crunch', 'hi_gain', 'fuzz'];
const AUTHORS = ['Ann', 'Björn', 'Chloé', 'Dev', 'Élodie', 'Frank'];

function listingText(count: number, folders: number): string {
  const next = random(20251216);
  const pick = <T>(list: T[]) => list[Math.floor(next() * list.length)];
  const models = Array.from({ length: count }, (_, i) => {
    const f = i % folders;
    const make = MAKES[f % MAKES.length];
    const tone = pick(TONES);
    const folder = `${f % 3 === 0 ? 'Pedals' : 'Amps'}/${make} ${f}`;
    return {
      path: `${folder}/${make} ${tone} ${i}.nam`,
      kind: next() < 0.9 ? 'nam' : 'pt',
      size: Math.floor(next() * 2_000_000),
      modified: 1_700_000_000_000 + Math.floor(next() * 60_000_000_000),
      metadata: {
        name: `${make} ${tone} capture ${i}`,
        author: pick(AUTHORS),
        gear_make: make,
        gear_model: `Model ${Math.floor(next() * 100)}`,
        gear_type: pick(GEAR),
        tone_type: tone,
        controls: next() < 0.2 ? ['Drive', 'Tone', 'Level'] : [],
        sample_rate: 48000,
        backend: 'native',
      },
    };
  });
  return JSON.stringify({ version: 1, truncated: false, models });
}

it('reads 2,000 models and filters them on every keystroke within bounds', () => {
  const text = listingText(2000, 50);
  const parseTimes: number[] = [];
  let models = parseLibrary(text).models;
  for (let run = 0; run < 5; run++) {
    const t0 = performance.now();
    models = parseLibrary(text).models;
    parseTimes.push(performance.now() - t0);
  }
  expect(models).toHaveLength(2000);
  expect(new Set(models.map((m) => m.folder)).size).toBe(50);

  const query = 'marsh crun';
  const keyTimes: number[] = [];
  let shown = models;
  for (let run = 0; run < 5; run++) {
    for (let n = 1; n <= query.length; n++) {
      const t0 = performance.now();
      shown = filterModels(models, query.slice(0, n));
      keyTimes.push(performance.now() - t0);
    }
  }
  expect(shown.length).toBeGreaterThan(0);
  expect(shown.every((m) => m.gearMake === 'Marshall' && m.toneType === 'crunch')).toBe(true);

  const parseMs = median(parseTimes);
  const keyMs = median(keyTimes);
  console.log(`library: parse ${parseMs.toFixed(2)} ms median, keystroke ${keyMs.toFixed(3)} ms median`);
  expect(parseMs).toBeLessThan(300);
  expect(keyMs).toBeLessThan(16);
});
