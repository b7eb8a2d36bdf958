import { expect, it } from 'vitest';
import { filterModels, parseLibrary } from './library';
import { listingText } from './libraryFixture';

// The benchmark's listing is read whole and searched as a player would: every model and folder
// arrives, and a two-word query finds exactly the models that match both words.
it('reads the 2,000-model listing whole and searches it word by word', () => {
  const library = parseLibrary(listingText(2000, 50));
  expect(library.valid).toBe(true);
  expect(library.dropped).toBe(0);
  expect(library.models).toHaveLength(2000);
  expect(new Set(library.models.map((m) => m.folder)).size).toBe(50);

  const shown = filterModels(library.models, 'marsh crun');
  expect(shown.length).toBeGreaterThan(0);
  expect(shown.every((m) => m.gearMake === 'Marshall' && m.toneType === 'crunch')).toBe(true);
});
