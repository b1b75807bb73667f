// Drop windows of a contact and of a device, and the settings window, light and dark.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { IDS } from "../src/sample/data";
import { WINDOW_SIZES, openPage, screenshot, startHarness, type Harness, type Scheme } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const text = (page: Page, sel: string) => page.locator(sel).first().textContent();

interface Case {
  name: string;
  query: string;
  size: { width: number; height: number };
  check: (page: Page) => Promise<void>;
}

const PRIYA = "contact%3Au-priya";
const DESK = `device%3A${IDS.desktop}`;

const cases: Case[] = [
  {
    name: "drop-contact",
    query: `?window=drop&target=${PRIYA}`,
    size: { width: 300, height: 516 },
    check: async (page) => {
      expect(await text(page, ".drop-name")).toBe("Priya Raman");
      expect(await text(page, ".picker")).toBe("Online on 2 devices · Priya’s MacBook Pro");
      expect(await text(page, ".drop-status")).toContain(" · saves to Priya");
      expect(await page.title()).toBe("Priya Raman");
      const cards = page.locator(".card");
      expect(await cards.count()).toBe(2);
      expect(await cards.nth(0).locator(".card-name").textContent()).toBe("↑ Product walkthrough.mov");
      expect(await cards.nth(0).locator(".badge").textContent()).toBe("Local");
      expect(await cards.nth(1).locator(".card-status").textContent()).toBe("Received · 2.4 MB");
      expect(await page.getByRole("button", { name: "Show in folder" }).count()).toBe(1);
      expect(await page.getByText("Drop files or folders here").count()).toBe(1);
    },
  },
  {
    name: "drop-contact-relay",
    query: "?window=drop&target=contact%3Au-jonas",
    size: { width: 300, height: 438 },
    check: async (page) => {
      expect(await text(page, ".drop-status")).toBe("Online");
      expect(await text(page, ".badge")).toBe("Relay");
      expect(await page.locator(".badge").getAttribute("title")).toBe(
        "No direct path found; an encrypted relay is forwarding this transfer",
      );
    },
  },
  {
    name: "drop-contact-offline",
    query: "?window=drop&target=contact%3Au-mei",
    size: { width: 300, height: 438 },
    check: async (page) => {
      expect(await text(page, ".drop-status")).toBe("Offline · last seen 2 d ago");
      expect(await text(page, ".card-status.is-bad")).toBe("Failed — could not reach peer");
    },
  },
  {
    name: "drop-approval",
    query: `?window=drop&target=contact%3Au-jonas&approval=1`,
    size: { width: 300, height: 562 },
    check: async (page) => {
      const card = page.getByRole("group", { name: "Jonas Becker wants to send you Quarterly footage" });
      expect(await card.locator(".card-status").textContent()).toBe("1.8 GB · 214 files · from Jonas-PC");
      expect(await card.getByText("Next time, their files start automatically.").count()).toBe(1);
    },
  },
  {
    name: "drop-device",
    query: `?window=drop&target=${DESK}`,
    size: { width: 300, height: 438 },
    check: async (page) => {
      expect(await text(page, ".drop-name")).toBe("Studio Desktop");
      expect(await text(page, ".drop-status")).toBe("Your Mac");
      expect(await text(page, ".card-name")).toBe("↑ Brand assets");
      expect(await text(page, ".card-status")).toBe("Waiting for their device…");
      expect(await page.locator(".bar-indeterminate").count()).toBe(1);
    },
  },
  {
    name: "drop-drag",
    query: `?window=drop&target=${PRIYA}&drag=1`,
    size: { width: 300, height: 516 },
    check: async (page) => {
      await page.getByText("Drop to send").waitFor();
      expect(await page.locator(".ring.is-hot").count()).toBe(1);
    },
  },
  {
    name: "drop-gone",
    query: "?window=drop&target=contact%3Au-lena",
    size: WINDOW_SIZES.drop,
    check: async (page) => {
      expect(await text(page, ".drop-gone-text")).toBe("This person is no longer in your list.");
      expect(await page.getByRole("button", { name: "Close" }).count()).toBe(1);
    },
  },
  {
    name: "settings",
    query: "?window=settings",
    size: WINDOW_SIZES.settings,
    check: async (page) => {
      expect(await page.locator(".section-title").allTextContents()).toEqual([
        "Account",
        "This device",
        "Relay usage · 2026-08",
        "About",
      ]);
      expect(await page.getByText("Stays in the menu bar so files can arrive any time").count()).toBe(1);
      expect(await page.getByRole("button", { name: "Close" }).count()).toBe(0);
      expect(await text(page, ".usage-line")).toBe("8.5 GB of 50 GB");
      expect(await text(page, ".usage-limits")).toBe("Up to 5 devices · 5 concurrent transfers · no size limit");
      expect(await page.getByRole("meter").getAttribute("aria-valuenow")).toMatch(/^16\.9/);
      expect(await page.locator(".meter-accent").count()).toBe(1);
      expect(await page.getByText("Engine running · 1 relay · zolva.example").count()).toBe(1);
      expect(await page.getByText("Updates install automatically").count()).toBe(1);
      expect(await page.getByText("5f3a9c0e7b21d48e6a0c…").count()).toBe(1);
      expect(await page.getByText("Admin dashboard").count()).toBe(1);
      expect(await page.getByLabel("Device name").inputValue()).toBe("Alex’s MacBook Air");
    },
  },
  {
    name: "settings-linux-relayblocked",
    query: "?window=settings&platform=linux&relayblocked=1&update=1",
    size: WINDOW_SIZES.settings,
    check: async (page) => {
      expect(await page.getByText("Stays in the system tray so files can arrive any time").count()).toBe(1);
      expect(await page.getByRole("button", { name: "Close" }).count()).toBe(1);
      expect(await text(page, ".usage-line")).toBe("50 GB of 50 GB — quota reached");
      expect(await page.getByRole("meter").getAttribute("aria-valuenow")).toBe("100");
      const fill = page.locator(".meter-fill");
      expect(await fill.getAttribute("class")).toContain("meter-bad");
      expect(await fill.evaluate((e) => (e as HTMLElement).style.width)).toBe("100%");
      expect(await page.getByText("Zolva 0.3.0 is downloaded — restart to update").count()).toBe(1);
      expect(await page.getByRole("button", { name: "Restart to update" }).count()).toBe(1);
    },
  },
];

