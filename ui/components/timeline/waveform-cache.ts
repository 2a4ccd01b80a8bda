// Each clip's waveform drawn once into a bitmap of its own and reused by every redraw until what
// it shows changes (its width on screen, the row height, the style, the colour, the peaks, the
// pixel ratio): a playhead step, a selection, a job's progress or a scroll then redraws the canvas
// from these bitmaps instead of building every waveform's path again. Sizes are CSS px.
import type { WaveMode } from '../../stores/settings';
import { strokeWaveform, type DrawContext } from './draw';

/** Wider bitmaps are not kept (a clip zoomed far in): its on-screen columns are drawn each time. */
export const MAX_BITMAP_PX = 8192;

/** What a waveform bitmap is drawn for. */
export interface WaveformLook {
  w: number;
  height: number;
  waveMode: WaveMode;
  color: string;
}

/** A surface to draw one bitmap on: a canvas element in the page. */
export interface BitmapSurface {
  width: number;
  height: number;
  getContext(kind: '2d'): (DrawContext & Pick<CanvasRenderingContext2D, 'setTransform' | 'clearRect'>) | null;
}

/** A kept bitmap and its size in CSS px. */
export interface WaveformBitmap {
  image: CanvasImageSource;
  width: number;
  height: number;
}

/** The bitmaps the timeline draws from. */
export interface WaveformBitmaps {
  /** The clip's bitmap for these peaks and this look, drawn now when needed; null when not kept. */
  bitmap(clipId: string, peaks: Float32Array, look: WaveformLook): WaveformBitmap | null;
}

interface Entry {
  peaks: Float32Array;
  key: string;
  bitmap: WaveformBitmap;
}

export class WaveformCache implements WaveformBitmaps {
  private readonly entries = new Map<string, Entry>();

  constructor(
    private readonly ratio: () => number = () => window.devicePixelRatio || 1,
    private readonly makeSurface: () => BitmapSurface = () => document.createElement('canvas') as BitmapSurface,
  ) {}

  bitmap(clipId: string, peaks: Float32Array, look: WaveformLook): WaveformBitmap | null {
    const ratio = this.ratio();
    const pxW = Math.ceil(look.w * ratio);
    const pxH = Math.ceil(look.height * ratio);
    if (pxW > MAX_BITMAP_PX || pxW <= 0 || pxH <= 0) return null;
    const key = `${look.w}|${look.height}|${look.waveMode}|${look.color}|${ratio}`;
    const kept = this.entries.get(clipId);
    if (kept && kept.peaks === peaks && kept.key === key) return kept.bitmap;
    const surface = kept && kept.bitmap.image ? (kept.bitmap.image as unknown as BitmapSurface) : this.makeSurface();
    surface.width = pxW;
    surface.height = pxH;
    const ctx = surface.getContext('2d');
    if (!ctx) return null;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, look.w, look.height);
    strokeWaveform(
      ctx,
      peaks,
      { x0: 0, w: look.w, top: 0, height: look.height },
      look.waveMode,
      {
        first: 0,
        end: look.w,
      },
      look.color,
    );
    const bitmap = { image: surface as unknown as CanvasImageSource, width: pxW / ratio, height: pxH / ratio };
    this.entries.set(clipId, { peaks, key, bitmap });
    return bitmap;
  }

  /** Lets go of the bitmaps of clips that are no longer shown. */
  keepOnly(clipIds: ReadonlySet<string>) {
    for (const id of this.entries.keys()) if (!clipIds.has(id)) this.entries.delete(id);
  }
}
