import { describe, expect, it } from 'vitest';
import { createSettingsStore, SETTINGS_STORAGE_KEY, type SettingsStorage } from './settings';

// Local storage as a map; `failing` makes every access throw, as a disabled storage does.
function fakeStorage(text: string | null, failing = false) {
  const items = new Map<string, string>();
  if (text !== null) items.set(SETTINGS_STORAGE_KEY, text);
  const writes: string[] = [];
  const storage: SettingsStorage = {
    getItem: (key) => {
      if (failing) throw new Error('SecurityError');
      return items.get(key) ?? null;
    },
    setItem: (key, value) => {
      if (failing) throw new Error('QuotaExceededError');
      writes.push(value);
      items.set(key, value);
    },
  };
  return { storage, items, writes };
}

describe('stored settings', () => {
  it.each([
    // stored text, then waveMode, skin, lang at start
    [null, 'mono', 'standard', 'en'],
    ['{"waveMode":"stereo","skin":"black","lang":"zh"}', 'stereo', 'black', 'zh'],
    ['{"waveMode":"Stereo","skin":"purple","lang":"pt"}', 'mono', 'standard', 'en'],
    ['{', 'mono', 'standard', 'en'], // does not parse
    ['["stereo"]', 'mono', 'standard', 'en'], // not an object
    ['null', 'mono', 'standard', 'en'],
    ['"stereo"', 'mono', 'standard', 'en'],
    ['{"waveMode":"stereo","skin":"resolve"}', 'stereo', 'resolve', 'en'], // a missing field alone defaults
    ['{"waveMode":1,"skin":null,"lang":"ko","other":true}', 'mono', 'standard', 'ko'],
    ['{"skin":"toString","lang":"constructor"}', 'mono', 'standard', 'en'], // names of object members
  ])('%s starts as %s, %s, %s', (text, waveMode, skin, lang) => {
    const { storage, writes } = fakeStorage(text);
    const root = document.createElement('html');
    const store = createSettingsStore(storage, root);
    expect(store.getState()).toMatchObject({ waveMode, skin, lang, open: false });
    expect([root.getAttribute('data-skin'), root.getAttribute('lang')]).toEqual([skin, lang]);
    expect(writes).toEqual([]); // nothing written while loading
  });

  it('writes all three values in order, without white space, at each change but the sheet flag', () => {
    const { storage, items } = fakeStorage('{"waveMode":"Stereo","skin":"purple","lang":"pt","x":1}');
    const root = document.createElement('html');
    const store = createSettingsStore(storage, root);
    store.getState().setOpen(true);
    expect(store.getState().open).toBe(true);
    expect(items.get(SETTINGS_STORAGE_KEY)).toBe('{"waveMode":"Stereo","skin":"purple","lang":"pt","x":1}');
    store.getState().setLang('de');
    expect(items.get(SETTINGS_STORAGE_KEY)).toBe('{"waveMode":"mono","skin":"standard","lang":"de"}');
    expect(root.getAttribute('lang')).toBe('de');
    store.getState().setSkin('finalcut');
    expect(root.getAttribute('data-skin')).toBe('finalcut');
    store.getState().setWaveMode('stereo');
    expect(items.get(SETTINGS_STORAGE_KEY)).toBe('{"waveMode":"stereo","skin":"finalcut","lang":"de"}');
    // A new load starts with the sheet closed.
    expect(createSettingsStore(storage, null).getState()).toMatchObject({
      open: false,
      waveMode: 'stereo',
      skin: 'finalcut',
      lang: 'de',
    });
  });

  it('an unavailable storage gives the defaults and failed writes keep the new value', () => {
    const { storage } = fakeStorage('{"skin":"black"}', true);
    const store = createSettingsStore(storage, null);
    expect(store.getState().skin).toBe('standard');
    store.getState().setSkin('black');
    expect(store.getState().skin).toBe('black');
  });
});
