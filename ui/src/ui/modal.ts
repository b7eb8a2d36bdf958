// Modal layer shared by the sheets and dialogs: one open at a time, focus kept inside,
// Escape closes, and focus returns to whatever opened it.

import { h } from './dom';

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), [tabindex]:not([tabindex="-1"]), a[href], select:not([disabled])';

export class ModalLayer {
  readonly overlay: HTMLDivElement;
  private current: { panel: HTMLElement; onClose?: () => void; returnFocus: Element | null } | null = null;

  constructor(private readonly appRoot: HTMLElement) {
    this.overlay = h('div', { class: 'overlay', hidden: true });
    this.overlay.addEventListener('mousedown', (e) => {
      if (e.target === this.overlay) this.close();
    });
    this.overlay.addEventListener('keydown', (e) => this.onKey(e));
  }

  get isOpen(): boolean {
    return this.current !== null;
  }

  open(panel: HTMLElement, onClose?: () => void, initialFocus?: HTMLElement | null): void {
    const returnFocus = this.current ? this.current.returnFocus : document.activeElement;
    if (this.current) this.overlay.replaceChildren();
    this.current = { panel, returnFocus, ...(onClose ? { onClose } : {}) };
    this.overlay.replaceChildren(panel);
    this.overlay.hidden = false;
    this.appRoot.setAttribute('aria-hidden', 'true');
    this.appRoot.inert = true;
    const target = initialFocus ?? panel.querySelector<HTMLElement>(FOCUSABLE);
    (target ?? panel).focus();
  }

  close(): void {
    const c = this.current;
    if (!c) return;
    this.current = null;
    this.overlay.hidden = true;
    this.overlay.replaceChildren();
    this.appRoot.removeAttribute('aria-hidden');
    this.appRoot.inert = false;
    c.onClose?.();
    if (c.returnFocus instanceof HTMLElement && document.contains(c.returnFocus)) c.returnFocus.focus();
  }

  private onKey(e: KeyboardEvent): void {
    if (!this.current) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      this.close();
      return;
    }
    if (e.key !== 'Tab') return;
    const items = Array.from(this.current.panel.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
      (el) => el.offsetParent !== null,
    );
    if (items.length === 0) {
      e.preventDefault();
      return;
    }
    const first = items[0]!;
    const last = items[items.length - 1]!;
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  }
}
