// What a demanding user meets first: menus inside the window, actions that do
// not repeat, a keyboard focus that stays in place, legible text in both
// palettes, toasts clear of the actions, texts that are not cut off,
// subscriptions that end with the page, and names for assistive technology.

import { writeFileSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { IDS } from "../src/sample/data";
import { WINDOW_SIZES, openPage, screenshot, shotPath, startHarness, type Harness, type Scheme } from "./harness";
import { calls, commands, fake, openNative } from "./host";
import { measureContrasts, measureCutTexts, type TextContrast } from "./measure";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const SCHEMES: Scheme[] = ["light", "dark"];
const PRIYA = "contact%3Au-priya";
const DESK = `device%3A${IDS.desktop}`;

const active = (page: Page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    return a ? `${a.getAttribute("role") ?? a.tagName.toLowerCase()}:${(a.textContent ?? "").trim()}` : "none";
  });

async function settle(page: Page, selector: string) {
  const el = page.locator(selector).first();
  await el.waitFor();
  await el.evaluate((e) => Promise.allSettled(e.getAnimations().map((a) => a.finished)).then(() => undefined));
  return el;
}

describe("context menus stay inside the window", () => {
  it.each(SCHEMES)("a contact's menu opened anywhere keeps 8 px to every edge, %s", async (scheme) => {
    const p = await openPage(h, "?window=popover", { ...WINDOW_SIZES.popover, scheme });
    try {
      await p.page.getByText("Jonas Becker", { exact: true }).waitFor();
      for (const x of [40, 80, 120, 160, 200, 260, 296]) {
        await p.page.getByText("Jonas Becker", { exact: true }).evaluate(
          (el, cx) => el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: cx, clientY: 200 })),
          x,
        );
        const menu = await settle(p.page, ".menu");
        const box = (await menu.boundingBox())!;
        expect([x, Math.round(box.x)]).toEqual([x, Math.max(8, Math.min(x, Math.round(300 - box.width - 8)))]);
        expect(box.x + box.width).toBeLessThanOrEqual(300 - 8 + 0.5);
        // Every item on one line: the longest label does not wrap.
        const heights = await menu.locator(".menu-item").evaluateAll((items) => items.map((i) => i.getBoundingClientRect().height));
        expect(Math.max(...heights)).toBeLessThan(34);
        if (x === 120) await screenshot(p, `menu-at-120-${scheme}`);
        await p.page.keyboard.press("Escape");
        await p.page.locator(".menu").waitFor({ state: "detached" });
      }
      expect(p.problems).toEqual([]);
    } finally {
      await p.context.close();
    }
  });
});

describe("an action that runs is not started again", () => {
  it("Enter pressed three times while the invitation runs sends one request", async () => {
    const p = await openNative(h, "?window=popover", WINDOW_SIZES.popover, { before: { hold: { contact_request: true } } });
    try {
      const search = p.page.getByLabel("Search people or enter an email");
      await search.fill("ana.lopez@example.com");
      await p.page.getByText("Invite ana.lopez@example.com").waitFor();
      await search.press("Enter");
      await search.press("Enter");
      await p.page.locator(".row-invite").click({ force: true });
      await search.press("Enter");
      const requests = async () => (await commands(p.page)).filter((c) => c === "contact_request").length;
      expect(await requests()).toBe(1);
      await fake(p.page, (f) => f.release("contact_request"));
      await p.page.getByText("Request sent to ana.lopez@example.com. They'll appear here once they accept.").waitFor();
      expect(await p.page.locator(".toast").allTextContents()).toEqual(["Request sent to ana.lopez@example.com"]);
      expect(await requests()).toBe(1);
      expect(p.problems).toEqual([]);
    } finally {
      await p.context.close();
    }
  });
});

