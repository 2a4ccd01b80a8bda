// Duration and timecode texts. Inputs are seconds; frame rates frames per second, maybe fractional.
import { translate } from '../stores/translate';

/** Tolerance for times that land a hair below a frame or second boundary (sums of 1/fps steps). */
const BOUNDARY_EPSILON_S = 1e-6;

/** "12.3 s" below a minute (in the current language), else minutes and two-digit seconds. */
export function formatDuration(seconds: number): string {
  if (seconds < 60) return translate('unit.sec', { n: seconds.toFixed(1) });
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

const two = (n: number) => String(n).padStart(2, '0');

/** HH:MM:SS:FF, with "-" before a negative time; FF counts whole frames into the second. */
export function formatTimecode(seconds: number, fps = 30): string {
  const rate = Number.isFinite(fps) && fps > 0 ? fps : 30;
  const sign = seconds < 0 ? '-' : '';
  // Six steps of 1/24 s sum to a hair under 0.25 s; that is frame 6, not 5.
  const t = Math.abs(seconds) + BOUNDARY_EPSILON_S;
  const whole = Math.floor(t);
  const frames = Math.floor((t - whole) * rate);
  return `${sign}${two(Math.floor(whole / 3600))}:${two(Math.floor(whole / 60) % 60)}:${two(whole % 60)}:${two(frames)}`;
}
