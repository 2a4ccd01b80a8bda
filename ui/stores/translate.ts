// Message lookup: a key's text in the current language, else English, else the key itself, with
// its {placeholders} filled. On Linux the catalogues carry the Linux wording.
import { useMemo } from 'react';
import { shellPlatform } from '../client/bridge';
import { baseCatalogues, en, LANGUAGE_IDS, type Catalogue, type LanguageId, type MessageKey } from '../locales';
import { linuxCatalogue } from '../locales/linux';
import { settingsStore, useSettingsStore } from './settings';

export type { MessageKey } from '../locales';

/** Named values for placeholders; null or absent fills nothing. */
export type Vars = Record<string, unknown> | null | undefined;

/** The catalogues as a platform shows them ("linux" gets its overlay). */
export function cataloguesFor(platform: string | null): Record<LanguageId, Catalogue> {
  if (platform !== 'linux') return baseCatalogues;
  const out = {} as Record<LanguageId, Catalogue>;
  for (const lang of LANGUAGE_IDS) out[lang] = linuxCatalogue(lang, baseCatalogues[lang]);
  return out;
}

/** The catalogues of this page, by language id, built once when the script loads. */
export const catalogues = cataloguesFor(shellPlatform());

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

/** The text with each {name} that vars holds replaced by its value; others stay as written. */
export function fillPlaceholders(text: string, vars?: Vars): string {
  if (vars === undefined || vars === null) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : whole,
  );
}

/** True when the English catalogue has exactly this key. */
export function isCatalogueKey(text: string): text is MessageKey {
  return Object.prototype.hasOwnProperty.call(en, text);
}

/** The key's text in the given language, else English, else the key; placeholders filled. */
export function lookup(lang: LanguageId, key: MessageKey, vars?: Vars): string {
  const own = catalogues[lang]?.[key];
  const text = own !== undefined ? own : (catalogues.en[key] ?? key);
  return fillPlaceholders(text, vars);
}

/** The key's text in the language of this moment. */
export function translate(key: MessageKey, vars?: Vars): string {
  return lookup(settingsStore.getState().lang, key, vars);
}

/** A failure or progress text for display: translated when it is a key, else unchanged. */
export function translateError(text: string, vars?: Vars): string {
  return isCatalogueKey(text) ? translate(text, vars) : text;
}

/** For components: a lookup in the current language, a new function after each change of it. */
export function useTranslate(): (key: MessageKey, vars?: Vars) => string {
  const lang = useSettingsStore((s) => s.lang);
  return useMemo(() => (key: MessageKey, vars?: Vars) => lookup(lang, key, vars), [lang]);
}