describe("the keyboard focus stays in place", () => {
  it("a row's menu opens with Shift+F10 or the menu key and gives the focus back when it closes", async () => {
    const p = await openPage(h, "?window=popover", WINDOW_SIZES.popover);
    try {
      const row = p.page.getByRole("button", { name: /^Jonas Becker/ });
      await row.focus();
      await p.page.keyboard.press("Shift+F10");
      await settle(p.page, ".menu");
      expect(await active(p.page)).toBe("menuitem:Send files…");
      await p.page.keyboard.press("Escape");
      await p.page.locator(".menu").waitFor({ state: "detached" });
      expect(await active(p.page)).toMatch(/^button:.*Jonas Becker/);

      await p.page.keyboard.press("ContextMenu");
      await settle(p.page, ".menu");
      await p.page.keyboard.press("ArrowDown");
      await p.page.keyboard.press("ArrowDown");
      expect(await active(p.page)).toBe("menuitem:Accept files automatically");
      await p.page.keyboard.press("Enter");
      await p.page.locator(".menu").waitFor({ state: "detached" });
      expect(await active(p.page)).toMatch(/^button:.*Jonas Becker/);

      // The outgoing request is reached with Tab and its only action from the keyboard.
      await p.page.getByRole("button", { name: /^Mei Tanaka/ }).focus();
      await p.page.keyboard.press("Tab");
      expect(await active(p.page)).toMatch(/^listitem:.*Lena FischerInvited · waiting for them$/);
      await p.page.keyboard.press("Shift+F10");
      const menu = await settle(p.page, ".menu");
      expect(await menu.locator(".menu-item").allTextContents()).toEqual(["Cancel invitation"]);
      await screenshot(p, "outgoing-request-menu-light");
      await p.page.keyboard.press("Escape");
      expect(await active(p.page)).toMatch(/^listitem:.*Lena FischerInvited · waiting for them$/);
      expect(p.problems).toEqual([]);
    } finally {
      await p.context.close();
    }
  });

  it.each(SCHEMES)("a dimmed row's focus ring is drawn at full strength, %s", async (scheme) => {
    const p = await openPage(h, "?window=popover", { ...WINDOW_SIZES.popover, scheme });
    try {
      await p.page.getByRole("button", { name: /^Jonas Becker/ }).focus();
      await p.page.keyboard.press("Tab");
      expect(await active(p.page)).toMatch(/^button:.*Mei Tanaka/);
      const ring = await p.page.evaluate(() => {
        const el = document.activeElement!;
        let opacity = 1;
        for (let e: Element | null = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
        const s = getComputedStyle(el);
        const accent = getComputedStyle(document.documentElement).getPropertyValue("--accent").trim();
        return { opacity, style: s.outlineStyle, width: s.outlineWidth, colour: s.outlineColor, accent };
      });
      expect(ring.opacity).toBe(1);
      expect(ring.style).toBe("solid");
      expect(ring.width).toBe("2px");
      const rgb = ring.accent.match(/[0-9a-f]{2}/gi)!.map((x) => parseInt(x, 16));
      expect(ring.colour).toBe(`rgb(${rgb.join(", ")})`);
      await screenshot(p, `dimmed-row-focus-${scheme}`);
    } finally {
      await p.context.close();
    }
  });

  it("sign-in hands the focus to the first control of the view it swaps to", async () => {
    const p = await openPage(h, "?window=popover&screen=login", WINDOW_SIZES.popover);
    try {
      await p.page.getByRole("button", { name: "Sign in" }).focus();
      await p.page.keyboard.press("Enter");
      await p.page.getByLabel("Device code").waitFor();
      await expect.poll(() => active(p.page)).toBe("button:Copy code");
      await p.page.getByText("Cancel").focus();
      await p.page.keyboard.press("Enter");
      await p.page.getByRole("button", { name: "Sign in" }).waitFor();
      await expect.poll(() => active(p.page)).toBe("button:Sign in");
      expect(p.problems).toEqual([]);
    } finally {
      await p.context.close();
    }
  });

  it("the device picker moves with the arrows and closes on Escape or a press outside before the window does", async () => {
    const p = await openNative(h, `?window=drop&target=${PRIYA}`, { width: 300, height: 516 });
    try {
      const picker = p.page.locator(".picker");
      await picker.focus();
      await p.page.keyboard.press("Enter");
      await p.page.getByRole("listbox").waitFor();
      expect(await active(p.page)).toBe("option:Priya’s MacBook Pro");
      for (const [key, want] of [
        ["ArrowDown", "option:priya-thinkpad"],
        ["ArrowDown", "option:Priya’s MacBook Pro"],
        ["ArrowUp", "option:priya-thinkpad"],
      ]) {
        await p.page.keyboard.press(key);
        expect(await active(p.page)).toBe(want);
      }
      await screenshot(p, "drop-picker-keyboard-light");
      await p.page.keyboard.press("Enter");
      await p.page.getByRole("listbox").waitFor({ state: "detached" });
      expect(await p.page.locator(".picker b").textContent()).toBe("priya-thinkpad");
      expect(await active(p.page)).toMatch(/^button:Online on 2 devices/);

      await p.page.keyboard.press("Enter");
      await p.page.getByRole("listbox").waitFor();
      await p.page.keyboard.press("Escape");
      await p.page.getByRole("listbox").waitFor({ state: "detached" });
      expect(await commands(p.page)).not.toContain("close");
      expect(await active(p.page)).toMatch(/^button:Online on 2 devices/);

      await picker.click();
      await p.page.getByRole("listbox").waitFor();
      await p.page.locator(".drop-name").click();
      await p.page.getByRole("listbox").waitFor({ state: "detached" });
      expect(await commands(p.page)).not.toContain("close");

      await p.page.keyboard.press("Escape");
      await expect.poll(() => commands(p.page)).toContain("close");
    } finally {
      await p.context.close();
    }
  });
});

// Pairs whose colours the palette itself prescribes for small text and that
// stay below 4.5:1: accent links, white on the accent (primary buttons), the
// "Local" and "Relay" badges, and white initials on two of the avatar hues.
const PRESCRIBED = new Set([
  "#ef5f1a on #ffffff",
  "#ef5f1a on #f3f4f6",
  "#ffffff on #ef5f1a",
  "#ffffff on #d95314",
  "#158a5a on #dcf4e8",
  "#a6690e on #fff0cf",
  "#ffffff on #2f8f78",
  "#ffffff on #b8632f",
]);

interface View {
  name: string;
  query: string;
  size: { width: number; height: number };
  prepare?: (page: Page) => Promise<void>;
}

const VIEWS: View[] = [
  { name: "popover-home", query: "?window=popover", size: WINDOW_SIZES.popover },
  { name: "popover-approval-knock-update", query: "?window=popover&approval=1&knock=1&update=1", size: WINDOW_SIZES.popover,
    prepare: (page) => page.locator(".banner-knock").waitFor().then(() => undefined) },
  { name: "popover-offline", query: "?window=popover&offline=1", size: WINDOW_SIZES.popover },
  { name: "popover-relayblocked", query: "?window=popover&relayblocked=1", size: WINDOW_SIZES.popover },
  { name: "popover-login", query: "?window=popover&screen=login", size: WINDOW_SIZES.popover },
  { name: "popover-code", query: "?window=popover&screen=code", size: WINDOW_SIZES.popover,
    prepare: (page) => page.getByLabel("Device code").waitFor() },
  {
    name: "popover-menu-on-dimmed-row",
    query: "?window=popover",
    size: WINDOW_SIZES.popover,
    prepare: async (page) => {
      await page.getByText("Mei Tanaka", { exact: true }).click({ button: "right" });
      await settle(page, ".menu");
      await page.keyboard.press("ArrowUp");
    },
  },
  { name: "drop-contact", query: `?window=drop&target=${PRIYA}`, size: { width: 300, height: 516 } },
  { name: "drop-contact-offline", query: "?window=drop&target=contact%3Au-mei", size: { width: 300, height: 438 } },
  { name: "drop-approval", query: "?window=drop&target=contact%3Au-jonas&approval=1", size: { width: 300, height: 562 } },
  { name: "drop-dragging", query: `?window=drop&target=${PRIYA}&drag=1`, size: { width: 300, height: 516 },
    prepare: (page) => page.getByText("Drop to send").waitFor() },
  {
    name: "drop-picker",
    query: `?window=drop&target=${PRIYA}`,
    size: { width: 300, height: 516 },
    prepare: (page) => page.locator(".picker").click(),
  },
  {
    name: "drop-toasts",
    query: `?window=drop&target=${DESK}`,
    size: { width: 300, height: 438 },
    prepare: async (page) => {
      await page.getByRole("button", { name: "Send Photos…" }).click();
      await page.getByText("None of those are photos").waitFor();
    },
  },
  { name: "settings", query: "?window=settings", size: WINDOW_SIZES.settings },
  { name: "settings-linux-relayblocked-update", query: "?window=settings&platform=linux&relayblocked=1&update=1", size: WINDOW_SIZES.settings },
];

describe("small text keeps 4.5:1", () => {
  const found: Record<string, TextContrast[]> = {};
  afterAll(() => {
    // The pairs below 4.5:1 that remain, for the people who choose colours.
    const low = Object.entries(found).flatMap(([view, list]) =>
      list.filter((c) => c.ratio < 4.5).map((c) => `${c.fg} on ${c.bg}\t${c.ratio}\t${view}\t${c.where}\t${c.text}`),
    );
    writeFileSync(shotPath("contrast-below-4.5").replace(/\.png$/, ".tsv"), [...new Set(low)].join("\n") + "\n");
  });

  describe.each(SCHEMES)("%s", (scheme) => {
    it.each(VIEWS)("$name", async ({ name, query, size, prepare }) => {
      const p = await openPage(h, query, { ...size, scheme });
      try {
        await p.page.locator(".win").waitFor();
        await prepare?.(p.page);
        await p.page.evaluate(() => document.fonts.ready.then(() => undefined));
        // Settled colours, not the first frame of a transition.
        await p.page.evaluate(() => Promise.allSettled(document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity).map((a) => a.finished)).then(() => undefined));
        await p.page.waitForTimeout(250);
        const pairs = await p.page.evaluate(measureContrasts);
        found[`${name}-${scheme}`] = pairs;
        const faults = pairs
          .filter((c) => c.ratio < c.needed && !PRESCRIBED.has(`${c.fg} on ${c.bg}`))
          .map((c) => `${c.where} “${c.text}”: ${c.fg} on ${c.bg} = ${c.ratio}`);
        expect(faults).toEqual([]);
        await screenshot(p, `legible-${name}-${scheme}`);
      } finally {
        await p.context.close();
      }
    });
  });
});

