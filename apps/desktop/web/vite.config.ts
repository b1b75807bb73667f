import { defineConfig } from "vitest/config";

// The shell serves dist/ from its own scheme, so every asset path is relative,
// and nothing is inlined as a data: URL (the page's content security policy
// allows data: for images only, never for fonts or scripts).
export default defineConfig({
  base: "./",
  oxc: {
    jsx: { runtime: "automatic", importSource: "preact" },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: "es2020",
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
});
