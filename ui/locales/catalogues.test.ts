// The eleven catalogues hold together: English's keys in English's order, its placeholders, each
// language's own typography, the terms that never change, the support address, and the Linux
// wording in every language. Each rule runs over the catalogues as written and as Linux shows them.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { baseCatalogues, en, LANGUAGE_IDS, type Catalogue, type LanguageId, type MessageKey } from './index';
import { LINUX_DATA_FOLDER, MAC_DATA_FOLDER, linuxCatalogue, linuxTexts } from './linux';
import { SUPPORT_EMAIL } from './support';
import { lookup, translate, translateError } from '../stores/translate';
import { settingsStore } from '../stores/settings';
import { createAppStore } from '../stores/app';
import { fakeClient, track, view } from '../stores/test-fixtures';

const KEYS = Object.keys(en) as MessageKey[];
const OTHERS = LANGUAGE_IDS.filter((lang) => lang !== 'en');

const VARIANTS: [string, (lang: LanguageId) => Catalogue][] = [
  ['as written', (lang) => baseCatalogues[lang]],
  ['on Linux', (lang) => linuxCatalogue(lang, baseCatalogues[lang])],
];

/** Each language's typography where it differs from plain rules shared by all. */
interface Style {
  quotes: [open: string, close: string];
  dash: '—' | '–';
  /** French: a blank inside « » and before : ? ; ! */
  frenchBlanks?: boolean;
  /** German: a blank before every … */
  blankBeforeEllipsis?: boolean;
  /** Spanish: ¿ before every ?, ¡ before every ! */
  invertedMarks?: boolean;
  /** Chinese: full-width punctuation. */
  fullWidth?: boolean;
}

const STYLE: Record<LanguageId, Style> = {
  en: { quotes: ['“', '”'], dash: '—' },
  de: { quotes: ['„', '“'], dash: '–', blankBeforeEllipsis: true },
  es: { quotes: ['«', '»'], dash: '—', invertedMarks: true },
  fr: { quotes: ['«', '»'], dash: '—', frenchBlanks: true },
  hu: { quotes: ['„', '”'], dash: '—' },
  it: { quotes: ['«', '»'], dash: '—' },
  ko: { quotes: ['‘', '’'], dash: '—' },
  pl: { quotes: ['„', '”'], dash: '—' },
  tr: { quotes: ['“', '”'], dash: '—' },
  uk: { quotes: ['«', '»'], dash: '—' },
  zh: { quotes: ['“', '”'], dash: '—', fullWidth: true },
};

/** Texts a language may share with English: words that are the same in it. Chinese shares none. */
const SAME_WORDS = [
  'Zoom',
  'Solo',
  'Mono',
  'Stereo',
  'Player',
  'Clips',
  'Format',
  'Position',
  'Standard',
  'Pause',
  '{n} s',
];
const SAME_IN: Partial<Record<LanguageId, string[]>> = { fr: ['Source {n}'], de: ['FFmpeg (optional)'] };

/** Names that stay as in English: a text holds one exactly when its English text does. */
const FIXED_TERMS = [
  'Quillet',
  'FFmpeg',
  'WAV',
  'AIFF',
  'MP4',
  'MOV',
  'MXF',
  'MTS',
  'MKV',
  'R3D',
  'AVCHD',
  'P2',
  'XDCAM',
  'DCIM',
  'Canon XF',
  'XML',
  'FCP7',
  'fcpxml',
  'Premiere',
  'Final Cut',
  'ppm',
  'quillet.log',
  'Shift',
  'File › Import',
  'File › Import › XML',
  'File › Import › Timeline',
  MAC_DATA_FOLDER,
  LINUX_DATA_FOLDER,
];

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
const placeholders = (text: string) => [...text.matchAll(PLACEHOLDER)].map((m) => m[1]);
const all = (text: string, re: RegExp) => text.match(re) ?? [];
const sorted = (list: string[]) => [...list].sort();

