import { describe, expect, it } from "vitest";
import {
  deviceGlyph,
  deviceKindWord,
  folderName,
  hueIndex,
  initials,
  percentDone,
  relativeTime,
  sizeText,
  speedText,
  stripStatus,
  timeLeftText,
  withoutScheme,
} from "../src/frame/format";

const MB = 1048576;

describe("sizeText", () => {
  it.each<[unknown, string]>([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1023.6 * 1024, "1024 KB"],
    [MB, "1 MB"],
    [1.5 * MB, "1.5 MB"],
    [1.04 * MB, "1 MB"],
    [99.94 * MB, "99.9 MB"],
    [99.96 * MB, "100 MB"],
    [150 * MB, "150 MB"],
    [1.9e9, "1.8 GB"],
    [9.1e9, "8.5 GB"],
    [53687091200, "50 GB"],
    [5 * 1024 ** 4, "5 TB"],
    [2048 * 1024 ** 4, "2048 TB"],
    [-1, "–"],
    [Number.NaN, "–"],
    [Number.POSITIVE_INFINITY, "–"],
    ["12", "–"],
    [null, "–"],
    [undefined, "–"],
  ])("%s bytes read %s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it("speeds add /s", () => {
    expect(speedText(96 * MB)).toBe("96 MB/s");
    expect(speedText(-5)).toBe("–/s");
  });
});

describe("relativeTime", () => {
  const now = 1_800_000_000_000;
  const ago = (s: number) => now / 1000 - s;
  it.each<[number | null, string]>([
    [null, ""],
    [0, ""],
    [ago(0), "just now"],
    [ago(89), "just now"],
    [ago(90), "2 min ago"],
    [ago(3599), "60 min ago"],
    [ago(3600), "1 h ago"],
    [ago(5 * 3600 + 1700), "5 h ago"],
    [ago(86399), "24 h ago"],
    [ago(86400), "1 d ago"],
    [ago(2.6 * 86400), "3 d ago"],
    [now / 1000 + 500, "just now"],
  ])("%s reads %s", (t, text) => {
    expect(relativeTime(t, now)).toBe(text);
  });

  it("counts from whole seconds of the clock", () => {
    // 89.9 s of wall time is still 89 whole seconds.
    expect(relativeTime(1000, 1000 * 1000 + 89_900)).toBe("just now");
  });
});

describe("timeLeftText", () => {
  it.each<[number | null | undefined, string]>([
    [null, ""],
    [undefined, ""],
    [Number.NaN, ""],
    [Number.POSITIVE_INFINITY, ""],
    [-1, ""],
    [0, "1 s left"],
    [0.4, "1 s left"],
    [17.4, "17 s left"],
    [59.4, "59 s left"],
    [60, "1 min left"],
    [150, "3 min left"],
    [3600, "1.0 h left"],
    [5400, "1.5 h left"],
  ])("%s seconds read %s", (s, text) => {
    expect(timeLeftText(s)).toBe(text);
  });
});

describe("folderName", () => {
  it.each<[string | null, string]>([
    ["/home/alex/Downloads", "Downloads"],
    ["/home/alex/Downloads/", "Downloads"],
    ["C:\\Users\\alex\\Pictures\\", "Pictures"],
    ["mixed/path\\last", "last"],
    ["single", "single"],
    ["/", ""],
    [null, ""],
  ])("%s gives %s", (path, name) => {
    expect(folderName(path)).toBe(name);
  });
});

describe("avatars", () => {
  it.each<[string, string]>([
    ["Priya Raman", "PR"],
    ["  priya   raman  ", "PR"],
    ["Mei", "M"],
    ["ana maria de souza", "AM"],
    ["élodie durand", "ÉD"],
    ["😀 Smile", "😀S"],
    ["", "?"],
    ["   ", "?"],
  ])("%j has initials %s", (name, text) => {
    expect(initials(name)).toBe(text);
  });

  // The hash wraps at 32 bits; an unbounded reference shows where Math.imul would go wrong.
  const reference = (name: string) => {
    let h = 0n;
    for (let i = 0; i < name.length; i++) h = (h * 31n + BigInt(name.charCodeAt(i))) % 2n ** 32n;
    return Number(h % 6n);
  };
  it.each(["", "a", "ab", "Priya Raman", "Alexandria Konstantinopoulou-Papadimitriou", "日本語の名前", "😀 Smile"])(
    "%j picks the hue of its hash",
    (name) => {
      expect(hueIndex(name)).toBe(reference(name));
    },
  );

  it("picks fixed hues", () => {
    expect(hueIndex("")).toBe(0);
    expect(hueIndex("ab")).toBe(3);
  });
});

describe("device glyphs", () => {
  it.each<[string, string, string]>([
    ["Alex's iPhone", "ios", "phone"],
    ["Pixel 8", "linux", "phone"],
    ["Galaxy Tab", "", "phone"],
    ["work thing", "android", "phone"],
    ["My Phone", "macos", "phone"],
    ["Studio Desktop", "macos", "desktop"],
    ["iMac", "macos", "desktop"],
    ["Tower", "windows", "desktop"],
    ["Workstation PC", "windows", "desktop"],
    ["gaming-pc", "windows", "desktop"],
    ["pc", "linux", "desktop"],
    ["mypc", "windows", "laptop"],
    ["pcbuild", "linux", "laptop"],
    ["ThinkPad", "linux", "laptop"],
    ["MacBook Air", "macos", "laptop"],
  ])("%j on %j is a %s", (name, platform, glyph) => {
    expect(deviceGlyph(name, platform)).toBe(glyph);
  });

  it.each<[string, string, string]>([
    ["Pixel", "linux", "phone"],
    ["Air", "ios", "phone"],
    ["Air", "macos", "Mac"],
    ["Box", "windows", "PC"],
    ["Box", "linux", "computer"],
  ])("%j on %j is called %s", (name, platform, word) => {
    expect(deviceKindWord(name, platform)).toBe(word);
  });
});

describe("error texts", () => {
  it.each<[string, string]>([
    ["404 /api/contacts/request: user not found", "user not found"],
    ["401 /api/me: session expired: sign in again", "session expired: sign in again"],
    ["calling /api/contacts/request", "calling /api/contacts/request"],
    ["40 /api/x: short status", "40 /api/x: short status"],
    ["4040 /api/x: long status", "4040 /api/x: long status"],
    ["500 /api/x:no space after colon", "500 /api/x:no space after colon"],
    ["engine not ready", "engine not ready"],
  ])("%j shows as %j", (text, shown) => {
    expect(stripStatus(text)).toBe(shown);
  });

  it("drops only the scheme of a service address", () => {
    expect(withoutScheme("https://zolva.example")).toBe("zolva.example");
    expect(withoutScheme("http://127.0.0.1:8080")).toBe("127.0.0.1:8080");
    expect(withoutScheme("zolva.example/https://x")).toBe("zolva.example/https://x");
  });
});

describe("percentDone", () => {
  it.each<[number, number, number]>([
    [0, 0, 0],
    [5, 0, 0],
    [50, 200, 25],
    [300, 200, 100],
  ])("%i of %i is %i %%", (done, total, pct) => {
    expect(percentDone(done, total)).toBe(pct);
  });
});
