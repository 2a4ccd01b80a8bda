import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import {
  catalogues,
  cataloguesFor,
  fillPlaceholders,
  isCatalogueKey,
  translate,
  translateError,
  useTranslate,
} from './translate';
import { settingsStore } from './settings';
import { installStandIn, removeStandIn } from '../test-support/bridge-stand-in';
import { en, LANGUAGE_IDS } from '../locales';

afterEach(() => {
  settingsStore.getState().setLang('en');
  window.localStorage.clear();
});

describe('fillPlaceholders', () => {
  it.each([
    ['{n} s', undefined, '{n} s'], // no vars: unchanged, braces included
    ['{n} s', null, '{n} s'],
    ['{n} s', { n: '2.5' }, '2.5 s'],
    ['{n}/{total}', { n: 3, total: 0.5 }, '3/0.5'], // numbers in shortest form
    ['{a} {b} {c}', { a: true, b: false, c: null }, 'true false null'],
    ['Files: {n} · {mb} MB', { n: 3 }, 'Files: 3 · {mb} MB'], // an unknown name stays
    ['{name}', { name: 'x {n} y', n: 1 }, 'x {n} y'], // inserted values are not expanded again
    ['{n}{n}', { n: 7 }, '77'],
    ['{a-b} {} { n } {N_2}', { 'a-b': 1, n: 1, N_2: 'ok' }, '{a-b} {} { n } ok'], // only letters, digits, _
    ['{constructor} {toString}', {}, '{constructor} {toString}'], // only the object's own members
    ['{ü}', { ü: 1 }, '{ü}'], // ASCII names only
  ])('%s with %j gives %s', (text, vars, expected) => {
    expect(fillPlaceholders(text, vars as Record<string, unknown> | null | undefined)).toBe(expected);
  });
});

describe('translate', () => {
  it('fills English texts and shows unknown keys as themselves', () => {
    expect(translate('unit.sec')).toBe('{n} s');
    expect(translate('unit.sec', { n: '2.5' })).toBe('2.5 s');
    expect(translate('set.cacheStats', { n: 3 })).toBe('Files: 3 · {mb} MB');
    expect(translate('no.such' as never, {})).toBe('no.such');
    expect(translate('prog.writeFile', { i: 2, total: 5, name: 'A001.mov' })).toBe('Writing file 2/5: A001.mov');
  });

  it('follows the language, falling back to English for keys the language lacks', () => {
    settingsStore.getState().setLang('de');
    expect(translate('src.defaultName', { n: 2 })).toBe('Quelle 2');
    expect(translate('common.cancel')).toBe('Abbrechen');
    // The catalogues are complete; a German table without the key shows the fallback.
    const german = catalogues.de;
    catalogues.de = { ...german, 'common.cancel': undefined };
    try {
      expect(translate('common.cancel')).toBe(en['common.cancel']);
    } finally {
      catalogues.de = german;
    }
    settingsStore.getState().setLang('zh');
    expect(translate('set.cacheStats', { n: 1, mb: '0.50' })).toBe('文件：1 · 0.50 MB');
  });

  it('translates failure texts only when they are keys', () => {
    expect(translateError('ff.invalid')).toBe('This file is not a working FFmpeg');
    expect(translateError('err.need_two_tracks')).toBe('At least two tracks are needed');
    expect(translateError('needs_ffmpeg')).toBe('This needs FFmpeg — install it in Settings');
    expect(translateError('Unknown export format: vegas')).toBe('Unknown export format: vegas');
    expect(translateError('No space left {n}', { n: 1 })).toBe('No space left {n}');
    expect(isCatalogueKey('warn.fps_mismatch')).toBe(true);
    expect(isCatalogueKey('warn.something_new')).toBe(false);
    expect(isCatalogueKey('toString')).toBe(false);
  });

  it('useTranslate keeps its function while the language stays and renews it on a change', () => {
    const { result } = renderHook(() => useTranslate());
    const first = result.current;
    expect(first('src.defaultName', { n: 2 })).toBe('Source 2');
    act(() => settingsStore.getState().setWaveMode('stereo'));
    expect(result.current).toBe(first);
    act(() => settingsStore.getState().setLang('de'));
    expect(result.current).not.toBe(first);
    expect(result.current('src.defaultName', { n: 2 })).toBe('Quelle 2');
  });
});

describe('Linux wording', () => {
  const linux = cataloguesFor('linux');

  it('shows Ctrl+, the file manager and the Linux data folder', () => {
    expect(linux.en['status.hint.add']).toBe('Drop source folders or press Ctrl+F');
    expect(linux.en['status.hint.export']).toBe('Ctrl+E — export');
    expect(linux.en['exp.reveal']).toBe('Show in file manager');
    expect(linux.en['err.internal']).toContain('send the file quillet.log from ~/.local/share/dev.quillet.desktop to ');
    // Everything else reads as written.
    expect(linux.en['status.hint.sync']).toBe(en['status.hint.sync']);
    expect(cataloguesFor(null).en['exp.reveal']).toBe('Show in Finder');
  });

  it('leaves no macOS wording in any language', () => {
    for (const lang of LANGUAGE_IDS) {
      const texts = Object.keys(en).map(
        (key) => linux[lang][key as keyof typeof en] ?? linux.en[key as keyof typeof en],
      );
      expect(
        texts.filter((t) => /⌘|Finder|~\/Library/.test(t!)),
        lang,
      ).toEqual([]);
    }
  });

  it('is what the page shows when the shell says it runs on Linux', async () => {
    installStandIn({ platform: 'linux' });
    vi.resetModules();
    try {
      const shellTranslate = await import('./translate');
      expect(shellTranslate.translate('status.hint.add')).toBe('Drop source folders or press Ctrl+F');
      expect(shellTranslate.translateError('err.internal')).toContain('~/.local/share/dev.quillet.desktop');
    } finally {
      removeStandIn();
      vi.resetModules();
    }
  });
});
