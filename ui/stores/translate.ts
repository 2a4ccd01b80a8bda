// Message lookup: a key's text in the current language, else English, else the key itself, with
// its {placeholders} filled. On Linux the catalogues carry the Linux wording.
import { useMemo } from 'react';
import { shellPlatform } from '../client/backend';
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

/** A "core." key with its English text as a pattern of the core's own English failure text. */
interface CoreText {
  key: MessageKey;
  pattern: RegExp;
  names: string[];
}

let coreTexts: CoreText[] | null = null;

/**
 * The core's English failure texts that the catalogue knows: each "core." key's English text, its
 * placeholders standing for any part, an apostrophe or a quotation mark for either form; the longest first, so that
 * "unzip: {reason}" does not take the texts that have keys of their own.
 */
function coreTextPatterns(): CoreText[] {
  const escape = (part: string) =>
    part
      .replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
      .replace(/['’]/g, "['’]")
      .replace(/[“”]/g, '["“”]');
  coreTexts ??= (Object.keys(en) as MessageKey[])
    .filter((key) => key.startsWith('core.'))
    .sort((a, b) => en[b].length - en[a].length)
    .map((key) => {
      const names: string[] = [];
      const source = en[key]
        .split(/\{([A-Za-z0-9_]+)\}/)
        .map((part, i) => (i % 2 === 1 ? (names.push(part), '(.*)') : escape(part)));
      return { key, pattern: new RegExp(`^${source.join('')}$`, 's'), names };
    });
  return coreTexts;
}

/** The catalogue key and values of one of the core's English failure texts, or null. */
export function coreTextKey(text: string): { key: MessageKey; vars: Record<string, string> } | null {
  for (const { key, pattern, names } of coreTextPatterns()) {
    const m = pattern.exec(text);
    if (m) return { key, vars: Object.fromEntries(names.map((name, i) => [name, m[i + 1]])) };
  }
  return null;
}

/**
 * A failure or progress text for display: translated when it is a key or one of the core's
 * English failure texts, else unchanged. A reason among its values is translated too.
 */
export function translateError(text: string, vars?: Vars): string {
  if (isCatalogueKey(text)) return translate(text, withReasonTranslated(vars));
  const known = coreTextKey(text);
  return known ? translate(known.key, withReasonTranslated(known.vars)) : text;
}

/**
 * The values with their `reason` (why something failed: a key filled from the other values, or
 * one of the core's English failure texts) in the current language; other values as they are.
 */
export function withReasonTranslated(vars: Vars): Vars {
  const reason = vars?.reason;
  if (typeof reason !== 'string') return vars;
  const rest: Record<string, unknown> = { ...vars };
  delete rest.reason;
  return { ...rest, reason: translateError(reason, rest) };
}

/** A message lookup in one language, as useTranslate gives it to the components it draws. */
export type Translate = (key: MessageKey, vars?: Vars) => string;

/** For components: a lookup in the current language, a new function after each change of it. */
export function useTranslate(): Translate {
  const lang = useSettingsStore((s) => s.lang);
  return useMemo(() => (key: MessageKey, vars?: Vars) => lookup(lang, key, vars), [lang]);
}
