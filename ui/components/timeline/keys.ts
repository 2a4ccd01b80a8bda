// The timeline's plain keys, from one capture listener on the window. Keys go to the control that
// owns them first: text fields, menus, list boxes, selects, sliders and dialogs keep every key,
// a focused button keeps Enter, and Space too when the keyboard brought focus there (a button that
// a click focused keeps it in WebKitGTK, and Space after a click means playback), and Tab is taken
// only from the page body or the timeline.
import type { AppState } from '../../stores/app';
import { clipStart } from '../../stores/project-helpers';
import { nextClipId } from './geometry';

/** What a key acts on: the store's state of this moment, the settings sheet, fit and the view's element. */
export interface TimelineKeyContext {
  store: AppState;
  settingsOpen: boolean;
  fit: () => void;
  /** The timeline's own element: Tab is taken when focus is inside it. */
  root: Element | null;
}

const OWNING_CONTROLS = [
  'input',
  'textarea',
  'select',
  '[contenteditable]:not([contenteditable="false"])',
  '[role="menu"]',
  '[role="menubar"]',
  '[role="listbox"]',
  '[role="slider"]',
  '[role="dialog"]',
  '[role="alertdialog"]',
].join(',');

/** The button the pointer last pressed, until the keyboard moves focus (Tab). */
let pointerButton: Element | null = null;

/** Capture listener for pointer presses: remembers the button pressed. */
export function notePointerDown(e: Event): void {
  pointerButton = e.target instanceof Element ? e.target.closest('button') : null;
}

/** True when the focused element handles keys itself. */
function focusOwnsKeys(focused: Element | null): boolean {
  return focused !== null && focused.closest(OWNING_CONTROLS) !== null;
}

/** Acts on a key; returns true when the key was the timeline's. */
export function handleTimelineKey(e: KeyboardEvent, ctx: TimelineKeyContext): boolean {
  const focused = document.activeElement;
  if (ctx.settingsOpen || e.metaKey || e.ctrlKey || e.altKey) return false;
  if (focused && focused !== document.body && focusOwnsKeys(focused)) return false;
  const isSpace = e.key === ' ' || e.code === 'Space';
  if (e.key === 'Tab') pointerButton = null;
  const button = focused?.closest('button') ?? null;
  if (button && (e.key === 'Enter' || (isSpace && button !== pointerButton))) return false;

  const s = ctx.store;
  const view = s.view;
  const act = (): boolean => {
    switch (e.key) {
      case '\\':
        ctx.fit();
        return true;
      case '2':
      case '=':
      case '+':
        s.zoomTo(s.zoom * 1.25);
        return true;
      case '1':
      case '-':
        s.zoomTo(s.zoom / 1.25);
        return true;
      case 'Delete':
      case 'Backspace':
        if (s.selectedClipId === null) return false;
        s.askRemove('clip', s.selectedClipId);
        return true;
    }
    if (isSpace) {
      if (!e.repeat) s.setPlaying(!s.playing);
      return true;
    }
    switch (e.key) {
      case 'p':
      case 'P':
        s.togglePlayer();
        return true;
      case 'ArrowRight':
      case 'ArrowLeft':
        s.stepFrames((e.key === 'ArrowRight' ? 1 : -1) * (e.shiftKey ? 5 : 1));
        return true;
      case 'ArrowDown':
      case 'ArrowUp': {
        if (e.shiftKey) {
          s.jumpUnsynced(e.key === 'ArrowDown' ? 1 : -1);
          return true;
        }
        const clip = view?.clips.find((c) => c.id === s.selectedClipId);
        if (clip && view) {
          const start = clipStart(clip, view.clips);
          s.setPlayhead(e.key === 'ArrowDown' ? start : start + clip.duration_s);
        }
        return true;
      }
      case 'Home':
        s.setPlayhead(0);
        return true;
      case 'Tab': {
        const fromPage = !focused || focused === document.body || (ctx.root?.contains(focused) ?? false);
        if (!fromPage || !view || view.clips.length === 0) return false;
        s.select(nextClipId(view.clips, s.selectedClipId, e.shiftKey ? -1 : 1));
        return true;
      }
      case 'Escape':
        s.select(null);
        return true;
    }
    return false;
  };
  if (!act()) return false;
  if (e.key !== 'Escape') e.preventDefault();
  return true;
}
