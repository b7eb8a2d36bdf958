// A models folder as the plug-in lists it, made up but shaped like a player's: captures in
// folders by pedal and amplifier, names that share words, a fixed seed so every run sees the
// same listing.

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

const MAKES = ['Marshall', 'Mesa', 'Fender', 'Vox', 'Orange', 'Ibanez', 'Boss', 'Friedman', 'Peavey', 'Bogner'];
const GEAR = ['amp', 'pedal', 'amp_cab', 'pedal_amp', 'preamp', 'studio'];
const TONES = ['clean', 'overdrive', 'crunch', 'hi_gain', 'fuzz'];
const AUTHORS = ['Ann', 'Björn', 'Chloé', 'Dev', 'Élodie', 'Frank'];

export function listingText(count: number, folders: number): string {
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
