// The model library: the models folder with its sub-folders, searched as the player types,
// sorted by name or date, grouped by folder, with favourites and recent models. A load
// goes through the controller as any other, and a failed one leaves the previous model
// playing (the panel shows why).

import type { AppState, Controller } from '../app/controller';
import {
  favouriteModels,
  filterModels,
  groupByFolder,
  isFavourite,
  Library,
  LibraryModel,
  LibraryPrefs,
  LibrarySort,
  recentModels,
  sortModels,
} from '../model/library';
import { modelExtensionsText } from '../model/presets';
import { h, icon, setAttr, setText } from './dom';
import type { ModalLayer } from './modal';
import { emptyState, sheetFrame } from './sheets';

export type LibraryView = 'all' | 'favourites' | 'recent';

/**
 * Rows built per render. A list longer than this gets a "show more" button: building
 * thousands of rows per keystroke would cost more than a frame, and nobody scrolls past a
 * few hundred matches instead of typing one more letter.
 */
export const ROW_LIMIT = 80;
/**
 * Rows built ahead, a few at a time while the player looks, so that typing finds them
 * ready. Bounded: a library of tens of thousands would hold too many elements.
 */
const PREBUILD_MAX = 5000;
const PREBUILD_CHUNK = 100;

function kHz(hz: number): string {
  return `${Math.round(hz / 100) / 10} kHz`;
}

function typeText(t: string): string {
  return t.replace(/_/g, ' ');
}

/** "Ann · Marshall 1959 · amp, crunch · 48 kHz"; for a bare file, what kind of model it is. */
export function detailLine(m: LibraryModel): string {
  const gear = [m.gearMake, m.gearModel].filter(Boolean).join(' ');
  const type = [m.gearType, m.toneType].filter(Boolean).map(typeText).join(', ');
  const parts = [m.author, gear, type, m.sampleRate ? kHz(m.sampleRate) : ''].filter(Boolean);
  if (parts.length === 0) parts.push(m.kind === 'nam' ? 'NAM capture' : 'TorchScript model');
  return parts.join(' · ');
}

let template: HTMLLIElement | null = null;

/** A row without its model; a star in text, not an inline drawing: rows are built by the hundred. */
function rowTemplate(): HTMLLIElement {
  template ??= h(
    'li',
    { class: 'list__row library-row' },
    h(
      'button',
      { class: 'list__item library-row__load', type: 'button', 'data-role': 'load' },
      h('span', { class: 'list__mark', 'aria-hidden': 'true' }),
      h(
        'span',
        { class: 'library-row__text' },
        h('span', { class: 'library-row__name' }),
        h('span', { class: 'library-row__path' }),
        h('span', { class: 'library-row__detail' }),
      ),
    ),
    h('button', { class: 'icon-button library-row__star', type: 'button', 'data-role': 'star' }, h('span', { 'aria-hidden': 'true' }, '☆')),
  );
  return template;
}

interface RowParts {
  li: HTMLLIElement;
  load: HTMLButtonElement;
  star: HTMLButtonElement;
  /** What the row shows now (current, loading, favourite), to skip unchanged rows. */
  state: string;
}

interface Shown {
  /** Models in the order the rows show them (folder groups flattened). */
  models: LibraryModel[];
  /** Folder headers before the row at each index; absent for a flat list. */
  headers: Map<number, string>;
}

export class LibrarySheet {
  private open = false;
  private body: HTMLElement | null = null;
  private search: HTMLInputElement | null = null;
  private sortButtons: HTMLButtonElement[] = [];
  private viewButtons: HTMLButtonElement[] = [];
  private countText: HTMLElement | null = null;

  query = '';
  sort: LibrarySort = 'name';
  view: LibraryView = 'all';
  private limit = ROW_LIMIT;

  private sortedFor: { library: Library; sort: LibrarySort; models: LibraryModel[] } | null = null;
  private renderedWith: unknown[] = [];
  private shown: Shown = { models: [], headers: new Map() };
  private readonly rows = new Map<string, RowParts>();
  private readonly headers = new Map<string, HTMLElement>();
  private rowsFor: Library | null = null;
  private prebuildTimer: ReturnType<typeof setTimeout> | null = null;
  private prebuiltFor: Library | null = null;
  private readonly listElement: HTMLUListElement;

  constructor(
    private readonly controller: Controller,
    private readonly modal: ModalLayer,
  ) {
    this.listElement = h('ul', { class: 'list library-list', 'aria-label': 'Models' });
    this.listElement.addEventListener('keydown', (e) => this.onListKey(e));
    this.listElement.addEventListener('click', (e) => this.onListClick(e));
  }

