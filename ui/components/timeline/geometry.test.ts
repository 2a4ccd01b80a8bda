import { describe, expect, it } from 'vitest';
import type { ClipRow } from '../../client/contract';
import { clip, track, view } from '../../stores/test-fixtures';
import { clipLine } from './TimelineToolbar';
import {
  maxScrollX,
  verticalThumb,
  clipAt,
  loweredClips,
  scrollToShow,
  clipBox,
  eventMarkers,
  fitZoom,
  followScroll,
  formatRulerTime,
  fpsText,
  maxScrollY,
  nextClipId,
  normalizePeaks,
  rowHeight,
  rulerStep,
  rulerTicks,
  sliderToZoom,
  zoomToSlider,
} from './geometry';

describe('ruler', () => {
  it.each([
    [400, 0.2],
    [100, 1],
    [12, 10],
    [8, 10],
    [5, 30],
    [1, 120],
    [0.1, 1800],
    [0.05, 1800],
    [0.01, 3600],
  ])('at zoom %s the step is %s s', (zoom, step) => expect(rulerStep(zoom)).toBe(step));

  it.each([
    [0, '00:00'],
    [75, '01:15'],
    [12.5, '00:12.5'],
    [3725, '1:02:05'],
    [59.5, '00:59.5'],
    [3600, '1:00:00'],
    // Sums of steps that land a hair off a boundary still read as the boundary.
    [0.1 + 0.2, '00:00.3'],
    [2.9999999999, '00:03'],
    [179.99999999, '03:00'],
    [59.9999999, '01:00'],
  ])('formats %s as %s', (t, text) => expect(formatRulerTime(t)).toBe(text));

  it('after any scroll every label is k × step, with seconds below 60 and no stray decimal', () => {
    for (const zoom of [400, 333, 123.4, 41, 12, 7.7, 0.9, 0.05]) {
      const step = rulerStep(zoom);
      for (let scrollX = 0; scrollX < 200000; scrollX += 4973.3) {
        const ticks = rulerTicks(zoom, scrollX, 1200);
        expect(ticks.length).toBeGreaterThan(0);
        expect(ticks[0].x).toBeLessThanOrEqual(0);
        for (const { t, x } of ticks) {
          expect(x).toBeLessThan(1200);
          const k = Math.round(t / step);
          expect(Math.abs(t - k * step)).toBeLessThan(1e-9);
          const label = formatRulerTime(t);
          expect(label).toMatch(/^(\d+:)?\d\d:[0-5]\d(\.\d)?$/);
          if (step >= 1) expect(label).not.toContain('.');
          if (step < 1 && Math.abs(t - Math.round(t)) < 1e-6) expect(label).not.toContain('.');
        }
      }
    }
  });
});

