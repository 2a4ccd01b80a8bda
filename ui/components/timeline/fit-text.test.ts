import { describe, expect, it } from 'vitest';
import { ELLIPSIS, fitText, graphemes } from './fit-text';

// 6 px per UTF-16 unit: a letter with a combining accent or an emoji is wider than one unit.
const ctx = { measureText: (text: string) => ({ width: text.length * 6 }) } as unknown as CanvasRenderingContext2D;

describe('fitText', () => {
  it.each([
    // text, width px, shown
    ['A0003.MOV', 54, 'A0003.MOV'],
    ['A0003.MOV', 53, 'A0003.M…'],
    ['A0003.MOV', 12, 'A…'],
    ['A0003.MOV', 6, '…'],
    ['A0003.MOV', 5, ''],
    ['A0003.MOV', -20, ''],
    ['', 0, ''],
    // no space before the ellipsis
    ['Take 12 final', 36, 'Take…'],
    ['Take 12 final', 48, 'Take 12…'],
    // a combining accent (2 units) and an emoji (2 units) stay whole or go whole
    ['Cafe\u0301 bar', 30, 'Caf…'],
    ['Cafe\u0301 bar', 36, 'Cafe\u0301…'],
    ['😀😀😀', 30, '😀😀…'],
    ['😀😀😀', 24, '😀…'],
  ])('%j in %s px: %j', (text, width, shown) => {
    const out = fitText(ctx, text, width);
    expect(out).toBe(shown);
    expect(out.length * 6).toBeLessThanOrEqual(Math.max(width, 0));
  });

  it('cuts only between the characters a reader sees', () => {
    const name = '👨‍👩‍👧 Familie Müller – Hochzeit 🎬.mov';
    for (let w = 0; w <= name.length * 6; w += 3) {
      const out = fitText(ctx, name, w);
      if (out === name || out === '') continue;
      expect(out.endsWith(ELLIPSIS)).toBe(true);
      const kept = graphemes(out.slice(0, -1));
      expect(graphemes(name).slice(0, kept.length)).toEqual(kept);
    }
  });
});
