import { describe, expect, it } from 'vitest';
import type { ClipRow, TrackRow } from '../../client/contract';
import { clip, track, view } from '../../stores/test-fixtures';
import {
  CANVAS_COLOR_NAMES,
  drawTimeline,
  LABEL_FONT,
  type CanvasColors,
  type DrawContext,
  type TimelineScene,
} from './draw';
import { MAX_BITMAP_PX, WaveformCache, type BitmapSurface } from './waveform-cache';

interface Call {
  op: string;
  args: unknown[];
  fill: unknown;
  stroke: unknown;
  width: number;
  alpha: number;
  font: string;
  dash: number[];
}

/** A 2D context that keeps every call with the style in force at that moment. */
function recordingContext(): DrawContext & { calls: Call[] } {
  const calls: Call[] = [];
  let dash: number[] = [];
  const ctx = {
    calls,
    fillStyle: '' as unknown,
    strokeStyle: '' as unknown,
    lineWidth: 1,
    globalAlpha: 1,
    font: '',
    textBaseline: 'alphabetic',
    textAlign: 'start',
    setLineDash: (d: number[]) => {
      dash = [...d];
    },
    // 6 px per UTF-16 unit, whatever the font.
    measureText: (text: string) => ({ width: text.length * 6 }),
  } as Record<string, unknown>;
  for (const op of [
    'drawImage',
    'setTransform',
    'clearRect',
    'fillRect',
    'beginPath',
    'moveTo',
    'lineTo',
    'quadraticCurveTo',
    'closePath',
    'fill',
    'stroke',
    'arc',
    'fillText',
    'save',
    'restore',
    'clip',
    'rect',
  ]) {
    ctx[op] = (...args: unknown[]) =>
      calls.push({
        op,
        args,
        fill: ctx.fillStyle,
        stroke: ctx.strokeStyle,
        width: ctx.lineWidth as number,
        alpha: ctx.globalAlpha as number,
        font: ctx.font as string,
        dash,
      });
  }
  return ctx as unknown as DrawContext & { calls: Call[] };
}

const colors = Object.fromEntries(CANVAS_COLOR_NAMES.map((n) => [n, `#${n}`])) as CanvasColors;

function scene(tracks: TrackRow[], clips: ClipRow[], over: Partial<TimelineScene> = {}): TimelineScene {
  return {
    width: 1000,
    height: 400,
    view: view(tracks, clips),
    zoom: 10,
    scrollX: 0,
    scrollY: 0,
    selectedClipId: null,
    job: null,
    playhead: 0,
    waveMode: 'mono',
    colors,
    peaks: new Map(),
    text: { event: (n) => `Event ${n}`, analyzing: 'analyzing…', notPrepared: 'not analyzed' },
    ...over,
  };
}

function draw(s: TimelineScene) {
  const ctx = recordingContext();
  drawTimeline(ctx, s);
  return ctx.calls;
}

const texts = (calls: Call[]) => calls.filter((c) => c.op === 'fillText').map((c) => c.args[0]);
const strokesIn = (calls: Call[], color: string) => calls.filter((c) => c.op === 'stroke' && c.stroke === color);

