import { defineConfig } from 'vitest/config';

// Fast unit tests only; the browser tests live in e2e/ (vitest.e2e.config.ts).
export default defineConfig({
  oxc: {
    jsx: { runtime: 'automatic' },
  },
  test: {
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx', 'src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
    testTimeout: 10000,
  },
});
