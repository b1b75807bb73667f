// What the build leaves in dist/: one page whose assets are all local, with
// the sample data in a chunk of its own that the page loads only outside the
// application.

import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { DIST } from "./harness";

const assets = readdirSync(join(DIST, "assets"));
const read = (name: string) => readFileSync(join(DIST, "assets", name), "utf8");
const html = readFileSync(join(DIST, "index.html"), "utf8");
const entry = /src="\.\/assets\/([^"]+\.js)"/.exec(html)?.[1] ?? "";

describe("built page", () => {
  it("loads its script and style sheet by relative paths", () => {
    expect(entry).not.toBe("");
    expect(html).toMatch(/href="\.\/assets\/[^"]+\.css"/);
    expect(html).toContain("<title>Zolva</title>");
    expect(html).toContain('<html lang="en">');
  });

  it("ships the display face as local WOFF2 files for weights 500 to 800", () => {
    const fonts = assets.filter((a) => a.endsWith(".woff2"));
    for (const w of ["500", "600", "700", "800"]) expect(fonts.some((f) => f.includes(`-${w}-`))).toBe(true);
    const css = assets.filter((a) => a.endsWith(".css")).map(read).join("\n");
    expect(/font-family:\s*"?Bricolage Grotesque/.test(css)).toBe(true);
    expect(/url\((["']?)data:/.test(css)).toBe(false);
  });

  it("keeps the sample data out of the main bundle", () => {
    const main = read(entry);
    const sample = assets.filter((a) => a.endsWith(".js") && a !== entry).map((a) => [a, read(a)] as const);
    expect(main.includes("Priya Raman")).toBe(false);
    expect(sample.some(([, code]) => code.includes("Priya Raman"))).toBe(true);
    const chunk = sample.find(([, code]) => code.includes("Priya Raman"))![0];
    expect(main.includes(chunk)).toBe(true);
  });

  it("refers to nothing outside the page's own origin", () => {
    for (const a of assets.filter((x) => x.endsWith(".js") || x.endsWith(".css"))) {
      const code = read(a);
      expect([a, /(?:src|href|url)\s*[=(]\s*["']?(?:https?:)?\/\//.test(code)]).toEqual([a, false]);
      expect([a, /import\s*\(\s*["']https?:/.test(code)]).toEqual([a, false]);
    }
    expect(html).not.toMatch(/(?:src|href)="(?:https?:)?\/\//);
  });
});
