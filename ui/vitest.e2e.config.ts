import { defineConfig } from 'vitest/config';

// Browser tests: the built page (dist/) served on loopback, driven by
// playwright-core through the system's Chromium. Run after `npm run build`.
export default defineConfig({
  test: {
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60000,
    // Room for the harness to wait for a Chromium that is still being installed.
    hookTimeout: 360000,
    fileParallelism: false,
  },
});
