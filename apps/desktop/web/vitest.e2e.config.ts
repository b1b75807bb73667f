import { defineConfig } from "vitest/config";

// Browser tests: each file starts its own static server over dist/ and its own
// headless chromium, so files run one after another to keep the machine calm.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    testTimeout: 30000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