  show(): void {
    const c = this.controller;
    const refresh = h(
      'button',
      { class: 'icon-button', type: 'button', 'aria-label': 'Refresh list', title: 'Refresh list' },
      icon('refresh'),
    );
    refresh.addEventListener('click', () => void c.refreshLibrary());
    const { panel, body } = sheetFrame(
      'Models',
      'TorchScript models and .nam captures in the “models” folder',
      () => this.modal.close(),
      refresh,
    );
    panel.classList.add('sheet--library');

    const search = h('input', {
      class: 'text-input library-search',
      type: 'search',
      'aria-label': 'Search models',
      placeholder: 'Search name, author, gear, type',
      autocomplete: 'off',
      spellcheck: 'false',
      maxlength: 200,
      'data-role': 'search',
    });
    search.value = this.query;
    search.addEventListener('input', () => this.setQuery(search.value));
    search.addEventListener('keydown', (e) => this.onSearchKey(e));
    this.search = search;

    const switchButton = (label: string, group: string, value: string, onPick: () => void): HTMLButtonElement => {
      const b = h('button', { class: 'segmented__button', type: 'button', 'data-group': group, 'data-value': value }, label);
      b.addEventListener('click', onPick);
      return b;
    };
    this.sortButtons = [
      switchButton('Name', 'sort', 'name', () => this.setSort('name')),
      switchButton('Date', 'sort', 'date', () => this.setSort('date')),
    ];
    this.viewButtons = [
      switchButton('All', 'view', 'all', () => this.setView('all')),
      switchButton('Favourites', 'view', 'favourites', () => this.setView('favourites')),
      switchButton('Recent', 'view', 'recent', () => this.setView('recent')),
    ];
    const tools = h(
      'div',
      { class: 'library-tools' },
      search,
      h('div', { class: 'library-tools__row' },
        h('div', { class: 'segmented', role: 'group', 'aria-label': 'Show' }, ...this.viewButtons),
        h('div', { class: 'segmented', role: 'group', 'aria-label': 'Sort by' }, ...this.sortButtons),
      ),
    );
    panel.insertBefore(tools, body);
    this.countText = h('span', { class: 'library-count', role: 'status' });
    this.body = body;
    this.open = true;
    this.renderedWith = [];
    this.limit = ROW_LIMIT;
    this.render(c.store.get());
    this.modal.open(
      panel,
      () => {
        this.open = false;
        this.body = null;
        this.search = null;
      },
      search,
    );
    search.select();
    void c.refreshLibrary();
  }

  setQuery(query: string): void {
    this.query = query;
    this.limit = ROW_LIMIT;
    this.render(this.controller.store.get());
  }

  setSort(sort: LibrarySort): void {
    this.sort = sort;
    this.render(this.controller.store.get());
  }

  setView(view: LibraryView): void {
    this.view = view;
    this.limit = ROW_LIMIT;
    this.render(this.controller.store.get());
  }

  private sorted(library: Library): LibraryModel[] {
    const cache = this.sortedFor;
    if (cache && cache.library === library && cache.sort === this.sort) return cache.models;
    const models = sortModels(library.models, this.sort);
    this.sortedFor = { library, sort: this.sort, models };
    return models;
  }

  /** The models the rows show, in their order. */
  shownModels(library: Library, prefs: LibraryPrefs): Shown {
    if (this.view === 'recent') {
      // Most recent first is the point of this list: no other order, no folder groups.
      return { models: filterModels(recentModels(library, prefs), this.query), headers: new Map() };
    }
    let models = filterModels(this.sorted(library), this.query);
    if (this.view === 'favourites') {
      const favourites = new Set(favouriteModels(library, prefs).map((m) => m.path));
      models = models.filter((m) => favourites.has(m.path));
    }
    // Newest first is about when, not where: the date order runs across the folders.
    if (this.sort === 'date') return { models, headers: new Map() };
    const headers = new Map<number, string>();
    const flat: LibraryModel[] = [];
    for (const group of groupByFolder(models)) {
      headers.set(flat.length, group.folder);
      for (const m of group.models) flat.push(m);
    }
    return { models: flat, headers };
  }