describe('clip outlines and badges', () => {
  const t = [track('t')];
  it.each([
    // status, selected, outline colour and width (or none), badge text (or none)
    ['failed', true, '#clip-selected', 2, '!'],
    ['failed', false, '#danger', 1, '!'],
    ['no_audio', false, '#danger', 1, '!'],
    ['too_short', false, '#danger', 1, '<3s'],
    ['by_clock', false, null, 0, '±1'],
    ['synced', false, null, 0, null],
    ['synced', true, '#clip-selected', 2, null],
  ] as const)('%s, selected %s: outline %s %s px, badge %s', (status, selected, outline, width, badge) => {
    const calls = draw(
      scene(t, [clip('c', 't', { sync_status: status, sync_offset_s: 1 })], { selectedClipId: selected ? 'c' : null }),
    );
    const outlines = [...strokesIn(calls, '#clip-selected'), ...strokesIn(calls, '#danger')];
    if (outline === null) expect(outlines).toEqual([]);
    else expect(outlines.map((c) => [c.stroke, c.width])).toEqual([[outline, width]]);
    const badges = texts(calls).filter((x) => x === '!' || x === '±1' || x === '<3s');
    expect(badges).toEqual(badge === null ? [] : [badge]);
  });

  it.each([
    // width px, name strip, badge, drift mark
    [61, true, true, true],
    [60, false, true, true],
    [41, false, true, true],
    [40, false, true, false],
    [25, false, true, false],
    [24, false, false, false],
  ])('a clip %s px wide: name %s, badge %s, drift mark %s', (w, name, badge, drift) => {
    const c = clip('c', 't', { duration_s: w / 10, sync_offset_s: 0, sync_status: 'failed', drift_corrected: true });
    const calls = draw(scene(t, [c]));
    expect(texts(calls).includes('c.mov')).toBe(name);
    expect(texts(calls).includes('!')).toBe(badge);
    expect(texts(calls).includes('~')).toBe(drift);
  });

  it.each([
    // clip width px, name, what the strip shows (6 px a character, the name from 6 px to 30 px short of the end)
    [200, 'VID_20250612_184512.MP4', 'VID_20250612_184512.MP4'],
    [120, 'VID_20250612_184512.MP4', 'VID_20250612_1…'],
    [61, 'C0001.MP4', 'C000…'],
    [100, 'Café tëst😀🎬.wav', 'Café tëst…'],
  ])('a clip %s px wide shows its name %s as %s', (w, name, shown) => {
    const c = clip('c', 't', { duration_s: w / 10, sync_offset_s: 0, display_name: name });
    const label = draw(scene(t, [c])).find((x) => x.op === 'fillText' && x.font === LABEL_FONT);
    expect(label?.args[0]).toBe(shown);
  });

  it('an unprepared clip too narrow for its note shows it cut with an ellipsis', () => {
    const raw = clip('c', 't', { prepared: false, sync_offset_s: 0, duration_s: 5 });
    expect(texts(draw(scene(t, [raw])))).toContain('not a…');
  });

  it('a muted track draws its clips at half opacity with the muted waveform', () => {
    const c = clip('c', 't', { sync_offset_s: 0 });
    const calls = draw(
      scene([track('t', { muted: true })], [c], { peaks: new Map([['c', new Float32Array([-0.5, 0.5])]]) }),
    );
    expect(calls.find((x) => x.op === 'fill' && x.fill === '#clip-video')?.alpha).toBe(0.5);
    expect(strokesIn(calls, '#waveform-muted')).toHaveLength(1);
    expect(strokesIn(calls, '#waveform')).toHaveLength(0);
  });

  it('an unprepared clip says analyzing during preparation, else not analyzed; a prepared one says nothing', () => {
    const t2 = [track('t')];
    const raw = clip('c', 't', { prepared: false, sync_offset_s: 0 });
    expect(texts(draw(scene(t2, [raw], { job: { kind: 'prepare', pct: 0.5 } })))).toContain('analyzing…');
    expect(texts(draw(scene(t2, [raw])))).toContain('not analyzed');
    const ready = draw(scene(t2, [{ ...raw, prepared: true }]));
    expect(texts(ready).filter((x) => x === 'analyzing…' || x === 'not analyzed')).toEqual([]);
  });
});

