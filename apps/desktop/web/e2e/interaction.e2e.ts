// Keyboard, context menu and the native bridge contract, driven in the browser.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { IDS } from "../src/sample/data";
import { WINDOW_SIZES, openPage, screenshot, startHarness, type Harness } from "./harness";
import { calls, commands, openNative as openHost } from "./host";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

async function openNative(query: string, size: { width: number; height: number }) {
  return openHost(h, query, size);
}

describe("inside the application", () => {
  it("uses the injected bridge, asks for the state and polls the transfers", async () => {
    const p = await openNative("?window=popover", WINDOW_SIZES.popover);
    try {
      await p.page.locator(".win-popover").waitFor();
      const body = await p.page.evaluate(() => ({
        native: document.body.dataset.native,
        platform: document.body.dataset.platform,
        image: getComputedStyle(document.body).backgroundImage,
        colour: getComputedStyle(document.body).backgroundColor,
      }));
      expect(body).toEqual({ native: "1", platform: "linux", image: "none", colour: "rgba(0, 0, 0, 0)" });
      expect((await commands(p.page))[0]).toBe("get_state");
      await expect.poll(async () => (await commands(p.page)).filter((c) => c === "list_transfers").length, { timeout: 10000 }).toBeGreaterThan(1);
      // The sample bridge is never loaded inside the application.
      expect(await p.page.evaluate(() => performance.getEntriesByType("resource").some((r) => r.name.includes("/bridge-")))).toBe(false);
      await screenshot(p, "native-popover-light");
      expect(p.problems).toEqual([]);
    } finally {
      await p.context.close();
    }
  });

  it("shows fatal errors and the text of a rejected command", async () => {
    const p = await openNative(`?window=drop&target=device%3A${IDS.desktop}`, { width: 300, height: 438 });
    try {
      await p.page.locator(".drop").waitFor();
      await p.page.evaluate(() => {
        const f = (window as unknown as { __fake: { emit(e: string, p: unknown): void; fail: Record<string, string>; pick: unknown } }).__fake;
        f.emit("zolva://fatal", "could not bind the socket");
        f.fail.send_files = "engine not ready";
        f.pick = "/home/alex/one file.txt";
      });
      await p.page.getByText("Engine error: could not bind the socket").waitFor();
      await p.page.getByRole("button", { name: "Send Files…" }).click();
      await p.page.getByText("Could not start: engine not ready").waitFor();
      await screenshot(p, "native-drop-errors-light");
      const all = await calls(p.page);
      expect(all).toContainEqual(["dialog", { multiple: true, directory: false, title: "Choose files to send to Studio Desktop" }]);
      expect(all).toContainEqual(["send_files", { paths: ["/home/alex/one file.txt"], deviceId: IDS.desktop }]);
    } finally {
      await p.context.close();
    }
  });

  it("sizes the drop window to its cards and sends dropped files", async () => {
    const p = await openNative("?window=drop&target=contact%3Au-priya", { width: 300, height: 516 });
    try {
      await p.page.locator(".drop").waitFor();
      await expect.poll(async () => (await calls(p.page)).filter((c) => c[0] === "setSize")).toEqual([["setSize", 300, 516]]);
      await p.page.evaluate(() => (window as unknown as { __fake: { drag(e: unknown): void } }).__fake.drag({ type: "enter", x: 300, y: 300 }));
      await p.page.getByText("Drop to send").waitFor();
      await screenshot(p, "native-drop-dragging-light");
      await p.page.evaluate(() =>
        (window as unknown as { __fake: { drag(e: unknown): void } }).__fake.drag({ type: "drop", x: 300, y: 300, paths: ["/home/alex/Photos", "/home/alex/ü b.txt"] }),
      );
      await p.page.getByText("Drop files or folders here").waitFor();
      expect(await calls(p.page)).toContainEqual(["send_files", { paths: ["/home/alex/Photos", "/home/alex/ü b.txt"], deviceId: IDS.priyaMac }]);
      await p.page.locator(".drop").dispatchEvent("mousedown", { button: 0 });
      expect(await commands(p.page)).toContain("startDragging");
    } finally {
      await p.context.close();
    }
  });
});