/** The language's quote pairs in the text, or what is out of place: a foreign or unclosed mark. */
function quotePairs(text: string, [open, close]: [string, string]): number | string {
  let inside = false;
  let pairs = 0;
  for (const m of text.matchAll(/["'“”„«»‘’‚]/g)) {
    const mark = m[0];
    if (mark === open && !inside) inside = true;
    else if (mark === close && inside) {
      inside = false;
      pairs += 1;
    } else if (mark === '’' && /\p{L}/u.test(text[m.index - 1] ?? ''))
      continue; // the apostrophe
    else return `${mark} at ${m.index}`;
  }
  return inside ? `unclosed ${open}` : pairs;
}

/** Every rule one text breaks, against its English text. */
function problems(lang: LanguageId, text: string, english: string): string[] {
  const style = STYLE[lang];
  const out: string[] = [];
  const fail = (cond: boolean, what: string) => cond && out.push(what);

  fail(text.length === 0, 'empty');
  fail(text !== text.trim() || /[\n\r\t\\]/.test(text) || /<\/?[a-z]/i.test(text), 'not plain one-line text');
  fail(placeholders(text).join() !== placeholders(english).join(), `placeholders ${placeholders(text)}`);
  fail(/[{}]/.test(text.replace(PLACEHOLDER, '')), 'stray brace');
  fail(new Set(placeholders(text)).size !== placeholders(text).length, 'a placeholder twice');

  const pairs = quotePairs(text, style.quotes);
  fail(pairs !== quotePairs(english, STYLE.en.quotes), `quotes: ${pairs}`);
  const [open, close] = style.quotes;
  if (style.frenchBlanks) {
    fail(text.includes(open) && !new RegExp(`${open} `).test(text), 'no blank after «');
    fail(text.includes(close) && !new RegExp(` ${close}`).test(text), 'no blank before »');
    fail(/[^ ][:?;!]/.test(text), 'no blank before : ? ; !');
  } else {
    fail(new RegExp(`${open}\\s|\\s${close}`).test(text), 'blank inside quotes');
    fail(/\s[:?;!]/.test(text), 'blank before : ? ; !');
  }
  if (style.invertedMarks) {
    fail(
      all(text, /¿/g).length !== all(text, /\?/g).length || all(text, /¡/g).length !== all(text, /!/g).length,
      '¿ ?',
    );
  } else fail(/[¿¡]/.test(text), '¿ ¡');
  if (style.fullWidth) {
    fail(/[,:;?!]|\.(\s|$)/.test(text), 'ASCII punctuation');
    fail(/[()]/.test(text.replaceAll('(FCP7)', '')), 'ASCII parentheses');
  }

  const otherDash = style.dash === '—' ? '–' : '—';
  fail(text.includes(otherDash), `${otherDash} in place of ${style.dash}`);
  fail(/\S[—–]|[—–][^\s,]/.test(text), 'dash without blanks');
  fail(/\S·|·\S/.test(text), '· without blanks');
  fail(text.includes('...'), 'three dots');
  if (style.blankBeforeEllipsis) fail(/[^ ]…/.test(text), 'no blank before …');
  if (english.endsWith('…')) {
    fail(!text.endsWith('…') || (!style.blankBeforeEllipsis && text.endsWith(' …')), 'label without its …');
  }
  fail(sorted(all(text, /[−+]\d+/g)).join() !== sorted(all(english, /[−+]\d+/g)).join(), 'frame steps −N / +N');
  const glyphs = /⌘[A-Z]|(?:Ctrl|Strg)\+[A-Z]|⌫|[←→↑↓]/g;
  const keys = (t: string) => sorted(all(t, glyphs).map((g) => g.replace('Strg+', 'Ctrl+'))).join();
  fail(keys(text) !== keys(english), 'key glyphs');
  fail(lang !== 'en' && /\bSpace\b/.test(text), 'Space left in English');
  if (lang === 'hu') fail(/Quillet[-’]/.test(text), 'case ending not straight on Quillet');
  for (const term of FIXED_TERMS) fail(text.includes(term) !== english.includes(term), `fixed term ${term}`);
  return out;
}

describe.each(VARIANTS)('the catalogues %s', (_name, catalogue) => {
  const english = catalogue('en');

  it.each(LANGUAGE_IDS)('%s has English’s keys, in its order', (lang) => {
    expect(Object.keys(catalogue(lang))).toEqual(KEYS);
  });

  it.each(LANGUAGE_IDS)('%s keeps its placeholders, typography and fixed terms', (lang) => {
    const texts = catalogue(lang);
    const broken = KEYS.map((key) => [key, problems(lang, texts[key] ?? '', english[key]!)] as const)
      .filter(([, found]) => found.length > 0)
      .map(([key, found]) => `${key}: ${found.join('; ')} — ${JSON.stringify(texts[key])}`);
    expect(broken).toEqual([]);
  });

  it.each(OTHERS)('%s equals English only in words that are the same in it', (lang) => {
    const texts = catalogue(lang);
    const allowed = lang === 'zh' ? [] : [...SAME_WORDS, ...(SAME_IN[lang] ?? [])];
    expect(KEYS.filter((key) => texts[key] === english[key] && !allowed.includes(texts[key]!))).toEqual([]);
  });

  it.each(LANGUAGE_IDS)('%s names the support address once, in err.internal', (lang) => {
    const text = catalogue(lang)['err.internal'] ?? '';
    expect(all(text, /[\w.+-]+@[\w-]+(?:\.[\w-]+)+/g)).toEqual([SUPPORT_EMAIL]);
    expect(KEYS.filter((key) => key !== 'err.internal' && catalogue(lang)[key]?.includes('@'))).toEqual([]);
  });
});

describe('texts the catalogues must read exactly', () => {
  const rows: Record<LanguageId, [string, string, string, string]> = {
    en: ['{n} s', 'Source {n}', 'Press “Synchronize”', 'Files: {n} · {mb} MB'],
    de: ['{n} s', 'Quelle {n}', 'Auf „Synchronisieren“ klicken', 'Dateien: {n} · {mb} MB'],
    es: ['{n} s', 'Fuente {n}', 'Pulsa «Sincronizar»', 'Archivos: {n} · {mb} MB'],
    fr: ['{n} s', 'Source {n}', 'Appuyez sur « Synchroniser »', 'Fichiers : {n} · {mb} Mo'],
    hu: ['{n} mp', 'Forrás {n}', 'Kattints a „Szinkronizálás” gombra', 'Fájlok: {n} · {mb} MB'],
    it: ['{n} s', 'Sorgente {n}', 'Premi «Sincronizza»', 'File: {n} · {mb} MB'],
    ko: ['{n}초', '소스 {n}', '‘동기화’를 누르세요', '파일: {n} · {mb} MB'],
    pl: ['{n} s', 'Źródło {n}', 'Kliknij „Synchronizuj”', 'Pliki: {n} · {mb} MB'],
    tr: ['{n} sn', 'Kaynak {n}', '“Senkronize et” düğmesine basın', 'Dosyalar: {n} · {mb} MB'],
    uk: ['{n} с', 'Джерело {n}', 'Натисніть «Синхронізувати»', 'Файлів: {n} · {mb} МБ'],
    zh: ['{n} 秒', '素材源 {n}', '请点击“同步”', '文件：{n} · {mb} MB'],
  };

  it.each(LANGUAGE_IDS)('%s: unit, default source name, ready hint and cache figures', (lang) => {
    const c = baseCatalogues[lang];
    expect([c['unit.sec'], c['src.defaultName'], c['phase.ready.next'], c['set.cacheStats']]).toEqual(rows[lang]);
  });

  it.each([
    ['de', 'track.unmute', 'Stummschaltung aufheben'],
    ['de', 'common.loading', 'Wird geladen …'],
    ['de', 'track.rename', 'Umbenennen …'],
    ['es', 'track.off', 'silenciada'],
    ['es', 'player.muted', 'silenciado'],
    ['fr', 'track.off', 'muette'],
    ['fr', 'player.muted', 'muet'],
    ['uk', 'exp.run', 'Експортувати'],
    ['uk', 'hk.export', 'Експорт'],
    ['zh', 'fmt.resolve.desc', 'XML (FCP7) — 通过 File › Import › Timeline 导入'],
  ] as const)('%s %s reads %s', (lang, key, text) => {
    expect(baseCatalogues[lang][key]).toBe(text);
  });

  it('German names the space bar', () => {
    expect(baseCatalogues.de['player.play']).toContain('Leertaste');
  });

  it('English err.internal ends with the support address', () => {
    expect(en['err.internal']).toMatch(new RegExp(` ${SUPPORT_EMAIL.replaceAll('.', '\\.')}\\.$`));
  });
});

describe('the catalogue files', () => {
  it.each(LANGUAGE_IDS)('%s.ts is a plain table: one key and one text per line', (lang) => {
    const source = readFileSync(join(__dirname, `${lang}.ts`), 'utf8');
    const body = source.slice(source.indexOf('{\n') + 2, source.lastIndexOf('\n}'));
    const lines = body.split('\n');
    expect(lines.filter((line) => !/^ {2}'[A-Za-z0-9_.]+': "[^"\\]*",$/.test(line))).toEqual([]);
    expect(lines.length).toBe(KEYS.length);
  });
});

describe('the Linux wording', () => {
  // The Finder by its own name or by its Chinese one.
  const FINDER = /Finder|访达/;

  it.each(LANGUAGE_IDS)('%s names the file manager wherever the text names the Finder', (lang) => {
    const base = baseCatalogues[lang];
    const naming = KEYS.filter((key) => FINDER.test(base[key] ?? ''));
    expect(Object.keys(linuxTexts[lang]).sort()).toEqual([...new Set(['exp.reveal', ...naming])].sort());
    const linux = linuxCatalogue(lang, base);
    expect(KEYS.filter((key) => /⌘|~\/Library/.test(linux[key] ?? '') || FINDER.test(linux[key] ?? ''))).toEqual([]);
    expect(linux['err.internal'] ?? '').toContain(LINUX_DATA_FOLDER);
  });

  it('names the Control key as the language’s keyboards do: Strg+ in German, Ctrl+ elsewhere', () => {
    const caps = (lang: LanguageId) =>
      KEYS.flatMap((key) => linuxCatalogue(lang, baseCatalogues[lang])[key]?.match(/\b\w+\+[A-Z]\b/g) ?? []);
    expect(caps('de').length).toBeGreaterThan(0);
    expect(caps('de').every((c) => c.startsWith('Strg+'))).toBe(true);
    for (const lang of OTHERS.filter((l) => l !== 'de'))
      expect(caps(lang).every((c) => c.startsWith('Ctrl+'))).toBe(true);
  });
});

describe('lookups in every language', () => {
  afterEach(() => settingsStore.getState().setLang('en'));

  it.each(LANGUAGE_IDS)('%s shows its own text for every key', (lang) => {
    expect(KEYS.filter((key) => lookup(lang, key) !== baseCatalogues[lang][key])).toEqual([]);
  });

  it('German progress of the export and the second source’s default name', () => {
    settingsStore.getState().setLang('de');
    expect(translateError('prog.writeFile', { i: 2, total: 5, name: 'A001.mov' })).toBe(
      'Datei 2/5 wird geschrieben: A001.mov',
    );
    expect(translate('src.defaultName', { n: 2 })).toBe('Quelle 2');
  });

  it('two files picked in German as the second source make the track “Quelle 2”, which stays in English', async () => {
    const first = track('t1', { name: 'Zoom H6' });
    const client = fakeClient({
      projectNew: vi.fn(async () => view([first])),
      mediaAdd: vi.fn(async (_project, _paths, _target, defaultName) =>
        view([first, track('t2', { name: defaultName ?? '' })]),
      ),
    });
    const store = createAppStore(async () => client);
    await store.getState().init();
    settingsStore.getState().setLang('de');
    await store.getState().addMedia(['/card/A001.mov', '/card/A002.mov'], null);
    expect(client.mediaAdd).toHaveBeenCalledWith('p', ['/card/A001.mov', '/card/A002.mov'], null, 'Quelle 2', true);
    settingsStore.getState().setLang('en');
    expect(store.getState().view?.tracks.map((t) => t.name)).toEqual(['Zoom H6', 'Quelle 2']);
  });

  it.each([
    ['prog.writeFile', { i: 2, total: 5, name: 'A001.mov' }, 'Writing file 2/5: A001.mov'],
    [
      'warn.fps_mismatch',
      { list: '25, 29.97' },
      'Clips have different frame rates: 25, 29.97. The sequence will use the most common one.',
    ],
    ['warn.nothing_added', null, 'No media files were found in what you dropped'],
    ['ff.found', { version: '?' }, 'Found · version ?'],
    ['tl.drift', { n: -3 }, 'drift -3 ppm'],
    ['tl.drift', { n: '+13' }, 'drift +13 ppm'],
    ['set.cacheStats', { n: 3, mb: '0.50' }, 'Files: 3 · 0.50 MB'],
    ['set.cacheStats', { n: 3, mb: '15.0' }, 'Files: 3 · 15.0 MB'],
    ['tl.event', { n: 2 }, 'Event 2'],
  ] as const)('English %s with %j reads %s', (key, vars, text) => {
    expect(lookup('en', key, vars)).toBe(text);
  });
});
