// The page's store of project state and its actions: the only place that changes project state
// in the core. Its slices (project, jobs, notices, playback, timeline) live in slices/; this file
// puts them together and holds the records they share.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { getBackend, type BackendClient } from '../client/backend';
import type { JobKind, MessageVars } from '../client/contract';
import { storeContext } from './slices/context';
import { createJobsSlice, type JobsSlice } from './slices/jobs';
import { createNoticesSlice, type NoticesSlice } from './slices/notices';
import { createPlaybackSlice, type PlaybackSlice } from './slices/playback';
import { createProjectSlice, type ProjectSlice } from './slices/project';
import { createTimelineSlice, type TimelineSlice } from './slices/timeline';

export * from './project-helpers';

export type Step = 'add' | 'sync' | 'export';
export type ToastKind = 'success' | 'info' | 'danger';

/** The job that last reported progress. */
export interface JobRecord {
  id: string;
  kind: JobKind;
  phase: string;
  pct: number;
  message: string;
  vars: MessageVars | null;
}
/** The files of the imports under way as the core has counted them so far. */
export interface ImportFiles {
  /** Media files found by the walks. */
  found: number;
  /** Files probed, of `total`, once every import's walk has ended. */
  done: number;
  total: number;
  /** Every import has finished walking and counts probes. */
  probing: boolean;
}
export interface Toast {
  id: number;
  kind: ToastKind;
  /** Final text, translated when raised. */
  text: string;
}
export interface PendingRemove {
  kind: 'clip' | 'track';
  id: string;
  name: string;
}
export interface PendingProxies {
  paths: string[];
  target: string | null;
  n: number;
}

export { DANGER_TOAST_MS, TOAST_MS } from './slices/notices';
export { ZOOM_MAX, ZOOM_MIN } from './slices/timeline';

/** The whole store: one slice per concern, each in its own file under slices/. */
export type AppState = ProjectSlice & JobsSlice & NoticesSlice & PlaybackSlice & TimelineSlice;

/**
 * The pickers of the new-source slot and the empty state are usable while nothing runs or while
 * earlier sources are analysed. Drops, Ctrl+F and the proxies answer add media during any job: the
 * core imports beside it, and a sync that ran without the new clips leaves them unsynced.
 */
export function canAddMedia(job: JobRecord | null): boolean {
  return job === null || job.kind === 'prepare';
}

/** A store over the given client; the page has one, tests make their own. */
export function createAppStore(getBackend: () => Promise<BackendClient>): StoreApi<AppState> {
  return createStore<AppState>()((set, get, api) => {
    const ctx = storeContext(getBackend, get);
    return {
      ...createProjectSlice(ctx)(set, get, api),
      ...createJobsSlice(ctx)(set, get, api),
      ...createNoticesSlice()(set, get, api),
      ...createPlaybackSlice()(set, get, api),
      ...createTimelineSlice()(set, get, api),
    };
  });
}

/** The page's one store. */
export const appStore = createAppStore(getBackend);

/** Subscribes a component to part of the store. */
export function useAppStore<T>(selector: (state: AppState) => T): T {
  return useStore(appStore, selector);
}