describe('zoom', () => {
  it.each([
    [100, 400],
    [0, 0.05],
    [61, 12],
  ])('slider %s is about zoom %s', (slider, zoom) => {
    expect(sliderToZoom(slider)).toBeCloseTo(zoom, 0);
    expect(zoomToSlider(zoom)).toBe(slider);
  });

  it('one slider step multiplies the zoom by about 1.094', () => {
    expect(sliderToZoom(51) / sliderToZoom(50)).toBeCloseTo(1.094, 3);
  });

  it.each([
    // playhead s, zoom, scrollX, canvas width: new scrollX or null
    [50, 10, 0, 600, null], // x 500: inside
    [56, 10, 0, 600, null], // x 560: exactly 40 px before the edge
    [56.1, 10, 0, 600, 521], // x 561: past it, back to 40 px from the left
    [10, 10, 200, 600, 60], // left of the view
    [2, 10, 30, 600, 0], // never below 0
  ])('following playhead %s at zoom %s from scroll %s in %s px gives %s', (playhead, zoom, scrollX, width, next) => {
    const got = followScroll(playhead, zoom, scrollX, width);
    if (next === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(next, 6);
  });

  it('fit puts the whole timeline in the canvas less the margin', () => {
    const clips = [
      clip('a', 't', { duration_s: 60 }),
      clip('b', 't', { duration_s: 40, sort_order: 1, sync_offset_s: 60 }),
    ];
    // A body 1244 px wide: its canvas beside the 220 px header column.
    expect(fitZoom(1244 - 220, clips)).toBe(10);
    expect(fitZoom(1024, [])).toBeNull();
    expect(fitZoom(20, clips)).toBeNull();
  });
});

describe('rows and hit test', () => {
  it.each([
    [1, 72],
    [6, 72],
    [7, 44],
    [30, 44],
  ])('%s tracks have rows %s px high', (n, h) => expect(rowHeight(n)).toBe(h));

  it('the vertical scroll reaches the last row and no further', () => {
    expect(maxScrollY(3, 600)).toBe(0);
    expect(maxScrollY(10, 300)).toBe(96 + 10 * 44 - 300);
  });

  it('a clip is never narrower than 2 px', () => {
    const c = clip('a', 't', { duration_s: 0.001, sync_offset_s: 5 });
    expect(clipBox(c, [c], 1, 72, 12, 30)).toEqual({ x0: 30, w: 2, top: 96 + 72 + 6, height: 60 });
  });

  const v = view(
    [track('t1'), track('t2')],
    [
      clip('a', 't1', { sync_offset_s: 0, duration_s: 10 }),
      clip('b', 't1', { sync_offset_s: 5, duration_s: 10 }),
      clip('c', 't2', { sync_offset_s: 20, duration_s: 10 }),
    ],
  );
  it.each([
    [10, 20, 0, null], // ruler
    [10, 95, 0, null], // band
    [10, 100, 0, 'a'],
    [110, 100, 0, 'a'], // both cover 9.2 s: the first in view order
    [179, 100, 0, 'b'],
    [250, 100, 0, null], // after b, on track 1
    [250, 170, 0, 'c'],
    [250, 250, 0, null], // below the last row
    [250, 100, 70, 'c'], // scrolled down by a row
    [250, 20, 150, null], // the ruler stays on top when scrolled
    [110, 164, 0, 'b'], // b lies beneath a, drawn 4 px lower: its lower edge finds it
  ])('(%s, %s) scrolled %s finds %s', (x, y, scrollY, id) => {
    expect(clipAt(v, { zoom: 12, scrollX: 0, scrollY }, x, y)?.id ?? null).toBe(id);
  });

  it.each([
    // clips of one track (id, start, duration, synced), selected → drawn lower
    [
      'apart',
      [
        ['a', 0, 10, true],
        ['b', 10, 5, true],
      ],
      null,
      [],
    ],
    [
      'within half a millisecond',
      [
        ['a', 0, 10, true],
        ['b', 9.9996, 5, true],
      ],
      null,
      [],
    ],
    [
      'an unmatched clip wholly under a synced one',
      [
        ['s', 0, 60, true],
        ['u', 20, 3, false],
      ],
      null,
      ['u'],
    ],
    [
      'the same, selected: the synced one goes under',
      [
        ['s', 0, 60, true],
        ['u', 20, 3, false],
      ],
      'u',
      ['s'],
    ],
    [
      'three in a chain: all but the top one',
      [
        ['a', 0, 10, true],
        ['b', 5, 10, true],
        ['c', 12, 10, true],
      ],
      null,
      ['b', 'c'],
    ],
  ] as const)('%s', (_name, spans, selected, expected) => {
    const clips = spans.map(([id, start, duration_s, synced]) =>
      clip(id, 't', { sync_offset_s: start, duration_s, sync_status: synced ? 'synced' : 'failed' }),
    );
    // Other tracks never lower a clip.
    clips.push(clip('other', 'u', { sync_offset_s: 0, duration_s: 100, sync_status: 'synced' }));
    expect([...loweredClips(clips, selected)].sort()).toEqual(expected);
  });
});

describe('bringing a span into view', () => {
  it.each([
    // span start and end, scroll, view size, margin → scroll
    [100, 200, 0, 600, 24, 0], // already in view
    [700, 800, 0, 600, 24, 224], // right of the view: its end comes 24 px from the right
    [50, 150, 300, 600, 24, 26], // left of the view: its start comes 24 px from the left
    [580, 650, 0, 600, 24, 74], // partly shown: whole now
    [100, 900, 0, 600, 24, 0], // longer than the view and partly shown: stays
    [2000, 3000, 0, 600, 24, 1976], // longer than the view and out of it: its start comes in
    [240, 312, 96, 400, 0, 96], // a row in view
    [456, 528, 96, 400, 0, 128], // a row below the view
  ])('[%s, %s] from %s in %s px with margin %s: %s', (start, end, scroll, size, margin, expected) => {
    expect(scrollToShow(start, end, scroll, size, margin)).toBe(expected);
  });
});

describe('event markers', () => {
  it('mark each group after the first, in order of its earliest clip', () => {
    const clips = [
      clip('a', 't', { sync_group_id: 'g2', sync_offset_s: 300 }),
      clip('b', 't', { sync_group_id: 'g1', sync_offset_s: 10 }),
      clip('c', 't', { sync_group_id: 'g2', sync_offset_s: 200 }),
      clip('d', 't', { sync_group_id: 'g3', sync_offset_s: 100 }),
      clip('e', 't', { sync_group_id: null, sync_offset_s: 1 }),
    ];
    expect(eventMarkers(clips)).toEqual([
      { n: 2, start: 100 },
      { n: 3, start: 200 },
    ]);
    expect(eventMarkers(clips.slice(1, 2))).toEqual([]);
  });
});

describe('normalizePeaks', () => {
  it.each([
    ['all zeros stay', [0, 0, 0, 0], [0, 0, 0, 0]],
    ['a quiet recording gets at most 20 times', [-0.01, 0.01], [-0.2, 0.2]],
    ['a full-scale recording comes down to 0.9', [-1, 1], [-0.9, 0.9]],
    ['non-finite values become 0', [NaN, 0.5, Infinity, -0.5], [0, 0.9, 0, -0.9]],
  ])('%s', (_name, input, output) => {
    const got = Array.from(normalizePeaks(input));
    output.forEach((v, i) => expect(got[i]).toBeCloseTo(v, 5));
  });
});

describe('clip line and Tab order', () => {
  it.each([
    [25, 1, '25'],
    [30000, 1001, '29.97'],
    [24000, 1001, '23.98'],
    [50, 2, '25'],
  ])('%s/%s fps reads %s', (n, d, text) => expect(fpsText(n, d)).toBe(text));

  it('Tab walks clips by start, equal starts in view order, wrapping both ways', () => {
    const clips = [
      clip('late', 't', { sync_offset_s: 50 }),
      clip('first', 't', { sync_offset_s: 0 }),
      clip('tie', 't', { sync_offset_s: 0 }),
    ];
    expect(nextClipId(clips, null, 1)).toBe('first');
    expect(nextClipId(clips, null, -1)).toBe('late');
    expect(nextClipId(clips, 'first', 1)).toBe('tie');
    expect(nextClipId(clips, 'late', 1)).toBe('first');
    expect(nextClipId(clips, 'first', -1)).toBe('late');
    expect(nextClipId(clips, 'gone', -1)).toBe('late');
    expect(nextClipId([], null, 1)).toBeNull();
  });
});

describe('the selected clip line', () => {
  const t = (key: string, vars?: Record<string, unknown> | null) => `${key}${vars ? JSON.stringify(vars) : ''}`;
  it.each([
    [{}, 'c.mov · 10.0 s · 25 fps'],
    [
      { fps_num: null, sync_confidence: 12.5, sync_status: 'by_clock' },
      'c.mov · 10.0 s · tl.confidence{"n":13} · tl.byClockHint',
    ],
    [{ fps_num: 0, drift_ppm: 1.5 }, 'c.mov · 10.0 s · tl.drift{"n":"+2"}'],
    [{ fps_num: 0, drift_ppm: -2.5 }, 'c.mov · 10.0 s · tl.drift{"n":"-3"}'],
    // Below half a ppm: no "+0".
    [{ fps_num: 0, drift_ppm: 0.4 }, 'c.mov · 10.0 s'],
    [{ fps_num: 0, drift_ppm: -0.49 }, 'c.mov · 10.0 s'],
  ] as const)('%o reads %s', (over, line) => {
    expect(clipLine(clip('c', 't', over as Partial<ClipRow>), t)).toBe(line);
  });
});

describe('scroll bounds', () => {
  it.each([
    // clips' end s, zoom, canvas width → largest scrollX
    [200, 12, 880, 2400 + 120 - 880],
    [71, 12, 875, 852 + 120 - 875], // ends 1 px into the fit margin
    [71, 12, 876, 0], // whole beside the fit margin: no scroll at all
    [50, 12, 880, 0],
    [0, 12, 880, 0],
  ])('a timeline of %s s at %s px/s on %s px scrolls to %s', (end, zoom, width, expected) => {
    const clips = end > 0 ? [clip('a', 't', { sync_offset_s: 0, duration_s: end })] : [];
    expect(maxScrollX(clips, zoom, width)).toBe(expected);
  });

  it.each([
    // tracks, body height, scrollY → thumb (null while the rows fit)
    [3, 500, 0, null],
    [6, 487, 0, { top: 24, height: (487 / 528) * 463 }],
    [6, 487, 41, { top: 24 + (41 / 528) * 463, height: (487 / 528) * 463 }],
  ])('%s tracks in %s px scrolled %s: %j', (tracks, bodyH, scrollY, expected) => {
    expect(verticalThumb(tracks, bodyH, scrollY)).toEqual(expected);
  });
});
