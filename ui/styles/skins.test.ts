// @vitest-environment node
// The stylesheet's tokens in every skin against the skin table (the fixture beside this file).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import table from './skins.fixture.json';

const css = readFileSync(join(__dirname, 'index.css'), 'utf8');
const norm = (v: string) => v.replace(/\s+/g, ' ').trim();

// Declarations of the first block whose selector matches, as token → value.
function block(selector: RegExp): Record<string, string> {
  const match = selector.exec(css);
  if (!match) return {};
  const body = css.slice(match.index + match[0].length, css.indexOf('}', match.index));
  return Object.fromEntries([...body.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], norm(m[2])]));
}

const standard = { ...block(/@theme static \{/), ...block(/\n:root \{/) };
const skins = Object.keys(table) as (keyof typeof table)[];

describe('skins', () => {
  it('the window shows the standard background until the page paints, and every skin is dark', () => {
    const config = readFileSync(join(__dirname, '..', '..', 'desktop', 'shell', 'src', 'app_config.hpp'), 'utf8');
    expect(/background = "(#[0-9a-f]{6})"/.exec(config)?.[1]).toBe(standard['--color-bg']);
    const luminance = (hex: string) => [1, 3, 5].reduce((sum, i) => sum + parseInt(hex.slice(i, i + 2), 16), 0) / 3;
    for (const skin of skins) {
      const bg =
        (skin === 'standard' ? {} : block(new RegExp(`:root\\[data-skin="${skin}"\\] \\{`)))['--color-bg'] ??
        standard['--color-bg'];
      expect([skin, luminance(bg) < 48]).toEqual([skin, true]);
    }
  });

  it.each(skins)('%s has every token of the table', (skin) => {
    const own = skin === 'standard' ? {} : block(new RegExp(`:root\\[data-skin="${skin}"\\] \\{`));
    const effective = { ...standard, ...own };
    const expected = { ...table.standard, ...table[skin] } as Record<string, string>;
    for (const [token, value] of Object.entries(expected))
      expect([token, effective[token]]).toEqual([token, norm(value)]);
    // A skin replaces only what its column names.
    if (skin !== 'standard') expect(Object.keys(own).sort()).toEqual(Object.keys(table[skin]).sort());
  });

  it('danger, success and warning are the same in all skins; black keeps the standard accent', () => {
    for (const skin of skins) {
      for (const token of ['--color-danger', '--color-success', '--color-warning'])
        expect(token in table[skin] && skin !== 'standard').toBe(false);
    }
    expect(block(/:root\[data-skin="black"\] \{/)['--color-accent']).toBeUndefined();
    expect(block(/:root\[data-skin="resolve"\] \{/)['--color-focus']).toBe('#f0a458');
  });
});
