// Linux wording over the catalogues: the Control key where the texts show the Command-key glyph,
// the Linux data folder where they name the macOS one, and the file manager where they name
// the macOS one. Everything else reads as written.
import type { Catalogue, LanguageId } from './index';

/** The data folder texts name on macOS, and the one they name here (XDG data home). */
const MAC_DATA_FOLDER = '~/Library/Application Support/dev.quillet.desktop';
const LINUX_DATA_FOLDER = '~/.local/share/dev.quillet.desktop';

/** Texts that name the macOS file manager, per language; languages without one keep theirs. */
export const linuxTexts: Partial<Record<LanguageId, Catalogue>> = {
  en: { 'exp.reveal': 'Show in file manager' },
};

/** A text with Linux's key names and folders: "⌘F" reads "Ctrl+F". Also for key caps. */
export function linuxWording(text: string): string {
  return text.replaceAll('⌘', 'Ctrl+').replaceAll(MAC_DATA_FOLDER, LINUX_DATA_FOLDER);
}

/** A catalogue as the Linux page shows it. */
export function linuxCatalogue(lang: LanguageId, catalogue: Catalogue): Catalogue {
  const out: Catalogue = {};
  for (const [key, text] of Object.entries(catalogue) as [keyof Catalogue, string][]) {
    out[key] = linuxWording(text);
  }
  return { ...out, ...linuxTexts[lang] };
}
