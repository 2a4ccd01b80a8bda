// Page tests: the built page served by `vite preview` and loaded in headless Chromium.
import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    // Each file waits on its own Chromium most of the time: on two cores, two files at once (more
    // than that crowd the browsers).
    maxWorkers: Math.max(2, availableParallelism() - 1),
    include: ['page-tests/**/*.page.test.ts'],
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
