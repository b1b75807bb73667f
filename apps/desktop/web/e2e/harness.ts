// Shared set-up of the browser tests: Debian's chromium through playwright-core,
// the built page on a loopback server, and a page that records every console
// error, blocked resource and request that would leave this machine.

import { accessSync, constants, existsSync, mkdirSync } from "node:fs";
import { delimiter, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { serveDist, type StaticServer } from "./server";

const here = dirname(fileURLToPath(import.meta.url));
export const WEB_ROOT = resolve(here, "..");
export const DIST = join(WEB_ROOT, "dist");
export const RESULTS = join(WEB_ROOT, "test-results");

export function findChromium(): string {
  const fromEnv = process.env.ZOLVA_CHROMIUM ?? process.env.CHROMIUM_PATH;
  if (fromEnv) return fromEnv;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // keep looking
      }
    }
  }
  throw new Error("chromium not found on PATH (set ZOLVA_CHROMIUM to its path)");
}

export interface Harness {
  browser: Browser;
  server: StaticServer;
  close(): Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  if (!existsSync(join(DIST, "index.html"))) throw new Error("no built page in dist/: run `npm run build` first");
  const server = await serveDist(DIST);
  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // The sandbox cannot start as root; elsewhere it stays on.
    chromiumSandbox: process.getuid?.() !== 0,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    browser,
    server,
    close: async () => {
      await browser.close();
      await server.close();
    },
  };
}

export type Scheme = "light" | "dark";

export interface OpenedPage {
  page: Page;
  context: BrowserContext;
  problems: string[];
  logs: string[];
}

export const WINDOW_SIZES = {
  popover: { width: 300, height: 500 },
  settings: { width: 460, height: 640 },
  drop: { width: 300, height: 360 },
} as const;

export async function openPage(
  h: Harness,
  query: string,
  opts: {
    width: number;
    height: number;
    scheme?: Scheme;
    reducedMotion?: boolean;
    /** Runs before any page script, as the shell's injected object would. */
    init?: { script: (arg: never) => void; arg: unknown };
  },
): Promise<OpenedPage> {
  const context = await h.browser.newContext({
    viewport: { width: opts.width, height: opts.height },
    deviceScaleFactor: 1,
    colorScheme: opts.scheme ?? "light",
    reducedMotion: opts.reducedMotion ? "reduce" : "no-preference",
  });
  const page = await context.newPage();
  const problems: string[] = [];
  const logs: string[] = [];
  const origin = new URL(h.server.url).origin;
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") problems.push(`console ${m.type()}: ${m.text()}`);
    else logs.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText ?? ""}`));
  page.on("request", (r) => {
    const url = r.url();
    if (!url.startsWith(origin) && !url.startsWith("data:")) problems.push(`request off the page's origin: ${url}`);
  });
  if (opts.init) await page.addInitScript(opts.init.script as (arg: unknown) => void, opts.init.arg);
  await page.goto(`${h.server.url}/index.html${query}`);
  return { page, context, problems, logs };
}

export function shotPath(name: string): string {
  mkdirSync(RESULTS, { recursive: true });
  return join(RESULTS, `${name}.png`);
}

export async function screenshot(p: OpenedPage, name: string): Promise<void> {
  // Entrance animations are run to their end so the picture shows the settled window.
  await p.page.evaluate(() => document.fonts.ready.then(() => undefined));
  await p.page.screenshot({ path: shotPath(name), animations: "disabled" });
}