function overlaps(a: { x: number; y: number; width: number; height: number }, b: typeof a): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

describe("toasts stay clear of the window's main actions", () => {
  it.each(SCHEMES)("three error toasts in a drop window, %s", async (scheme) => {
    const p = await openNative(h, `?window=drop&target=${DESK}`, { width: 300, height: 438 }, { scheme, before: { fail: { send_files: "engine not ready" } } });
    try {
      await fake(p.page, (f) => {
        f.pick = "/home/alex/one file.txt";
      });
      const send = p.page.getByRole("button", { name: "Send Files…" });
      for (let i = 0; i < 3; i++) await send.click();
      await expect.poll(() => p.page.locator(".toast").count()).toBe(3);
      await settle(p.page, ".toast:last-child");
      const toasts = await p.page.locator(".toast").evaluateAll((ts) => ts.map((t) => t.getBoundingClientRect().toJSON()));
      for (const name of ["Send Photos…", "Send Files…", "or send a folder…"]) {
        const box = (await p.page.getByRole("button", { name }).boundingBox())!;
        for (const t of toasts) expect([name, overlaps(t, box)]).toEqual([name, false]);
        const hit = await p.page.evaluate(
          ([x, y]) => document.elementFromPoint(x, y)?.closest("button")?.textContent ?? null,
          [box.x + box.width / 2, box.y + box.height / 2],
        );
        expect(hit).toBe(name);
      }
      await screenshot(p, `toasts-drop-${scheme}`);
    } finally {
      await p.context.close();
    }
  });

  it.each(SCHEMES)("three toasts in the popover leave the transfer strip free, %s", async (scheme) => {
    const p = await openNative(h, "?window=popover", WINDOW_SIZES.popover, { scheme });
    try {
      await p.page.locator(".strip").waitFor();
      await fake(p.page, (f) => {
        for (const text of ["one", "two", "three"]) f.emit("zolva://fatal", `could not bind the socket (${text})`);
      });
      await expect.poll(() => p.page.locator(".toast").count()).toBe(3);
      await settle(p.page, ".toast:last-child");
      const strip = (await p.page.locator(".strip").boundingBox())!;
      const toasts = await p.page.locator(".toast").evaluateAll((ts) => ts.map((t) => t.getBoundingClientRect().toJSON()));
      for (const t of toasts) expect(overlaps(t, strip)).toBe(false);
      await screenshot(p, `toasts-popover-${scheme}`);
    } finally {
      await p.context.close();
    }
  });
});

