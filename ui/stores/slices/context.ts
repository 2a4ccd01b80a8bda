// What the store's slices share: the core's client, the open project's id and a fresh read of
// it, and the counts of the imports under way (the import slice starts them, the core's events
// update them).
import type { StateCreator, StoreApi } from 'zustand/vanilla';
import type { BackendClient } from '../../client/backend';
import type { ProjectView } from '../../client/contract';
import type { AppState, ImportFiles } from '../app';
import { keepUnchangedRows } from '../project-helpers';
import { translateError } from '../translate';

export interface StoreContext {
  getBackend(): Promise<BackendClient>;
  /** The open project's id; throws before start-up made one. */
  projectId(): string;
  /** The open project as the core has it now, keeping the current clip and track lists it left unchanged. */
  reread(): Promise<ProjectView>;
  /** The counts of each import under way, by the id the core gave it. */
  imports: Map<string, ImportFiles>;
  /** Imports known to have answered: counts of theirs still on their way to the store are stale. */
  answeredImports: Set<string>;
  /**
   * Every import whose counts the page has heard, applied or still waiting for their frame: the
   * core sends an import's counts before its answer, so at the last answer all of these have
   * answered, even one none of whose counts has reached the store yet.
   */
  heardImports: Set<string>;
}

/** One slice of the store: its part of the state and actions, over the whole store. */
export type AppSlice<T> = StateCreator<AppState, [], [], T>;
/** The whole store's set and get as a slice receives them, for the steps its actions share. */
export type StoreSet = StoreApi<AppState>['setState'];
export type StoreGet = StoreApi<AppState>['getState'];

export function storeContext(getBackend: () => Promise<BackendClient>, get: () => AppState): StoreContext {
  const projectId = () => {
    const view = get().view;
    if (!view) throw new Error('No project yet');
    return view.project.id;
  };
  return {
    getBackend,
    projectId,
    reread: async () => keepUnchangedRows(get().view, await (await getBackend()).projectGet(projectId())),
    imports: new Map(),
    answeredImports: new Set(),
    heardImports: new Set(),
  };
}

export const errorText = (e: unknown) =>
  translateError(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

/** A failure that changes nothing the user sees (the state stays as it was), kept in the console. */
export function logFailure(what: string, e: unknown): void {
  console.warn(`${what} failed:`, e);
}

/**
 * The last import under way answered: the counts of all go, and theirs are ignored from now on.
 * An import's counts reach the store at the frame after the core sent them, which can come after
 * its answer.
 */
export function forgetImports({
  imports,
  answeredImports,
  heardImports,
}: Pick<StoreContext, 'imports' | 'answeredImports' | 'heardImports'>) {
  for (const id of imports.keys()) answeredImports.add(id);
  for (const id of heardImports) answeredImports.add(id);
  imports.clear();
  heardImports.clear();
}

/** The counts of the imports that reported, added up. */
export function importTotals(counts: ReadonlyMap<string, ImportFiles>): ImportFiles | null {
  if (counts.size === 0) return null;
  const sum: ImportFiles = { found: 0, done: 0, total: 0, probing: true };
  for (const c of counts.values()) {
    sum.found += c.found;
    sum.done += c.done;
    sum.total += c.total;
    sum.probing &&= c.probing;
  }
  return sum;
}
