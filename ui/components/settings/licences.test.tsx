import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { render } from '@testing-library/react';
import { OpenSourceList } from './extras';

// The libraries the program links, by their pkg-config module, as the list names them.
const LISTED_AS: Record<string, string> = {
  'webkit2gtk-4.1': 'WebKitGTK',
  'gtk+-3.0': 'GTK',
  'libsoup-3.0': 'libsoup',
  libbrotlienc: 'Brotli',
  libbrotlidec: 'Brotli',
  'glib-2.0': 'GLib',
  'gio-2.0': 'GLib',
  sqlite3: 'SQLite',
  libsodium: 'libsodium',
  libcurl: 'libcurl',
  'icu-uc': 'ICU',
  libavformat: 'libavformat',
  libavcodec: 'libavcodec',
  libavutil: 'libavutil',
  libswresample: 'libswresample',
  egl: 'libglvnd (EGL)',
  x11: 'libX11',
  'wayland-client': 'Wayland',
};

describe('open-source list', () => {
  it('names every library the program links, and the C++ libraries it builds with', () => {
    const repo = join(__dirname, '..', '..', '..');
    const cmake = ['desktop', 'desktop/shell', 'desktop/platform', 'media', 'synccore']
      .map((dir) => readFileSync(join(repo, dir, 'CMakeLists.txt'), 'utf8'))
      .join('\n')
      // Benchmarks only, never in the program.
      .replace(/if\(QUILLET_BENCH\)[\s\S]*?endif\(\)/g, '');
    const modules = [...cmake.matchAll(/pkg_check_modules\(\w+ (?:REQUIRED )?IMPORTED_TARGET ([^)]*)\)/g)].flatMap(
      (m) => m[1].trim().split(/\s+/),
    );
    expect(modules).toContain('libavcodec');
    const text = render(<OpenSourceList />).container.textContent ?? '';
    const missing = [...new Set(modules)].filter((m) => !LISTED_AS[m] || !text.includes(LISTED_AS[m]));
    expect(missing).toEqual([]);
    for (const name of ['spdlog', '{fmt}', 'nlohmann/json']) expect(text).toContain(name);
    expect(text).toContain('FFmpeg’s libraries');
  });
});