describe("fixed wordings are not cut off", () => {
  const views: View[] = [
    {
      name: "popover-invite",
      query: "?window=popover",
      size: WINDOW_SIZES.popover,
      prepare: (page) => page.getByLabel("Search people or enter an email").fill("ana.lopez@example.com"),
    },
    { name: "popover-approval", query: "?window=popover&approval=1", size: WINDOW_SIZES.popover },
    { name: "drop-contact", query: `?window=drop&target=${PRIYA}`, size: { width: 300, height: 516 } },
    { name: "drop-approval", query: "?window=drop&target=contact%3Au-jonas&approval=1", size: { width: 300, height: 562 } },
    { name: "settings-narrowest", query: "?window=settings&platform=linux", size: { width: 380, height: 480 } },
    { name: "settings-narrowest-macos", query: "?window=settings&update=1", size: { width: 380, height: 480 } },
  ];
  describe.each(SCHEMES)("%s", (scheme) => {
    it.each(views)("$name", async ({ name, query, size, prepare }) => {
      const p = await openPage(h, query, { ...size, scheme });
      try {
        await p.page.locator(".win").waitFor();
        await prepare?.(p.page);
        await p.page.evaluate(() => document.fonts.ready.then(() => undefined));
        const check = async () => {
          const cut = await p.page.evaluate(measureCutTexts);
          // A cut text must carry its whole value in a tooltip.
          return cut
            .filter((c) => !c.title || !(c.text.includes(c.title) || c.title.includes(c.text)))
            .map((c) => `${c.where}: ${c.text}`);
        };
        expect(await check()).toEqual([]);
        await screenshot(p, `uncut-${name}-${scheme}`);
        if (name.startsWith("settings")) {
          await p.page.locator(".settings").evaluate((e) => e.scrollTo(0, e.scrollHeight));
          expect(await check()).toEqual([]);
          await screenshot(p, `uncut-${name}-${scheme}-end`);
        }
      } finally {
        await p.context.close();
      }
    });
  });

  it("the approval row keeps the size in view beside a long name", async () => {
    const p = await openPage(h, "?window=popover&approval=1", WINDOW_SIZES.popover);
    try {
      const sub = p.page.locator(".row-sub", { hasText: "wants to send" });
      await sub.waitFor();
      const box = (await sub.boundingBox())!;
      const size = (await p.page.getByText(" · 1.8 GB").boundingBox())!;
      expect(size.x + size.width).toBeLessThanOrEqual(box.x + box.width + 0.5);
      expect(size.y + size.height).toBeLessThanOrEqual(box.y + box.height + 0.5);
    } finally {
      await p.context.close();
    }
  });
});

