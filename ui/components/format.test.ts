// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { formatDuration, formatTimecode } from './format';

describe('formatDuration', () => {
  it.each([
    [0, '0.0 s'],
    [12.34, '12.3 s'],
    [59.96, '60.0 s'], // the one-decimal form still applies below 60 s
    [60, '1:00'],
    [119.6, '2:00'],
    [125.4, '2:05'],
    [3725, '62:05'], // minutes are not limited
  ])('%s s reads %s', (seconds, text) => expect(formatDuration(seconds)).toBe(text));
});

describe('formatTimecode', () => {
  const sixSteps = Array.from({ length: 6 }).reduce<number>((t) => t + 1 / 24, 0);
  it.each([
    [0, undefined, '00:00:00:00'],
    [-1.5, undefined, '-00:00:01:15'],
    [3600.5, 25, '01:00:00:12'],
    [sixSteps, 24, '00:00:00:06'], // stepped six frames at 24 fps
    [1 - 1e-12, 24, '00:00:01:00'],
    [59.999, 30000 / 1001, '00:00:59:29'],
    [400000, 25, '111:06:40:00'], // hours beyond two digits
    [1.5, 0, '00:00:01:15'], // no usable rate: 30
  ])('%s s at %s fps reads %s', (seconds, fps, text) => expect(formatTimecode(seconds, fps)).toBe(text));
});
