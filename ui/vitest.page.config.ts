// Page tests: the built page served by `vite preview` and loaded in headless Chromium.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    include: ['page-tests/**/*.page.test.ts'],
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
