// @vitest-environment node
// The page's contract and the core's command table name the same commands: a command added to
// one and not the other fails here rather than as "Command … not found" in the window.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, it } from 'vitest';
import { COMMANDS_NOT_SENT } from './contract';

const repo = join(__dirname, '..', '..');

it('names exactly the commands of the core', () => {
  const handler = readFileSync(join(repo, 'desktop', 'src', 'commands', 'handler.cpp'), 'utf8');
  const table = handler.slice(handler.indexOf('command_table'));
  const core = [...table.slice(0, table.indexOf('});')).matchAll(/\{"([a-z_]+)", [a-z_]+\}/g)].map((m) => m[1]);
  expect(core).toContain('media_add');

  const contract = readFileSync(join(__dirname, 'contract.ts'), 'utf8');
  const block = contract.slice(contract.indexOf('export interface CoreCommands {'));
  const sent = [...block.slice(0, block.indexOf('\n}')).matchAll(/^ {2}([a-z_]+): \{/gm)].map((m) => m[1]);
  expect(sent).toContain('media_add');

  expect([...sent, ...COMMANDS_NOT_SENT].sort()).toEqual([...core].sort());
  expect(new Set(sent).size + COMMANDS_NOT_SENT.length).toBe(core.length);
});
