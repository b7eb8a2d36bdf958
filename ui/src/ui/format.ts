import { toNormalised, type ParamRange } from '../model/parameters';

const MINUS = '\u2212';

export function formatPercent(value: number, range: ParamRange): string {
  return `${Math.round(toNormalised(value, range) * 100)}%`;
}

export function formatDecibels(value: number): string {
  const rounded = Math.round(value * 10) / 10;
  if (rounded === 0) return '0.0 dB';
  return `${rounded > 0 ? '+' : MINUS}${Math.abs(rounded).toFixed(1)} dB`;
}

/** Screen readers announce an ASCII minus and a spelled-out unit more reliably. */
export function spokenDecibels(value: number): string {
  const rounded = Math.round(value * 10) / 10;
  return `${rounded === 0 ? '0.0' : rounded.toFixed(1)} decibels`;
}

export function spokenPercent(value: number, range: ParamRange): string {
  return `${Math.round(toNormalised(value, range) * 100)} percent`;
}