  render(state: AppState): void {
    if (!this.open || !this.body) return;
    const { library, libraryStatus, prefs, modelPath, pendingModel, isModelLoading } = state;
    // By identity: the engine reports four times a second, and comparing a library of
    // thousands of models by content on each report would cost more than the redraw.
    const key = [library, libraryStatus, prefs, modelPath, pendingModel, isModelLoading, this.query, this.sort, this.view, this.limit];
    if (key.length === this.renderedWith.length && key.every((v, i) => Object.is(v, this.renderedWith[i]))) return;
    this.renderedWith = key;

    for (const b of this.sortButtons) setAttr(b, 'aria-pressed', b.dataset.value === this.sort ? 'true' : 'false');
    for (const b of this.viewButtons) setAttr(b, 'aria-pressed', b.dataset.value === this.view ? 'true' : 'false');
    for (const b of this.sortButtons) b.disabled = this.view === 'recent';

    const focus = this.focusSpot();
    const openFolder = (): HTMLElement =>
      h('button', { class: 'button', type: 'button', onclick: () => this.controller.openDataFolder() }, icon('folder'), 'Open data folder');

    let content: HTMLElement;
    this.shown = { models: [], headers: new Map() };
    if ((libraryStatus === 'loading' || libraryStatus === 'idle') && library.models.length === 0) {
      content = emptyState('Reading the models folder…');
    } else if (libraryStatus === 'missing') {
      content = emptyState('There is no “models” folder yet. Create it in the data folder and put your model files in it.', openFolder());
    } else if (libraryStatus === 'error' && library.models.length === 0) {
      content = emptyState('The models folder could not be read.', openFolder());
    } else if (library.models.length === 0) {
      content = emptyState(`No models found. Put ${modelExtensionsText()} files in the “models” folder.`, openFolder());
    } else {
      this.shown = this.shownModels(library, prefs);
      content = this.list(state);
    }
    const player = this.query.trim() !== '' || this.sort !== 'name' || this.view !== 'all';
    this.controller.setShownList(player && this.shown.models.length > 0 ? this.shown.models : null);

    const total = library.models.length;
    let count = '';
    if (total > 0) {
      count = this.shown.models.length === total ? `${total} models` : `${this.shown.models.length} of ${total} models`;
      if (library.truncated) count += ' (the folder holds more)';
      if (libraryStatus === 'fallback') count += ' · sub-folders need a newer plug-in';
    }
    setText(this.countText!, count);
    if (this.body.firstElementChild !== content) {
      this.body.replaceChildren(content, h('div', { class: 'sheet__footer' }, this.countText!, openFolder()));
    }
    this.restoreFocus(focus);
  }

  /**
   * A row per model, built once per listing and reused: a keystroke then only picks and
   * orders rows, and updates the few that show what plays or is starred. Building rows is
   * what costs; filtering 2,000 models is cheap.
   */
  private row(m: LibraryModel): RowParts {
    let parts = this.rows.get(m.path);
    if (parts) return parts;
    // A copy of one finished row, filled in: cheaper than building each element anew.
    const li = rowTemplate().cloneNode(true) as HTMLLIElement;
    const load = li.firstElementChild as HTMLButtonElement;
    const star = li.lastElementChild as HTMLButtonElement;
    const [name, path, detail] = Array.from(load.lastElementChild!.children);
    load.dataset.file = m.path;
    star.dataset.file = m.path;
    name!.textContent = m.name;
    path!.textContent = m.path;
    detail!.textContent = detailLine(m);
    star.setAttribute('aria-label', `Favourite ${m.name}`);
    parts = { li, load, star, state: '' };
    this.rows.set(m.path, parts);
    return parts;
  }

  /** One listener for every row's buttons: rows come and go on each keystroke. */
  private onListClick(e: MouseEvent): void {
    const button = (e.target as Element).closest<HTMLElement>('button[data-file]');
    const path = button?.dataset.file;
    if (!button || !path || !this.listElement.contains(button)) return;
    if (button.dataset.role === 'load') this.load(path);
    else if (button.dataset.role === 'star') this.controller.toggleFavourite(path);
  }

  private updateRow(parts: RowParts, m: LibraryModel, state: AppState): void {
    const current = m.path === state.modelPath;
    const loading = state.pendingModel === m.path || (current && state.isModelLoading);
    const favourite = isFavourite(state.prefs, m.path);
    const key = `${+current}${+loading}${+favourite}`;
    if (key === parts.state) return;
    parts.state = key;
    setAttr(parts.load, 'aria-current', current ? 'true' : null);
    setAttr(parts.load, 'aria-label', `${m.name}, ${m.path}${current ? ', current model' : ''}${loading ? ', loading' : ''}`);
    parts.load.classList.toggle('is-loading', loading);
    setAttr(parts.star, 'aria-pressed', favourite ? 'true' : 'false');
    setAttr(parts.star, 'title', favourite ? 'Remove from favourites' : 'Add to favourites');
    parts.star.classList.toggle('is-on', favourite);
    setText(parts.star.firstElementChild!, favourite ? '★' : '☆');
  }

