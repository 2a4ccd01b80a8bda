// The desktop shell's script bridge, `window.__QUILLET__`, present only inside the shell. Only the
// back-end client talks to it. Drop positions arrive in physical (device) pixels.

/** A position on the page; physical pixels from the shell, CSS pixels after the client. */
export interface Point {
  x: number;
  y: number;
}

/** Payload of the shell's drag-and-drop events. */
export interface ShellDragPayload {
  paths?: string[] | null;
  position?: Point | null;
}

/** The bridge object the shell installs before the page's scripts run. */
export interface ShellBridge {
  /** "linux" on this shell. */
  platform: string;
  /** The application's version text. */
  version: string;
  /** Sends a command; resolves with its JSON answer or rejects with the refusal text. */
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  /**
   * Subscribes to an event; the callback gets its payload and when the core sent it. Returns the
   * unsubscribe function.
   */
  listen(eventName: string, callback: (payload: unknown, meta?: { emittedAt: number }) => void): () => void;
  /** URL under which the shell serves a local media file. */
  mediaUrl(path: string): string;
  /** Ends the application. */
  quit(): void;
}

/** The shell's events for files dragged over the page's web view, in the order they can come. */
export const DRAG_EVENTS = {
  enter: 'drag:enter',
  over: 'drag:over',
  drop: 'drag:drop',
  leave: 'drag:leave',
} as const;

/** The bridge when the page runs inside the shell, else null. */
export function shellBridge(): ShellBridge | null {
  if (typeof window === 'undefined') return null;
  const bridge = (window as unknown as { __QUILLET__?: ShellBridge }).__QUILLET__;
  return bridge && typeof bridge.invoke === 'function' ? bridge : null;
}

/** The shell's platform name ("linux"), or null in a plain browser. */
export function shellPlatform(): string | null {
  return shellBridge()?.platform ?? null;
}