describe("subscriptions end with the page", () => {
  it.each<[string, string, { width: number; height: number }]>([
    ["popover", "?window=popover", WINDOW_SIZES.popover],
    ["drop window", `?window=drop&target=${PRIYA}`, { width: 300, height: 516 }],
  ])("%s: page hide ends every listener and the transfer poll", async (_n, query, size) => {
    const p = await openNative(h, query, size);
    try {
      await p.page.locator(".win").waitFor();
      const polls = async () => (await commands(p.page)).filter((c) => c === "list_transfers").length;
      await expect.poll(polls, { timeout: 10000 }).toBeGreaterThan(0);
      expect(await fake(p.page, (f) => f.live())).toBeGreaterThan(0);
      await p.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pagehide", { persisted: false })));
      await expect.poll(() => fake(p.page, (f) => f.live())).toBe(0);
      const after = await polls();
      await p.page.waitForTimeout(2500);
      expect(await polls()).toBe(after);
    } finally {
      await p.context.close();
    }
  });
});

describe("the starting text", () => {
  it.each(SCHEMES)("is drawn on the popover's panel, %s", async (scheme) => {
    const p = await openNative(h, "?window=popover", WINDOW_SIZES.popover, { scheme, before: { hold: { get_state: true } } });
    try {
      await p.page.getByText("Starting Zolva…").waitFor();
      expect(await p.page.locator(".panel .starting").count()).toBe(1);
      const pairs = (await p.page.evaluate(measureContrasts)).filter((c) => c.text === "Starting Zolva…");
      expect(pairs.length).toBe(1);
      expect(pairs[0].bg).not.toBe("none");
      expect(pairs[0].ratio).toBeGreaterThanOrEqual(4.5);
      await screenshot(p, `starting-popover-${scheme}`);
      await fake(p.page, (f) => f.release("get_state"));
      await p.page.locator(".list").waitFor();
      expect(await calls(p.page)).not.toEqual([]);
    } finally {
      await p.context.close();
    }
  });
});