  private folderHeader(folder: string): HTMLElement {
    let header = this.headers.get(folder);
    if (!header) {
      header = h('li', { class: 'library-folder', role: 'presentation' }, icon('folder'), h('span', {}, folder || 'Models folder'));
      this.headers.set(folder, header);
    }
    return header;
  }

  private list(state: AppState): HTMLElement {
    const { prefs } = state;
    if (state.library !== this.rowsFor) {
      this.rows.clear();
      this.headers.clear();
      this.rowsFor = state.library;
    }
    const list = this.listElement;
    if (this.shown.models.length === 0) {
      const why =
        this.view === 'favourites' && prefs.favourites.length === 0
          ? 'No favourites yet. Star a model to keep it here.'
          : this.view === 'recent' && prefs.recent.length === 0
            ? 'No recently used models yet.'
            : 'No model matches the search.';
      list.replaceChildren(h('li', { class: 'library-list__empty' }, why));
      return list;
    }
    const items: HTMLElement[] = [];
    const count = Math.min(this.limit, this.shown.models.length);
    for (let i = 0; i < count; i++) {
      const header = this.shown.headers.get(i);
      if (header !== undefined) items.push(this.folderHeader(header));
      const m = this.shown.models[i]!;
      const parts = this.row(m);
      this.updateRow(parts, m, state);
      // What Enter in the search field loads, marked while the field has the focus.
      parts.load.classList.toggle('is-target', i === 0);
      items.push(parts.li);
    }
    if (count < this.shown.models.length) {
      const more = h(
        'button',
        { class: 'button library-more', type: 'button', 'data-role': 'more' },
        `Show more (${this.shown.models.length - count} not shown)`,
      );
      more.addEventListener('click', () => {
        this.limit += ROW_LIMIT * 4;
        this.render(this.controller.store.get());
      });
      items.push(h('li', { class: 'library-list__more' }, more));
    }
    list.replaceChildren(...items);
    this.schedulePrebuild(state.library, 0);
    return list;
  }

  private schedulePrebuild(library: Library, from: number): void {
    if (this.prebuildTimer !== null || this.prebuiltFor === library) return;
    if (from >= Math.min(library.models.length, PREBUILD_MAX)) {
      this.prebuiltFor = library;
      return;
    }
    this.prebuildTimer = setTimeout(() => {
      this.prebuildTimer = null;
      // A new listing or a closed sheet ends the work; the rows are built again on demand.
      if (!this.open || library !== this.rowsFor) return;
      const end = Math.min(from + PREBUILD_CHUNK, library.models.length, PREBUILD_MAX);
      for (let i = from; i < end; i++) this.row(library.models[i]!);
      this.schedulePrebuild(library, end);
    }, 0);
  }

  private load(path: string): void {
    void this.controller.loadModel(path);
    this.modal.close();
  }

  private rowButtons(): HTMLElement[] {
    return this.body ? Array.from(this.body.querySelectorAll<HTMLElement>('.library-row__load')) : [];
  }

  private onSearchKey(e: KeyboardEvent): void {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      this.rowButtons()[0]?.focus();
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      const rows = this.rowButtons();
      rows[rows.length - 1]?.focus();
    } else if (e.key === 'Enter') {
      // The first match is what the search field points at: Enter takes it.
      e.preventDefault();
      const first = this.shown.models[0];
      if (first) this.load(first.path);
    }
  }

  private onListKey(e: KeyboardEvent): void {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    const target = e.target as HTMLElement;
    const row = target.closest('.library-row');
    if (!row) return;
    e.preventDefault();
    const rows = this.rowButtons();
    const i = rows.findIndex((b) => b.closest('.library-row') === row);
    const next = e.key === 'ArrowDown' ? i + 1 : i - 1;
    // Past the first row the keys go back to the search, where typing goes on.
    if (next < 0) this.search?.focus();
    else rows[Math.min(next, rows.length - 1)]?.focus();
  }

  private focusSpot(): { file: string; role: string } | null {
    const el = document.activeElement;
    if (!(el instanceof HTMLElement) || !this.body?.contains(el)) return null;
    return { file: el.dataset.file ?? '', role: el.dataset.role ?? '' };
  }

  /** A redraw replaces the rows: the focus goes back to the same button, or the search field. */
  private restoreFocus(spot: { file: string; role: string } | null): void {
    if (!spot || !this.body || this.body.contains(document.activeElement)) return;
    const selector = spot.file
      ? `[data-file="${CSS.escape(spot.file)}"][data-role="${CSS.escape(spot.role)}"]`
      : spot.role
        ? `[data-role="${CSS.escape(spot.role)}"]`
        : '';
    const target = selector ? this.body.querySelector<HTMLElement>(selector) : null;
    (target ?? this.search)?.focus();
  }
}
