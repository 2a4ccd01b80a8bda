import { describe, expect, it } from 'vitest';
import { changedParts, drawnState, type Drawn, type Rect } from './redraw';

const W = 1000;
const H = 400;
const view = {};
const a = new Float32Array([0, 1]);
const b = new Float32Array([0, 0.5]);

/** A drawing of a W x H canvas: syncing to pct (or not), the playhead at t s (zoom 100). */
function drawing(o: { pct?: number; t?: number; peaks?: [string, Float32Array][]; whole?: unknown[] } = {}): Drawn {
  const job = o.pct === undefined ? null : { kind: 'sync' as const, pct: o.pct };
  return drawnState(
    { width: W, height: H, job, playhead: o.t ?? 0, zoom: 100, scrollX: 0 },
    o.whole ?? [view, 1],
    new Map(o.peaks ?? []),
  );
}

const covers: Record<string, Rect> = { c1: { x: 98, y: 100, w: 204, h: 64 }, c2: { x: -50, y: 200, w: 100, h: 64 } };
const cover = (id: string) => covers[id] ?? null;

describe('the parts a change repaints', () => {
  it.each<[string, Drawn | null, Drawn, Rect[] | 'whole']>([
    ['a first drawing', null, drawing(), 'whole'],
    ['nothing changed', drawing({ pct: 0.2 }), drawing({ pct: 0.2 }), []],
    ['a new view', drawing(), drawing({ whole: [{}, 1] }), 'whole'],
    [
      'a sync step: the strip the veil grew by',
      drawing({ pct: 0.2 }),
      drawing({ pct: 0.25 }),
      [{ x: 199, y: 24, w: 52, h: 376 }],
    ],
    [
      'a playhead step: both columns',
      drawing({ t: 1 }),
      drawing({ t: 2 }),
      [
        { x: 92, y: 0, w: 17, h: H },
        { x: 192, y: 0, w: 17, h: H },
      ],
    ],
    [
      'peaks arriving: the clip they belong to',
      drawing({ peaks: [['c1', a]] }),
      drawing({
        peaks: [
          ['c1', a],
          ['c2', b],
        ],
      }),
      [{ x: 0, y: 200, w: 50, h: 64 }],
    ],
    ['new peaks for a clip', drawing({ peaks: [['c1', a]] }), drawing({ peaks: [['c1', b]] }), [covers.c1]],
    ['peaks of a clip the view lacks', drawing(), drawing({ peaks: [['gone', a]] }), []],
    ['peaks dropped', drawing({ peaks: [['c1', a]] }), drawing(), 'whole'],
    ['a veil grown over most of the canvas', drawing({ pct: 0 }), drawing({ pct: 0.8 }), 'whole'],
  ])('%s', (_, before, next, parts) => {
    expect(changedParts(before, next, 24, cover)).toEqual(parts);
  });

  it('draws many scattered parts as the rectangle around them', () => {
    const many = Object.fromEntries([1, 2, 3, 4, 5].map((i) => [`k${i}`, { x: i * 20, y: i * 10, w: 10, h: 10 }]));
    const peaks = Object.keys(many).map((id) => [id, a] as [string, Float32Array]);
    expect(changedParts(drawing(), drawing({ peaks }), 24, (id) => many[id] ?? null)).toEqual([
      { x: 20, y: 10, w: 90, h: 50 },
    ]);
  });
});
