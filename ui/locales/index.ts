// The eleven catalogues by language id, and the Linux wording laid over them.
import type { Catalogue } from './catalogue';
import { en } from './en';
import { de } from './de';
import { es } from './es';
import { fr } from './fr';
import { hu } from './hu';
import { it } from './it';
import { ko } from './ko';
import { pl } from './pl';
import { tr } from './tr';
import { uk } from './uk';
import { zh } from './zh';

export { en };
export type { Catalogue, MessageKey } from './catalogue';

/** The interface languages, in menu order. */
export const LANGUAGE_IDS = ['en', 'de', 'fr', 'es', 'it', 'uk', 'pl', 'hu', 'tr', 'zh', 'ko'] as const;
export type LanguageId = (typeof LANGUAGE_IDS)[number];

/** The catalogues as written, for every language. */
export const baseCatalogues: Record<LanguageId, Catalogue> = { en, de, fr, es, it, uk, pl, hu, tr, zh, ko };