describe("names for assistive technology", () => {
  it("the popover's list holds list items only", async () => {
    const p = await openPage(h, "?window=popover&approval=1", WINDOW_SIZES.popover);
    try {
      await p.page.locator(".row").first().waitFor();
      const strays = await p.page.evaluate(() =>
        [...document.querySelectorAll("[role=list]")].flatMap((l) =>
          [...l.children].filter((c) => c.getAttribute("role") !== "listitem" && c.tagName !== "LI").map((c) => c.outerHTML.slice(0, 80)),
        ),
      );
      expect(strays).toEqual([]);
      expect(await p.page.getByRole("listitem").count()).toBe(8);
    } finally {
      await p.context.close();
    }
  });

  it("progress bars are named by what moves and how far, Cancel buttons by what they cancel", async () => {
    const p = await openPage(h, `?window=drop&target=${DESK}`, { width: 300, height: 538 });
    try {
      await p.page.getByRole("button", { name: "Send Files…" }).click();
      await p.page.getByText("↑ Project brief.pdf").waitFor();
      const bars = await p.page.getByRole("progressbar").evaluateAll((bs) => bs.map((b) => b.getAttribute("aria-label")));
      expect(bars.length).toBe(2);
      expect(bars[0]).toMatch(/^Project brief\.pdf — \d+%$/);
      expect(bars[1]).toBe("Brand assets — 0%");
      const cancels = await p.page.locator(".card").evaluateAll((cs) =>
        cs.map((c) => c.querySelector("button[aria-label^='Cancel']")?.getAttribute("aria-label")),
      );
      expect(cancels).toEqual(["Cancel Project brief.pdf", "Cancel Brand assets"]);
      await screenshot(p, "drop-named-cards-light");
    } finally {
      await p.context.close();
    }
  });
});
