// Rotary control: an ARIA slider drawn as a knob. Works by pointer drag (vertical or
// horizontal, Shift for fine), wheel, double-click to reset, and the keyboard (arrows,
// Page Up/Down, Home/End), with continuous or stepped (discrete) values.

import type { DiscreteSteps } from '../model/modelMetadata';
import { discreteIndexToValue, discreteLabel, discreteValueToIndex } from '../model/modelMetadata';
import { clamp, fromNormalised, ParamRange, toNormalised } from '../model/parameters';
import { h, s, setAttr, setText, uniqueId } from './dom';

export interface KnobConfig {
  paramId: string;
  size: 'large' | 'small';
  /** Draw the value arc from the centre (gains around 0 dB). */
  bipolar?: boolean;
  accent: 'gold' | 'teal';
  format: (value: number, range: ParamRange) => string;
  /** Longer text for screen readers when it differs from the readout. */
  spokenFormat?: (value: number, range: ParamRange) => string;
  onInput: (value: number) => void;
  onGestureStart: () => void;
  onGestureEnd: () => void;
  getDefault: () => number;
}

export interface KnobView {
  value: number;
  range: ParamRange;
  discrete: DiscreteSteps | null;
  name: string;
  description: string;
  disabled: boolean;
}

const START_ANGLE = -135;
const SWEEP = 270;
const DRAG_PIXELS_FULL_RANGE = 240;

function polar(r: number, angle: number): [number, number] {
  const rad = (angle * Math.PI) / 180;
  return [50 + r * Math.sin(rad), 50 - r * Math.cos(rad)];
}

function arcPath(r: number, from: number, to: number): string {
  if (Math.abs(to - from) < 0.01) return '';
  const [a0, a1] = from < to ? [from, to] : [to, from];
  const [x0, y0] = polar(r, a0);
  const [x1, y1] = polar(r, a1);
  const large = a1 - a0 > 180 ? 1 : 0;
  return `M${x0.toFixed(2)} ${y0.toFixed(2)}A${r} ${r} 0 ${large} 1 ${x1.toFixed(2)} ${y1.toFixed(2)}`;
}