describe('overlapping clips', () => {
  const t = [track('t')];
  const over = [
    clip('f', 't', { sync_status: 'failed', sync_offset_s: 0, display_name: 'failed.mov' }),
    clip('s', 't', { sync_status: 'synced', sync_offset_s: 0, display_name: 'synced.mov' }),
    clip('u', 't', { sync_status: 'unsynced', sync_offset_s: null, display_name: 'new.mov' }),
  ];
  it.each([
    // selected → names in drawing order (the last on top)
    [null, ['new.mov', 'failed.mov', 'synced.mov']],
    ['f', ['new.mov', 'synced.mov', 'failed.mov']],
    ['u', ['failed.mov', 'synced.mov', 'new.mov']],
  ])('selected %s: drawn %j', (selected, names) => {
    const calls = draw(scene(t, over, { selectedClipId: selected }));
    expect(texts(calls).filter((x) => typeof x === 'string' && x.endsWith('.mov'))).toEqual(names);
  });

  it('draws the drift mark on a plate over the waveform', () => {
    const c = clip('c', 't', { duration_s: 10, sync_offset_s: 0, sync_status: 'synced', drift_corrected: true });
    const calls = draw(scene(t, [c], { peaks: new Map([['c', new Float32Array(1000).fill(0.9)]]) }));
    const mark = calls.findIndex((x) => x.op === 'fillText' && x.args[0] === '~');
    const lastIndex = (ok: (x: Call, i: number) => boolean) => calls.reduce((at, x, i) => (ok(x, i) ? i : at), -1);
    const waveform = lastIndex((x) => x.op === 'stroke' && x.stroke === '#waveform');
    const plate = lastIndex((x, i) => i < mark && x.op === 'fill' && x.fill === '#surface');
    expect(waveform).toBeGreaterThan(-1);
    expect(plate).toBeGreaterThan(waveform);
  });
});

describe('waveform', () => {
  const t = [track('t')];
  // 100 px wide at zoom 10, row 72: area from top + 21, 36 px high.
  const c = clip('c', 't', { duration_s: 10, sync_offset_s: 0 });
  const path = (calls: Call[], stroke: string) => {
    const i = calls.findIndex((x) => x.op === 'stroke' && x.stroke === stroke);
    const start = calls
      .slice(0, i)
      .map((x) => x.op)
      .lastIndexOf('beginPath');
    return calls
      .slice(start, i)
      .filter((x) => x.op === 'moveTo' || x.op === 'lineTo')
      .map((x) => x.args as number[]);
  };

  it('mono silence draws a 1 px stub per column; stereo silence draws nothing', () => {
    const silence = new Float32Array(200);
    const mono = path(draw(scene(t, [c], { peaks: new Map([['c', silence]]) })), '#waveform');
    expect(mono).toHaveLength(200);
    const top = 96 + 6 + 21;
    const bottom = top + 36 - 0.5;
    expect(mono[0]).toEqual([0.5, bottom]);
    expect(mono[1]).toEqual([0.5, bottom - 1]);
    const stereo = path(draw(scene(t, [c], { peaks: new Map([['c', silence]]), waveMode: 'stereo' })), '#waveform');
    for (let i = 0; i < stereo.length; i += 2) expect(stereo[i][1]).toBe(stereo[i + 1][1]);
  });

  it('draws only the columns on the canvas, and an odd trailing value is no pair', () => {
    const peaks = new Float32Array([-1, 1, -0.5, 0.5, 0.9]);
    const calls = draw(scene(t, [c], { peaks: new Map([['c', peaks]]), scrollX: 40, width: 30 }));
    const points = path(calls, '#waveform');
    expect(points).toHaveLength(60);
    expect(points.every(([x, y]) => Number.isFinite(x) && Number.isFinite(y) && x >= 0 && x <= 30)).toBe(true);
  });
});

