// The user's own settings (waveform style, colour skin, language) kept in local storage under
// "quillet-settings-v2", and the flag that shows the settings sheet. Bad or foreign stored
// values fall back to the defaults; storage failures are ignored.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { LANGUAGE_IDS, type LanguageId, type MessageKey } from '../locales';

export const SETTINGS_STORAGE_KEY = 'quillet-settings-v2';

export type WaveMode = 'mono' | 'stereo';
export type SkinId = 'standard' | 'black' | 'premiere' | 'finalcut' | 'resolve';

/** A colour skin: a translated or fixed name, a hint and the chip's four colours. */
export interface Skin {
  id: SkinId;
  nameKey?: MessageKey;
  name?: string;
  hintKey: MessageKey;
  /** Background, top strip, bar, accent. */
  swatch: [string, string, string, string];
}

/** The skins in menu order. */
export const skinList: readonly Skin[] = [
  {
    id: 'standard',
    nameKey: 'skin.standard',
    hintKey: 'skin.standard.hint',
    swatch: ['#101216', '#181b20', '#243049', '#7fb0ff'],
  },
  {
    id: 'black',
    nameKey: 'skin.black',
    hintKey: 'skin.black.hint',
    swatch: ['#000000', '#0c0d0f', '#1b2433', '#9ec3ff'],
  },
  {
    id: 'premiere',
    name: 'Premiere Pro',
    hintKey: 'skin.premiere.hint',
    swatch: ['#1d1d1d', '#262626', '#6c63b5', '#2d8ceb'],
  },
  {
    id: 'finalcut',
    name: 'Final Cut',
    hintKey: 'skin.finalcut.hint',
    swatch: ['#1e1e1e', '#2a2a2a', '#3c5da8', '#f5c84c'],
  },
  {
    id: 'resolve',
    name: 'DaVinci Resolve',
    hintKey: 'skin.resolve.hint',
    swatch: ['#1a1a1c', '#28282b', '#3b6087', '#e8913a'],
  },
];

/** The interface languages in menu order, each named in its own language. */
export const languageList: readonly { id: LanguageId; name: string }[] = [
  { id: 'en', name: 'English' },
  { id: 'de', name: 'Deutsch' },
  { id: 'fr', name: 'Français' },
  { id: 'es', name: 'Español' },
  { id: 'it', name: 'Italiano' },
  { id: 'uk', name: 'Українська' },
  { id: 'pl', name: 'Polski' },
  { id: 'hu', name: 'Magyar' },
  { id: 'tr', name: 'Türkçe' },
  { id: 'zh', name: '简体中文' },
  { id: 'ko', name: '한국어' },
];

/** The three stored settings. */
export interface StoredSettings {
  waveMode: WaveMode;
  skin: SkinId;
  lang: LanguageId;
}

export interface SettingsState extends StoredSettings {
  /** The settings sheet is shown; never stored. */
  open: boolean;
  setWaveMode(mode: WaveMode): void;
  setSkin(skin: SkinId): void;
  setLang(lang: LanguageId): void;
  setOpen(open: boolean): void;
}

/** The web storage the store reads and writes (local storage in the page). */
export type SettingsStorage = Pick<Storage, 'getItem' | 'setItem'>;

/** The settings a stored text gives, each field checked by itself. */
export function parseSettings(text: string | null): StoredSettings {
  let stored: unknown;
  try {
    stored = JSON.parse(text ?? '{}');
  } catch {
    stored = {};
  }
  const record =
    stored !== null && typeof stored === 'object' && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  const skin = skinList.find((s) => s.id === record.skin)?.id ?? 'standard';
  const lang = (LANGUAGE_IDS as readonly unknown[]).includes(record.lang) ? (record.lang as LanguageId) : 'en';
  return { waveMode: record.waveMode === 'stereo' ? 'stereo' : 'mono', skin, lang };
}

/** The stored text of the settings: the three members in this order, without white space. */
export function serializeSettings(s: StoredSettings): string {
  return JSON.stringify({ waveMode: s.waveMode, skin: s.skin, lang: s.lang });
}

/** A settings store over the given storage and root element; loads once, writes on each change. */
export function createSettingsStore(
  storage: SettingsStorage | null,
  root: HTMLElement | null,
): StoreApi<SettingsState> {
  // Storage that throws (a private window) reads as nothing stored.
  let text: string | null;
  try {
    text = storage?.getItem(SETTINGS_STORAGE_KEY) ?? null;
  } catch {
    text = null;
  }
  const initial = parseSettings(text);
  root?.setAttribute('data-skin', initial.skin);
  root?.setAttribute('lang', initial.lang);

  return createStore<SettingsState>()((set, get) => {
    const write = () => {
      try {
        storage?.setItem(SETTINGS_STORAGE_KEY, serializeSettings(get()));
      } catch {
        // Full or unavailable storage: the value holds until the page reloads.
      }
    };
    return {
      ...initial,
      open: false,
      setWaveMode: (waveMode) => {
        set({ waveMode });
        write();
      },
      setSkin: (skin) => {
        set({ skin });
        root?.setAttribute('data-skin', skin);
        write();
      },
      setLang: (lang) => {
        set({ lang });
        root?.setAttribute('lang', lang);
        write();
      },
      setOpen: (open) => set({ open }),
    };
  });
}

function pageStorage(): SettingsStorage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage;
  } catch {
    return null;
  }
}

/** The page's one settings store, loaded when the script loads. */
export const settingsStore = createSettingsStore(
  pageStorage(),
  typeof document === 'undefined' ? null : document.documentElement,
);

/** Subscribes a component to part of the settings. */
export function useSettingsStore<T>(selector: (state: SettingsState) => T): T {
  return useStore(settingsStore, selector);
}