describe.each<Scheme>(["light", "dark"])("windows, %s", (scheme) => {
  it.each(cases)("$name", async ({ name, query, size, check }) => {
    const p = await openPage(h, query, { ...size, scheme });
    try {
      await p.page.locator(".win").waitFor();
      await check(p.page);
      if (name.startsWith("drop-")) {
        // The window is as high as its cards say; nothing may be cut off.
        await p.page.evaluate(() => document.fonts.ready.then(() => undefined));
        const fit = await p.page.evaluate(() => {
          const d = document.querySelector(".drop")!;
          return { scroll: d.scrollHeight, client: d.clientHeight, last: d.lastElementChild!.getBoundingClientRect().bottom };
        });
        expect(fit.scroll).toBeLessThanOrEqual(fit.client);
        expect(fit.last).toBeLessThanOrEqual(size.height - 14);
      }
      await screenshot(p, `${name}-${scheme}`);
      if (name.startsWith("settings")) {
        // The settings content scrolls; keep a picture of its end as well.
        await p.page.locator(".settings").evaluate((e) => e.scrollTo(0, e.scrollHeight));
        await screenshot(p, `${name}-${scheme}-end`);
      }
      expect(p.problems).toEqual([]);
    } finally {
      await p.context.close();
    }
  });
});

