import { afterEach, describe, expect, it } from 'vitest';
import { createAppStore } from '../../stores/app';
import { clip, fakeClient, track, view } from '../../stores/test-fixtures';
import { handleTimelineKey, notePointerDown } from './keys';

function setup(focusHtml: string | null, selected: string | null = 'b') {
  document.body.innerHTML = `<div id="timeline"><canvas></canvas></div><div id="elsewhere">${focusHtml ?? ''}</div>`;
  const focusable = document.querySelector<HTMLElement>('#elsewhere [data-focus]');
  focusable?.focus();
  const client = fakeClient();
  const store = createAppStore(async () => client);
  store.setState({
    view: view(
      [track('t')],
      [clip('a', 't', { sync_offset_s: 0 }), clip('b', 't', { sync_offset_s: 20, duration_s: 5 })],
    ),
    selectedClipId: selected,
  });
  let fitted = 0;
  const press = (key: string, over: KeyboardEventInit = {}, settingsOpen = false) => {
    const e = new KeyboardEvent('keydown', { key, cancelable: true, ...over });
    const taken = handleTimelineKey(e, {
      store: store.getState(),
      settingsOpen,
      fit: () => fitted++,
      root: document.getElementById('timeline'),
    });
    return { taken, prevented: e.defaultPrevented };
  };
  return { store, press, fitted: () => fitted };
}

afterEach(() => {
  document.body.innerHTML = '';
});

describe('timeline keys', () => {
  it.each([
    ['a text field', '<input data-focus>'],
    ['a range input', '<input type="range" data-focus>'],
    ['a menu', '<div role="menu"><div role="menuitem" tabindex="0" data-focus>x</div></div>'],
    ['a slider', '<span role="slider" tabindex="0" data-focus></span>'],
    ['a dialog', '<div role="dialog"><button data-focus>ok</button></div>'],
    ['a list box', '<div role="listbox" tabindex="0" data-focus></div>'],
  ])('inside %s every key stays with the control', (_name, html) => {
    const { press, store } = setup(html);
    for (const key of [' ', 'ArrowRight', 'Tab', 'Home', '2', 'Escape']) expect(press(key).taken).toBe(false);
    expect(store.getState().playing).toBe(false);
    expect(store.getState().selectedClipId).toBe('b');
  });

  it('a focused button keeps Enter and Space, but not the other keys', () => {
    const { press, store } = setup('<button data-focus>Skip proxies</button>');
    expect(press(' ').taken).toBe(false);
    expect(press('Enter').taken).toBe(false);
    expect(store.getState().playing).toBe(false);
    expect(press('Home').taken).toBe(true);
  });

  it('a button focused by a pointer press leaves Space to playback until the keyboard moves focus', () => {
    const { press, store } = setup('<button data-focus><svg></svg></button>');
    window.addEventListener('pointerdown', notePointerDown, true);
    document.querySelector('svg')!.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }));
    window.removeEventListener('pointerdown', notePointerDown, true);
    expect(press('Enter').taken).toBe(false);
    expect(press(' ')).toEqual({ taken: true, prevented: true });
    expect(store.getState().playing).toBe(true);
    press('Tab');
    expect(press(' ').taken).toBe(false);
    expect(store.getState().playing).toBe(true);
  });

  it('Tab is taken only from the page body or the timeline', () => {
    const outside = setup('<button data-focus>x</button>');
    expect(outside.press('Tab').taken).toBe(false);
    const body = setup(null);
    expect(body.press('Tab')).toEqual({ taken: true, prevented: true });
    expect(body.store.getState().selectedClipId).toBe('a');
    expect(body.press('Tab', { shiftKey: true }).taken).toBe(true);
    expect(body.store.getState().selectedClipId).toBe('b');
  });

  it('acts on the plain keys and leaves modified ones and an open settings sheet alone', () => {
    const { press, store, fitted } = setup(null);
    expect(press('\\').taken).toBe(true);
    expect(fitted()).toBe(1);
    expect(press('r', { ctrlKey: true }).taken).toBe(false);
    expect(press('2', { altKey: true }).taken).toBe(false);
    expect(press('2', {}, true).taken).toBe(false);
    expect(press('ArrowUp')).toEqual({ taken: true, prevented: true });
    expect(store.getState().playhead).toBe(25);
    expect(press('ArrowDown').taken).toBe(true);
    expect(store.getState().playhead).toBe(20);
    expect(press(' ', { repeat: true })).toEqual({ taken: true, prevented: true });
    expect(store.getState().playing).toBe(false);
    expect(press('Escape')).toEqual({ taken: true, prevented: false });
    expect(store.getState().selectedClipId).toBeNull();
    // Without a selection Delete is not the timeline's.
    expect(press('Delete')).toEqual({ taken: false, prevented: false });
  });
});