describe('canvas furniture', () => {
  it('labels every group after the first with a dashed line one second before it', () => {
    const clips = [
      clip('a', 't', { sync_group_id: 'g1', sync_offset_s: 0 }),
      clip('b', 't', { sync_group_id: 'g2', sync_offset_s: 50 }),
      clip('c', 't', { sync_group_id: 'g3', sync_offset_s: 30 }),
    ];
    const calls = draw(scene([track('t')], clips));
    const labels = calls.filter((x) => x.op === 'fillText' && String(x.args[0]).startsWith('Event'));
    expect(labels.map((x) => x.args)).toEqual([
      ['Event 2', 296.5, 28],
      ['Event 3', 496.5, 28],
    ]);
    const dashed = calls.filter((x) => x.op === 'stroke' && x.dash.join() === '4,4');
    expect(dashed.map((x) => x.stroke)).toEqual(['#border-strong', '#border-strong']);
    expect(texts(draw(scene([track('t')], clips.slice(0, 1)))).filter((x) => String(x).startsWith('Event'))).toEqual(
      [],
    );
  });

  it('draws the playhead only on the canvas, on a half pixel, over everything', () => {
    const calls = draw(scene([track('t')], [], { playhead: 12.34, zoom: 10 }));
    const last = calls.filter((x) => x.op === 'stroke').at(-1)!;
    expect(last.stroke).toBe('#playhead');
    const i = calls.lastIndexOf(last);
    expect(calls[i - 2].args).toEqual([123.5, 0]);
    expect(calls.filter((x) => x.fill === '#playhead' && x.op === 'fill')).toHaveLength(1);
    expect(strokesIn(draw(scene([track('t')], [], { playhead: 200, zoom: 10 })), '#playhead')).toEqual([]);
  });

  it('veils the synchronised part while a sync runs', () => {
    const calls = draw(scene([track('t')], [], { job: { kind: 'sync', pct: 0.25 } }));
    expect(calls.find((x) => x.op === 'fillRect' && x.fill === 'rgba(91,156,255,.06)')?.args).toEqual([
      0, 24, 250, 376,
    ]);
  });
});

// A redraw for a playhead step, a selection or a job's progress takes each waveform from its
// bitmap; the bitmap is drawn again only when what it shows changes.
describe('waveform bitmaps', () => {
  function cached(ratio = 2) {
    const surfaces: (BitmapSurface & { ctx: ReturnType<typeof recordingContext> })[] = [];
    const cache = new WaveformCache(
      () => ratio,
      () => {
        const ctx = recordingContext();
        const surface = { width: 0, height: 0, ctx, getContext: () => ctx as never };
        surfaces.push(surface);
        return surface;
      },
    );
    const strokes = () => surfaces.reduce((n, s) => n + s.ctx.calls.filter((c) => c.op === 'stroke').length, 0);
    return { cache, surfaces, strokes };
  }
  const t = [track('t')];
  const c = clip('c', 't', { sync_offset_s: 1, duration_s: 30 });
  const peaks = new Map([['c', new Float32Array(3000).map((_, i) => Math.sin(i / 7))]]);

  it("draws a clip's waveform once and blits it at every redraw until its look changes", () => {
    const { cache, surfaces, strokes } = cached();
    const at = (over: Partial<TimelineScene>) => draw(scene(t, [c], { peaks, waveforms: cache, ...over }));
    const first = at({});
    expect(strokes()).toBe(1);
    expect(surfaces[0].width).toBe(600); // 30 s at zoom 10, 2 device px per CSS px
    const blits = first.filter((x) => x.op === 'drawImage');
    expect(blits.map((x) => x.args.slice(1))).toEqual([[10, 96 + 6 + 21, 300, 72 - 12 - 24]]);
    expect(strokesIn(first, '#waveform')).toEqual([]);
    for (const over of [
      { playhead: 12 },
      { selectedClipId: 'c' },
      { job: { kind: 'sync' as const, pct: 0.5 } },
      { scrollX: 40 },
    ])
      at(over);
    expect(strokes()).toBe(1);
    at({ zoom: 20 });
    at({ waveMode: 'stereo' });
    at({ peaks: new Map([['c', new Float32Array(3000).fill(0.5)]]) });
    expect(strokes()).toBe(4);
    // The same surface is drawn again: one bitmap per clip.
    expect(surfaces).toHaveLength(1);
  });

  it('draws a clip too wide to keep straight onto the canvas, its on-screen columns only', () => {
    const { cache, strokes } = cached(1);
    const zoom = (MAX_BITMAP_PX + 100) / 30;
    const calls = draw(scene(t, [c], { peaks, waveforms: cache, zoom, scrollX: 5000 }));
    expect(strokes()).toBe(0);
    expect(calls.filter((x) => x.op === 'drawImage')).toEqual([]);
    expect(strokesIn(calls, '#waveform')).toHaveLength(1);
    // One column per canvas pixel (1000) and the few lines of the ruler and rows; the whole clip
    // would be 8300.
    expect(calls.filter((x) => x.op === 'moveTo').length).toBeLessThan(1300);
  });
});
