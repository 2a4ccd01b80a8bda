// Linux wording over the catalogues: the Control key where the texts show the Command-key glyph,
// the Linux data folder where they name the macOS one, and the file manager where they name
// the macOS one. Everything else reads as written.
import type { Catalogue, LanguageId } from './index';

/** The data folder texts name on macOS, and the one they name here (XDG data home). */
export const MAC_DATA_FOLDER = '~/Library/Application Support/dev.quillet.desktop';
export const LINUX_DATA_FOLDER = '~/.local/share/dev.quillet.desktop';

/** Per language, the texts that name the macOS file manager, naming the Linux one instead. */
export const linuxTexts: Record<LanguageId, Catalogue> = {
  en: { 'exp.reveal': 'Show in file manager' },
  de: { 'exp.reveal': 'Im Dateimanager anzeigen' },
  fr: { 'exp.reveal': 'Afficher dans le gestionnaire de fichiers' },
  es: { 'exp.reveal': 'Mostrar en el gestor de archivos' },
  it: { 'exp.reveal': 'Mostra nel gestore dei file' },
  uk: { 'exp.reveal': 'Показати у файловому менеджері' },
  pl: { 'exp.reveal': 'Pokaż w menedżerze plików' },
  hu: { 'exp.reveal': 'Megjelenítés a fájlkezelőben' },
  tr: { 'exp.reveal': 'Dosya yöneticisinde göster' },
  zh: { 'exp.reveal': '在文件管理器中显示' },
  ko: { 'exp.reveal': '파일 관리자에서 보기' },
};

/** The Control key's name on Linux keyboards and in GNOME, by language: German keys read "Strg". */
const CONTROL_KEY: Partial<Record<LanguageId, string>> = { de: 'Strg+' };

/** A text with Linux's key names and folders: "⌘F" reads "Ctrl+F" ("Strg+F" in German). Also for key caps. */
export function linuxWording(text: string, lang: LanguageId = 'en'): string {
  return text.replaceAll('⌘', CONTROL_KEY[lang] ?? 'Ctrl+').replaceAll(MAC_DATA_FOLDER, LINUX_DATA_FOLDER);
}

/** A catalogue as the Linux page shows it. */
export function linuxCatalogue(lang: LanguageId, catalogue: Catalogue): Catalogue {
  const out: Catalogue = {};
  for (const [key, text] of Object.entries(catalogue) as [keyof Catalogue, string][]) {
    out[key] = linuxWording(text, lang);
  }
  return { ...out, ...linuxTexts[lang] };
}
