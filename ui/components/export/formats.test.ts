import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { exportFormats, isFileFormat } from './formats';

describe('the export formats', () => {
  it('are the export job table of the core, in its order, media formats alike', () => {
    const job = readFileSync(join(__dirname, '..', '..', '..', 'desktop', 'src', 'jobs', 'export.cpp'), 'utf8');
    const rows = [...job.matchAll(/\{ExportFormat::\w+, "([a-z_]+)", Output::(Timeline|Media),/g)];
    expect(rows).toHaveLength(5);
    expect(exportFormats.map((f) => f.id)).toEqual(rows.map((r) => r[1]));
    expect(exportFormats.filter((f) => isFileFormat(f.id)).map((f) => f.id)).toEqual(
      rows.filter((r) => r[2] === 'Media').map((r) => r[1]),
    );
  });
});
