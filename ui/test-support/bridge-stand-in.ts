// The tests' one stand-in for the shell's bridge: it answers commands from fixed answers and from
// handlers a test adds, records every command, and hands the core's events to the page's
// listeners. `standInBridge` reads nothing outside itself, so page tests can send its source into
// the browser (see page-tests/browser.ts); unit tests call it, or `installStandIn`, directly.
import type { ShellBridge } from '../client/bridge';
import { appVersion } from './app-version';

export interface StandInSetup {
  /** "linux" unless told. */
  platform?: string;
  /** The application's version (app-version.ts) where installStandIn or the page tests put it; "" unless told. */
  version?: string;
  /** Fixed answers by command name; each call gets its own copy. */
  answers?: Record<string, unknown>;
  /**
   * What a command without an answer or handler gets: refused with "{name} is not available here"
   * (the default), or answered null.
   */
  otherCommands?: 'refused' | 'null';
  /** Media URLs: this prefix and the path as it is; without one, a closed port and the path encoded. */
  mediaBase?: string;
}

/** Answers one command from its arguments; what it returns (a promise too) is the answer as it is. */
export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface StandIn {
  bridge: ShellBridge;
  /** Every command sent, in order. */
  calls: { name: string; args: Record<string, unknown> }[];
  /** The fixed answers, by command name; a test may change them. */
  answers: Record<string, unknown>;
  /** Handlers by command name; they come before the fixed answers. */
  handlers: Map<string, CommandHandler>;
  /** Answers `name` with `handler` from now on. */
  handle(name: string, handler: CommandHandler): void;
  /** The project that project_new and project_get answer from now on. */
  setProject(view: unknown): void;
  /** Sends an event of the core to its listeners, sent now unless `meta` says otherwise. */
  emit(name: string, payload: unknown, meta?: { emittedAt: number }): void;
  /** How many listeners the event has. */
  listenerCount(name: string): number;
}

export function standInBridge(setup: StandInSetup = {}): StandIn {
  const answers: Record<string, unknown> = { ...setup.answers };
  const handlers = new Map<string, CommandHandler>();
  const listeners = new Map<string, Set<(payload: unknown, meta?: { emittedAt: number }) => void>>();
  const calls: StandIn['calls'] = [];
  const bridge: ShellBridge = {
    platform: setup.platform ?? 'linux',
    version: setup.version ?? '',
    invoke: async (name, args) => {
      calls.push({ name, args });
      const handler = handlers.get(name);
      if (handler) return handler(args);
      if (name in answers) return answers[name] === undefined ? null : JSON.parse(JSON.stringify(answers[name]));
      if (setup.otherCommands === 'null') return null;
      throw `${name} is not available here`;
    },
    listen: (name, callback) => {
      const set = listeners.get(name) ?? new Set();
      listeners.set(name, set.add(callback));
      return () => void set.delete(callback);
    },
    mediaUrl: (path) =>
      setup.mediaBase === undefined ? `http://127.0.0.1:9/${encodeURIComponent(path)}` : setup.mediaBase + path,
    quit: () => undefined,
  };
  return {
    bridge,
    calls,
    answers,
    handlers,
    handle: (name, handler) => void handlers.set(name, handler),
    setProject: (view) => {
      answers.project_new = view;
      answers.project_get = view;
    },
    emit: (name, payload, meta = { emittedAt: Date.now() }) =>
      [...(listeners.get(name) ?? [])].forEach((callback) => callback(payload, meta)),
    listenerCount: (name) => listeners.get(name)?.size ?? 0,
  };
}

/** A stand-in put where the shell puts its bridge, for a unit test; `removeStandIn` takes it away. */
export function installStandIn(setup: StandInSetup = {}): StandIn {
  const standIn = standInBridge({ version: appVersion, ...setup });
  (window as unknown as { __QUILLET__?: ShellBridge }).__QUILLET__ = standIn.bridge;
  return standIn;
}

export function removeStandIn(): void {
  delete (window as unknown as { __QUILLET__?: ShellBridge }).__QUILLET__;
}
