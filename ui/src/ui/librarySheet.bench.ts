// @vitest-environment happy-dom
// The library panel with 2,000 models in 50 folders, DOM included: reading the listing and
// building the panel's first rows (goal: 300 ms from opening), and one keystroke's search
// with the rows rebuilt (goal: 16 ms, one frame). happy-dom builds elements more slowly than
// a browser engine and does no layout, so these numbers are an upper bound on the DOM work
// and say nothing of painting.

import { bench, describe } from 'vitest';
import { Controller } from '../app/controller';
import { NativeBridge } from '../bridge/nativeBridge';
import { HostWindow, Transport } from '../bridge/transport';
import { parseLibrary } from '../model/library';
import { listingText } from '../model/libraryFixture';
import { LibrarySheet } from './librarySheet';
import { ModalLayer } from './modal';

const text = listingText(2000, 50);
const query = 'marsh crun';

function openSheet() {
  const win: HostWindow = { chrome: { webview: { postMessage: () => undefined } } };
  const controller = new Controller(new NativeBridge(new Transport(win)));
  // The listing is handed over below; nothing answers a call here.
  controller.refreshLibrary = async () => undefined;
  const app = document.createElement('div');
  const modal = new ModalLayer(app);
  document.body.replaceChildren(app, modal.overlay);
  const sheet = new LibrarySheet(controller, modal);
  controller.store.update({ library: parseLibrary(text), libraryStatus: 'ready' });
  sheet.show();
  return { controller, sheet };
}

const { controller, sheet } = openSheet();

describe('library panel of 2,000 models in 50 folders (happy-dom)', () => {
  bench('open: read the listing and build the first rows', () => {
    sheet.setQuery('');
    controller.store.update({ library: parseLibrary(text) });
    sheet.render(controller.store.get());
  });

  bench('type a 10-character query, rows already built: ten searches (per iteration; a keystroke is a tenth)', () => {
    for (let n = 1; n <= query.length; n++) sheet.setQuery(query.slice(0, n));
  });

  // The worst case: every keystroke shows rows never built before (as the first search
  // after a refresh does), and the sorted order is computed again too.
  bench('type a 10-character query, rows built anew on each keystroke (per iteration; a keystroke is a tenth)', () => {
    for (let n = 1; n <= query.length; n++) {
      controller.store.update((st) => ({ library: { ...st.library } }));
      sheet.setQuery(query.slice(0, n));
    }
  });

  let cleared = false;
  bench('one keystroke between an empty box (all 2,000 match) and one letter', () => {
    cleared = !cleared;
    sheet.setQuery(cleared ? '' : 'm');
  });
});
