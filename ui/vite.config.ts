import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: { outDir: 'dist', emptyOutDir: true },
  test: {
    environment: 'jsdom',
    // Worker threads start faster than processes, and a machine of two cores runs two files at
    // once (by default it would run one: a core is kept for the runner).
    pool: 'threads',
    maxWorkers: Math.max(2, availableParallelism() - 1),
    // A guard against hangs only: the first render of a component file is slow on a busy machine.
    testTimeout: 20000,
    include: ['**/*.test.{ts,tsx}'],
    exclude: ['node_modules/**', 'dist/**', 'page-tests/**'],
  },
});
