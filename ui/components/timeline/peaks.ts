// Loads the waveform peaks of prepared clips, one `clip_peaks` request at a time. A new pass
// supersedes the running one, whose answers are then dropped; empty answers are not kept, so the
// clip is asked for again by the next pass.
import type { ClipRow } from '../../client/contract';
import { normalizePeaks } from './geometry';

export interface PeaksSource {
  clipPeaks(projectId: string, clipId: string): Promise<Float32Array>;
}

/** The view's peaks cache and its loading passes. */
export class PeaksLoader {
  /** Normalised peaks by clip id; entries stay for the loader's life. */
  readonly cache = new Map<string, Float32Array>();
  private generation = 0;

  constructor(
    private readonly source: () => Promise<PeaksSource>,
    private readonly onStored: () => void,
  ) {}

  /** Starts a pass over the clips; resolves when it ends, is superseded or fails. */
  async load(projectId: string, clips: readonly ClipRow[]): Promise<void> {
    const pass = ++this.generation;
    try {
      const client = await this.source();
      for (const clip of clips) {
        if (pass !== this.generation) return;
        if (!clip.prepared || this.cache.has(clip.id)) continue;
        const peaks = await client.clipPeaks(projectId, clip.id);
        if (pass !== this.generation) return;
        if (peaks.length === 0) continue;
        this.cache.set(clip.id, normalizePeaks(peaks));
        this.onStored();
      }
    } catch {
      // A failed request ends this pass; the next view starts another.
    }
  }

  /** Supersedes the running pass without starting another (the view unmounts). */
  stop() {
    this.generation++;
  }
}