/** Rounds range/100 to 1, 2 or 5 times a power of ten, never below the parameter's step. */
export function keyboardStep(range: ParamRange): number {
  const raw = (range.max - range.min) / 100;
  const p = 10 ** Math.floor(Math.log10(raw));
  const m = raw / p;
  const nice = (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * p;
  return Math.max(nice, range.step || 0);
}

export class Knob {
  readonly root: HTMLDivElement;
  readonly dial: HTMLDivElement;
  private readonly nameEl: HTMLDivElement;
  private readonly valueEl: HTMLDivElement;
  private readonly descEl: HTMLDivElement;
  private readonly track: SVGPathElement;
  private readonly arc: SVGPathElement;
  private readonly pointer: SVGLineElement;
  private readonly ticks: SVGGElement;
  private view: KnobView | null = null;
  private tickCount = -1;
  private drag: { pointerId: number; x: number; y: number; start: number; moved: boolean } | null = null;
  private readonly ringRadius: number;

  constructor(private readonly cfg: KnobConfig) {
    const nameId = uniqueId('knob-name');
    const descId = uniqueId('knob-desc');
    this.ringRadius = 43;
    this.nameEl = h('div', { class: 'control__name', id: nameId });
    this.valueEl = h('div', { class: 'control__value', 'aria-hidden': 'true' });
    this.descEl = h('div', { class: 'control__desc', id: descId });

    this.track = s('path', { class: 'knob__track', d: arcPath(this.ringRadius, START_ANGLE, START_ANGLE + SWEEP) });
    this.arc = s('path', { class: 'knob__arc' });
    this.pointer = s('line', { class: 'knob__pointer', x1: 50, y1: 50, x2: 50, y2: 50 });
    this.ticks = s('g', { class: 'knob__ticks' });
    const svg = s(
      'svg',
      { class: 'knob__svg', viewBox: '0 0 100 100', 'aria-hidden': 'true', focusable: 'false' },
      s('circle', { class: 'knob__focus', cx: 50, cy: 50, r: 52 }),
      this.ticks,
      this.track,
      this.arc,
      s('circle', { class: 'knob__shadow', cx: 50, cy: 52, r: 33 }),
      s('circle', { class: 'knob__body', cx: 50, cy: 50, r: 33 }),
      s('circle', { class: 'knob__cap', cx: 50, cy: 50, r: 26 }),
      this.pointer,
    );

    this.dial = h(
      'div',
      {
        class: 'control__dial knob',
        role: 'slider',
        tabindex: 0,
        'aria-labelledby': nameId,
        'aria-describedby': descId,
        'aria-orientation': 'vertical',
        'data-param': cfg.paramId,
      },
      svg,
    );
    this.root = h(
      'div',
      { class: `control control--${cfg.size} control--${cfg.accent}`, 'data-control': cfg.paramId },
      this.nameEl,
      this.dial,
      this.valueEl,
      this.descEl,
    );

    this.dial.addEventListener('keydown', (e) => this.onKey(e));
    this.dial.addEventListener('pointerdown', (e) => this.onPointerDown(e));
    this.dial.addEventListener('pointermove', (e) => this.onPointerMove(e));
    this.dial.addEventListener('pointerup', (e) => this.onPointerEnd(e));
    this.dial.addEventListener('pointercancel', (e) => this.onPointerEnd(e));
    this.dial.addEventListener('lostpointercapture', (e) => this.onPointerEnd(e));
    this.dial.addEventListener('dblclick', () => this.reset());
    this.dial.addEventListener('wheel', (e) => this.onWheel(e), { passive: false });
  }

  update(view: KnobView): void {
    this.view = view;
    const { range, discrete, value } = view;
    setText(this.nameEl, view.name);
    setText(this.descEl, view.description);
    setAttr(this.descEl, 'hidden', view.description ? null : '');
    this.root.classList.toggle('control--discrete', discrete !== null);

    let position: number;
    let readout: string;
    let spoken: string;
    if (discrete) {
      const index = discreteValueToIndex(value, discrete.count);
      position = index / (discrete.count - 1);
      readout = discreteLabel(index, discrete);
      spoken = readout;
      setAttr(this.dial, 'aria-valuemin', '0');
      setAttr(this.dial, 'aria-valuemax', String(discrete.count - 1));
      setAttr(this.dial, 'aria-valuenow', String(index));
    } else {
      position = toNormalised(value, range);
      readout = this.cfg.format(value, range);
      spoken = this.cfg.spokenFormat ? this.cfg.spokenFormat(value, range) : readout;
      setAttr(this.dial, 'aria-valuemin', String(range.min));
      setAttr(this.dial, 'aria-valuemax', String(range.max));
      // Host values are floats widened to double (0.699999988...); announce them tidily.
      setAttr(this.dial, 'aria-valuenow', String(Number(value.toFixed(6))));
    }
    setAttr(this.dial, 'aria-valuetext', spoken);
    setAttr(this.dial, 'aria-disabled', view.disabled ? 'true' : null);
    this.root.classList.toggle('control--disabled', view.disabled);
    setText(this.valueEl, readout);

    const angle = START_ANGLE + SWEEP * position;
    const from = this.cfg.bipolar ? START_ANGLE + SWEEP / 2 : START_ANGLE;
    setAttr(this.arc, 'd', arcPath(this.ringRadius, from, angle));
    const [x1, y1] = polar(12, angle);
    const [x2, y2] = polar(24, angle);
    setAttr(this.pointer, 'x1', x1.toFixed(2));
    setAttr(this.pointer, 'y1', y1.toFixed(2));
    setAttr(this.pointer, 'x2', x2.toFixed(2));
    setAttr(this.pointer, 'y2', y2.toFixed(2));
    this.drawTicks(discrete ? discrete.count : 0, discrete ? discreteValueToIndex(value, discrete.count) : -1);
  }

  private drawTicks(count: number, active: number): void {
    if (count !== this.tickCount) {
      this.tickCount = count;
      this.ticks.replaceChildren();
      const positions = count >= 2 ? count : 2;
      for (let i = 0; i < positions; i++) {
        const angle = START_ANGLE + (SWEEP * i) / (positions - 1);
        const [x, y] = polar(49, angle);
        this.ticks.appendChild(s('circle', { cx: x.toFixed(2), cy: y.toFixed(2), r: count >= 2 ? 1.9 : 1.3 }));
      }
    }
    Array.from(this.ticks.children).forEach((c, i) => c.classList.toggle('is-active', i === active));
  }

  private get enabled(): boolean {
    return this.view !== null && !this.view.disabled;
  }

  /** Current position as a 0..1 fraction of the control's travel. */
  private position(): number {
    const v = this.view!;
    if (v.discrete) return discreteValueToIndex(v.value, v.discrete.count) / (v.discrete.count - 1);
    return toNormalised(v.value, v.range);
  }

  private valueAt(position: number): number {
    const v = this.view!;
    if (v.discrete) {
      const index = Math.round(clamp(position, 0, 1) * (v.discrete.count - 1));
      return discreteIndexToValue(index, v.discrete.count);
    }
    return fromNormalised(position, v.range);
  }

  private emit(value: number): void {
    if (!this.view) return;
    this.cfg.onInput(value);
  }

  private stepBy(steps: number, large: boolean, fine: boolean): void {
    const v = this.view!;
    if (v.discrete) {
      const index = discreteValueToIndex(v.value, v.discrete.count) + Math.sign(steps);
      this.emit(discreteIndexToValue(clamp(index, 0, v.discrete.count - 1), v.discrete.count));
      return;
    }
    const unit = fine && v.range.step > 0 ? v.range.step : keyboardStep(v.range);
    const delta = unit * steps * (large ? 10 : 1);
    // Land on the step grid, so a value left between steps by a drag snaps back onto it.
    const target = v.range.min + Math.round((v.value + delta - v.range.min) / unit) * unit;
    this.emit(clamp(target, v.range.min, v.range.max));
  }

  private onKey(e: KeyboardEvent): void {
    if (!this.enabled) return;
    const v = this.view!;
    let handled = true;
    switch (e.key) {
      case 'ArrowUp':
      case 'ArrowRight':
        this.stepBy(1, false, e.shiftKey);
        break;
      case 'ArrowDown':
      case 'ArrowLeft':
        this.stepBy(-1, false, e.shiftKey);
        break;
      case 'PageUp':
        this.stepBy(1, true, false);
        break;
      case 'PageDown':
        this.stepBy(-1, true, false);
        break;
      case 'Home':
        this.emit(v.discrete ? 0 : v.range.min);
        break;
      case 'End':
        this.emit(v.discrete ? 1 : v.range.max);
        break;
      case 'Delete':
      case 'Backspace':
        this.reset();
        break;
      default:
        handled = false;
    }
    if (handled) e.preventDefault();
  }

  private reset(): void {
    if (!this.enabled) return;
    this.emit(this.cfg.getDefault());
  }

  private onPointerDown(e: PointerEvent): void {
    if (!this.enabled || e.button !== 0) return;
    e.preventDefault();
    this.dial.focus();
    try {
      this.dial.setPointerCapture(e.pointerId);
    } catch {
      /* synthetic events have no capturable pointer */
    }
    this.drag = { pointerId: e.pointerId, x: e.clientX, y: e.clientY, start: this.position(), moved: false };
    this.root.classList.add('is-dragging');
    this.cfg.onGestureStart();
  }

  private onPointerMove(e: PointerEvent): void {
    const d = this.drag;
    if (!d || e.pointerId !== d.pointerId || !this.view) return;
    const dx = e.clientX - d.x;
    const dy = d.y - e.clientY;
    const fine = e.shiftKey || e.ctrlKey || e.metaKey ? 0.1 : 1;
    // Travel scales with the window so a big panel does not need a longer drag.
    const scale = DRAG_PIXELS_FULL_RANGE * Math.max(0.6, Math.min(2, window.innerHeight / 750));
    const position = clamp(d.start + ((dy + dx) / scale) * fine, 0, 1);
    if (e.shiftKey || e.ctrlKey || e.metaKey) {
      // Re-anchor so releasing the modifier does not make the value jump.
      d.start = position;
      d.x = e.clientX;
      d.y = e.clientY;
    }
    d.moved = true;
    const value = this.valueAt(position);
    if (Math.abs(value - this.view.value) > 1e-9) this.emit(value);
  }

  private onPointerEnd(e: PointerEvent): void {
    const d = this.drag;
    if (!d || e.pointerId !== d.pointerId) return;
    this.drag = null;
    this.root.classList.remove('is-dragging');
    this.cfg.onGestureEnd();
  }

  private onWheel(e: WheelEvent): void {
    if (!this.enabled || e.deltaY === 0) return;
    e.preventDefault();
    this.stepBy(e.deltaY < 0 ? 1 : -1, false, e.shiftKey);
  }
}