describe("window grounds and motion", () => {
  it.each<[string, Scheme, string]>([
    ["?window=settings", "light", "rgb(243, 244, 246)"],
    ["?window=settings", "dark", "rgb(14, 18, 24)"],
    [`?window=drop&target=${PRIYA}`, "dark", "rgb(14, 18, 24)"],
  ])("%s in %s is painted on the canvas colour", async (query, scheme, colour) => {
    const p = await openPage(h, query, { ...WINDOW_SIZES.settings, scheme });
    try {
      await p.page.locator(".win").waitFor();
      expect(await p.page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(colour);
      await screenshot(p, `ground-${query.includes("drop") ? "drop" : "settings"}-${scheme}`);
    } finally {
      await p.context.close();
    }
  });

  it("outside the application the popover gets a backdrop", async () => {
    const p = await openPage(h, "?window=popover", WINDOW_SIZES.popover);
    try {
      await p.page.locator(".win").waitFor();
      const body = await p.page.evaluate(() => ({
        native: document.body.dataset.native,
        kind: document.body.dataset.window,
        image: getComputedStyle(document.body).backgroundImage,
      }));
      expect(body.native).toBe("0");
      expect(body.kind).toBe("popover");
      expect(body.image).toContain("radial-gradient");
      await screenshot(p, "ground-popover-light");
    } finally {
      await p.context.close();
    }
  });

  it.each<[boolean, string]>([
    [false, "1.4s"],
    [true, "1e-06s"],
  ])("reduced motion %s runs the waiting bar for %s", async (reduce, duration) => {
    const p = await openPage(h, "?window=popover&screen=code", { ...WINDOW_SIZES.popover, reducedMotion: reduce });
    try {
      const block = p.page.locator(".shuttle-block");
      await block.waitFor();
      const style = await block.evaluate((e) => {
        const s = getComputedStyle(e);
        return [s.animationDuration, s.animationIterationCount];
      });
      expect(style).toEqual([duration, reduce ? "1" : "infinite"]);
      await screenshot(p, `motion-${reduce ? "reduced" : "full"}-light`);
    } finally {
      await p.context.close();
    }
  });

  it("uses the display face for titles", async () => {
    const p = await openPage(h, "?window=settings", WINDOW_SIZES.settings);
    try {
      await p.page.locator(".titlebar-title").waitFor();
      await p.page.evaluate(() => document.fonts.ready.then(() => undefined));
      const used = await p.page.evaluate(() => ({
        family: getComputedStyle(document.querySelector(".titlebar-title")!).fontFamily,
        loaded: [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.weight}`),
      }));
      expect(used.family.startsWith('"Bricolage Grotesque"')).toBe(true);
      expect(used.loaded).toContain("Bricolage Grotesque 700");
      await screenshot(p, "settings-display-face-light");
    } finally {
      await p.context.close();
    }
  });
});

describe("drop window actions", () => {
  it("the device picker lists a contact's devices and marks the chosen one", async () => {
    const p = await openPage(h, `?window=drop&target=${PRIYA}`, { width: 300, height: 516 });
    try {
      await p.page.locator(".picker").click();
      const options = p.page.getByRole("option");
      expect(await options.allTextContents()).toEqual(["Priya’s MacBook Pro", "priya-thinkpad"]);
      expect(await options.evaluateAll((o) => o.map((e) => e.getAttribute("aria-selected")))).toEqual(["true", "false"]);
      await screenshot(p, "drop-contact-picker-light");
      await options.nth(1).click();
      expect(await p.page.locator(".picker b").textContent()).toBe("priya-thinkpad");
      expect(await p.page.getByRole("listbox").count()).toBe(0);
    } finally {
      await p.context.close();
    }
  });

  it("picking only a document for photos explains, and Send Files… adds a card", async () => {
    const p = await openPage(h, `?window=drop&target=${DESK}`, { width: 300, height: 538 });
    try {
      await p.page.getByRole("button", { name: "Send Photos…" }).click();
      await p.page.getByText("None of those are photos or videos — use Send Files… for other types.").waitFor();
      await p.page.getByRole("button", { name: "Send Files…" }).click();
      await p.page.getByText("↑ Project brief.pdf").waitFor();
      expect(await p.page.locator(".card").count()).toBe(2);
      expect(await p.page.locator(".card").first().locator(".badge").textContent()).toBe("Local");
      await screenshot(p, "drop-device-sent-light");
      expect(p.problems).toEqual([]);
    } finally {
      await p.context.close();
    }
  });

  it("the progress simulation moves an active card and cancelling stops it", async () => {
    const p = await openPage(h, `?window=drop&target=${PRIYA}`, { width: 300, height: 516 });
    try {
      const status = p.page.locator(".card").first().locator(".card-status");
      await status.waitFor();
      const first = await status.textContent();
      expect(first).toMatch(/^2\.6 GB of 4\.2 GB · 96 MB\/s · \d+ s left$/);
      await expect.poll(() => status.textContent(), { timeout: 10000 }).not.toBe(first);
      const width = () => p.page.locator(".card").first().locator(".bar-fill").evaluate((e) => parseFloat((e as HTMLElement).style.width));
      const before = await width();
      await expect.poll(width, { timeout: 10000 }).toBeGreaterThan(before);
      await p.page.locator(".card").first().getByRole("button", { name: "Cancel" }).click();
      await p.page.getByText("Cancelled Product walkthrough.mov").waitFor();
      expect(await status.textContent()).toBe("Cancelled");
      expect(await p.page.locator(".card").first().getAttribute("data-state")).toBe("cancelled");
      await screenshot(p, "drop-contact-cancelled-light");
    } finally {
      await p.context.close();
    }
  });

  it("accepting an approval removes its card", async () => {
    const p = await openPage(h, "?window=drop&target=contact%3Au-jonas&approval=1", { width: 300, height: 562 });
    try {
      await p.page.getByRole("button", { name: "Accept" }).click();
      await p.page.locator(".card-approval").waitFor({ state: "detached" });
      expect(await p.page.locator(".card").count()).toBe(1);
      await screenshot(p, "drop-approval-accepted-light");
    } finally {
      await p.context.close();
    }
  });

  it("settings: changing the folder and checking for updates answer with toasts", async () => {
    const p = await openPage(h, "?window=settings", WINDOW_SIZES.settings);
    try {
      await p.page.getByRole("button", { name: "Change" }).click();
      await p.page.getByText("Received files now go to Project brief.pdf").waitFor();
      await p.page.getByRole("button", { name: "Check for updates" }).click();
      await p.page.getByText("You're on the latest version").waitFor();
      await p.page.getByLabel("Device name").fill("Renamed laptop");
      await p.page.getByLabel("Device name").press("Enter");
      await p.page.getByText("Device renamed").waitFor();
      await screenshot(p, "settings-toasts-light");
      expect(p.problems).toEqual([]);
    } finally {
      await p.context.close();
    }
  });
});
