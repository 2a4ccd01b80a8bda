// The application's version as the build sets it: the project version of the top CMakeLists.txt,
// which the build writes into the program. Tests take it from there rather than repeating it.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

function projectVersion(): string {
  const cmake = readFileSync(join(__dirname, '..', '..', 'CMakeLists.txt'), 'utf8');
  const found = /project\(\s*quillet\s+VERSION\s+([0-9][0-9.]*)/.exec(cmake);
  if (!found) throw new Error('CMakeLists.txt names no project version');
  return found[1];
}

export const appVersion = projectVersion();
