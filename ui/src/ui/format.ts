import { toNormalised, type ParamRange } from '../model/parameters';

const MINUS = '\u2212';

export function formatPercent(value: number, range: ParamRange): string {
  return `${Math.round(toNormalised(value, range) * 100)}%`;
}

/** "+12.0 dBu", "−5.7 dB": signed, one decimal, with a real minus sign. */
export function formatDecibels(value: number, unit = 'dB'): string {
  const rounded = Math.round(value * 10) / 10;
  if (rounded === 0) return `0.0 ${unit}`;
  return `${rounded > 0 ? '+' : MINUS}${Math.abs(rounded).toFixed(1)} ${unit}`;
}

/** "48 kHz", "44.1 kHz", "22.05 kHz"; rates under 1 kHz in Hz. */
export function formatSampleRate(hz: number): string {
  // Number() drops the zeros toFixed leaves: 44.100 -> 44.1.
  return hz >= 1000 ? `${Number((hz / 1000).toFixed(3))} kHz` : `${Number(hz.toFixed(1))} Hz`;
}

/** Screen readers announce an ASCII minus and a spelled-out unit more reliably. */
export function spokenDecibels(value: number): string {
  const rounded = Math.round(value * 10) / 10;
  return `${rounded === 0 ? '0.0' : rounded.toFixed(1)} decibels`;
}

export function spokenPercent(value: number, range: ParamRange): string {
  return `${Math.round(toNormalised(value, range) * 100)} percent`;
}
