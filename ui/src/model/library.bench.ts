// How long a player's library of 2,000 models in 50 folders takes to read, and to search on
// each keystroke of a query typed into the library panel (goals: 300 ms to list, 16 ms, one
// frame, per keystroke). `npm run bench` writes the results to bench/results/page-library.json.

import { bench, describe } from 'vitest';
import { filterModels, parseLibrary } from './library';
import { listingText } from './libraryFixture';

const text = listingText(2000, 50);
const models = parseLibrary(text).models;
const query = 'marsh crun';

describe('library of 2,000 models in 50 folders', () => {
  bench('read the listing (parse, validate, sort)', () => {
    parseLibrary(text);
  });

  bench('filter on each keystroke of a 10-character query (the ten prefixes in turn, per iteration)', () => {
    for (let n = 1; n <= query.length; n++) filterModels(models, query.slice(0, n));
  });
});