describe("keys", () => {
  it.each<[string, string, { width: number; height: number }, string, string]>([
    ["popover", "?window=popover", WINDOW_SIZES.popover, "Escape", "hide_popover_window"],
    ["popover", "?window=popover", WINDOW_SIZES.popover, "Control+,", "open_settings_window"],
    ["drop window", `?window=drop&target=device%3A${IDS.desktop}`, WINDOW_SIZES.drop, "Escape", "close"],
    ["drop window", `?window=drop&target=device%3A${IDS.desktop}`, WINDOW_SIZES.drop, "Control+w", "close"],
    ["settings", "?window=settings", WINDOW_SIZES.settings, "Control+W", "close"],
    ["settings", "?window=settings", WINDOW_SIZES.settings, "Meta+w", "close"],
    ["settings", "?window=settings", WINDOW_SIZES.settings, "Control+,", "open_settings_window"],
  ])("%s: %s then %s asks for %s", async (n, query, size, key, call) => {
    const p = await openNative(query, size);
    try {
      await p.page.locator(".win").waitFor();
      await p.page.keyboard.press(key);
      await expect.poll(() => commands(p.page)).toContain(call);
      await screenshot(p, `keys-${n.replace(/ /g, "-")}-${key.replace(/\W/g, "")}-light`);
    } finally {
      await p.context.close();
    }
  });

  it("Control+W leaves the popover open", async () => {
    const p = await openNative("?window=popover", WINDOW_SIZES.popover);
    try {
      await p.page.locator(".win").waitFor();
      await p.page.keyboard.press("Control+w");
      await p.page.keyboard.press("Control+,");
      await expect.poll(() => commands(p.page)).toContain("open_settings_window");
      expect(await commands(p.page)).not.toContain("close");
      await screenshot(p, "keys-popover-stays-light");
    } finally {
      await p.context.close();
    }
  });
});

describe("context menu", () => {
  async function openMenuAt(page: Page, row: string, x: number, y: number) {
    await page.getByText(row, { exact: true }).evaluate(
      (el, [cx, cy]) => el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: cx, clientY: cy })),
      [x, y],
    );
    const menu = page.getByRole("menu");
    await menu.waitFor();
    // Measure the settled menu, not its opening animation.
    await menu.evaluate((e) => Promise.all(e.getAnimations().map((a) => a.finished)).then(() => undefined));
    return menu;
  }

  it.each<[string, number, number]>([
    ["near the lower right corner", 296, 496],
    ["near the upper left corner", 2, 2],
  ])("opened %s stays 8 px inside the window", async (_n, x, y) => {
    const p = await openPage(h, "?window=popover", WINDOW_SIZES.popover);
    try {
      const menu = await openMenuAt(p.page, "Priya Raman", x, y);
      const box = (await menu.boundingBox())!;
      const { width, height } = WINDOW_SIZES.popover;
      const want = {
        left: Math.max(8, Math.min(x, width - box.width - 8)),
        top: Math.max(8, Math.min(y, height - box.height - 8)),
      };
      expect({ left: Math.round(box.x), top: Math.round(box.y) }).toEqual({ left: Math.round(want.left), top: Math.round(want.top) });
      expect(box.width).toBeGreaterThanOrEqual(210);
      await screenshot(p, `popover-menu-${x > 100 ? "lower-right" : "upper-left"}-light`);
      expect(p.problems).toEqual([]);
    } finally {
      await p.context.close();
    }
  });

  it("moves with the arrow keys, wraps, and closes with Escape", async () => {
    const q = await openPage(h, "?window=popover", WINDOW_SIZES.popover);
    try {
      await openMenuAt(q.page, "Jonas Becker", 40, 200);
      const focused = () => q.page.evaluate(() => document.activeElement?.textContent);
      expect(await focused()).toBe("Send files…");
      const walk: [string, string][] = [
        ["ArrowUp", "Block…"],
        ["ArrowUp", "Remove…"],
        ["ArrowDown", "Block…"],
        ["ArrowDown", "Send files…"],
        ["ArrowDown", "Save their files to…"],
        ["ArrowDown", "Accept files automatically"],
      ];
      for (const [key, label] of walk) {
        await q.page.keyboard.press(key);
        expect(await focused()).toBe(label);
      }
      expect(await q.page.locator(".row.is-menu .row-name").textContent()).toBe("Jonas Becker");
      await screenshot(q, "popover-menu-keyboard-light");
      await q.page.keyboard.press("Escape");
      await q.page.getByRole("menu").waitFor({ state: "detached" });
      await openMenuAt(q.page, "Jonas Becker", 40, 200);
      await q.page.keyboard.press("Enter");
      await q.page.getByRole("menu").waitFor({ state: "detached" });
      expect(q.logs).toContain("open target contact:u-jonas");
      await openMenuAt(q.page, "Jonas Becker", 40, 200);
      await q.page.mouse.click(150, 30);
      await q.page.getByRole("menu").waitFor({ state: "detached" });
      expect(q.problems).toEqual([]);
    } finally {
      await q.context.close();
    }
  });
});
