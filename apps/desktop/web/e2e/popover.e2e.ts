// The popover in every sample situation, light and dark.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { WINDOW_SIZES, openPage, screenshot, startHarness, type Harness, type Scheme } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const rowNames = (page: Page) => page.locator(".list .row-name").allTextContents();
const text = (page: Page, sel: string) => page.locator(sel).first().textContent();

interface Situation {
  name: string;
  query: string;
  check: (page: Page) => Promise<void>;
}

const situations: Situation[] = [
  {
    name: "home",
    query: "",
    check: async (page) => {
      expect(await rowNames(page)).toEqual([
        "Studio Desktop",
        "Workstation PC",
        "Sam Okafor",
        "Priya Raman",
        "Jonas Becker",
        "Mei Tanaka",
        "Lena Fischer",
      ]);
      expect(await page.locator(".strip-item").count()).toBe(2);
      expect(await text(page, ".strip-more")).toBe("+1 more in progress");
      expect(await page.locator(".status-dot").getAttribute("title")).toBe("Connected");
      expect(await page.getByText("Your PC · last seen 5 h ago").count()).toBe(1);
      expect(await page.getByText("Invited · waiting for them").count()).toBe(1);
      expect(await page.locator(".pop-footer").count()).toBe(0);
      expect(await page.locator(".banner").count()).toBe(0);
    },
  },
  {
    name: "login",
    query: "?screen=login",
    check: async (page) => {
      expect(await text(page, ".signin-lead")).toBe("Sign in to see your devices and people.");
      expect(await page.getByRole("button", { name: "Sign in" }).isEnabled()).toBe(true);
      expect(await page.locator(".status-dot").getAttribute("title")).toBe("Signed out");
    },
  },
  {
    name: "code",
    query: "?screen=code",
    check: async (page) => {
      await page.getByText("Waiting for approval…").waitFor();
      expect(await page.getByLabel("Device code").textContent()).toMatch(/^JQZ-[A-Z0-9]{4}$/);
      expect(await text(page, ".signin-help")).toBe("Approve this device in your browser. Make sure it shows this code:");
      expect(await page.getByRole("button", { name: "Copy code" }).count()).toBe(1);
      expect(await page.getByText("Open the browser again").count()).toBe(1);
    },
  },
  {
    name: "empty",
    query: "?empty=1",
    check: async (page) => {
      expect(await rowNames(page)).toEqual([]);
      expect(await page.locator(".list-empty p").allTextContents()).toEqual([
        "No one here yet.",
        "Type a colleague's email above to invite them, or install Zolva on another device.",
      ]);
      expect(await page.locator(".strip").count()).toBe(0);
    },
  },
  {
    name: "approval",
    query: "?approval=1",
    check: async (page) => {
      expect(await page.getByText("wants to send Quarterly footage · 1.8 GB").count()).toBe(1);
      expect(await page.getByRole("button", { name: "Accept Quarterly footage" }).count()).toBe(1);
      expect(await page.getByRole("button", { name: "Decline Quarterly footage" }).count()).toBe(1);
    },
  },
  {
    name: "notransfers",
    query: "?notransfers=1",
    check: async (page) => {
      expect(await page.locator(".strip").count()).toBe(0);
      expect((await rowNames(page)).length).toBe(7);
    },
  },
  {
    name: "relayblocked",
    query: "?relayblocked=1",
    check: async (page) => {
      expect(await text(page, ".pop-footer")).toBe("Relay quota reached — direct transfers only");
    },
  },
  {
    name: "offline",
    query: "?offline=1",
    check: async (page) => {
      expect(await text(page, ".pop-footer")).toBe("Reconnecting to Zolva…");
      expect(await page.locator(".status-dot").getAttribute("title")).toBe("Reconnecting…");
    },
  },
  {
    name: "update",
    query: "?update=1",
    check: async (page) => {
      expect(await text(page, ".banner-update .banner-text")).toBe("Zolva 0.3.0 is ready to install");
      expect(await page.getByRole("button", { name: "Restart" }).count()).toBe(1);
    },
  },
  {
    name: "knock",
    query: "?knock=1",
    check: async (page) => {
      await page.locator(".banner-knock").waitFor();
      expect(await text(page, ".banner-knock .banner-text")).toBe("Priya Raman is sending you Launch plan.pdf (80.1 MB)");
    },
  },
  {
    name: "drag",
    query: "?drag=1",
    check: async (page) => {
      // Drag events go to drop windows only; the popover shows its usual list.
      expect((await rowNames(page)).length).toBe(7);
      expect(await page.getByText("Drop to send").count()).toBe(0);
    },
  },
  {
    name: "platform-linux",
    query: "?platform=linux",
    check: async (page) => {
      expect(await page.evaluate(() => document.body.dataset.platform)).toBe("linux");
    },
  },
];

describe.each<Scheme>(["light", "dark"])("popover, %s", (scheme) => {
  it.each(situations)("$name", async ({ name, query, check }) => {
    const sep = query ? "&" : "?";
    const p = await openPage(h, `${query}${sep}window=popover`, { ...WINDOW_SIZES.popover, scheme });
    try {
      await p.page.locator(".win-popover").waitFor();
      await check(p.page);
      await screenshot(p, `popover-${name}-${scheme}`);
      expect(p.problems).toEqual([]);
    } finally {
      await p.context.close();
    }
  });
});

describe("popover interaction", () => {
  it("filters, offers an invitation and notes the sent request", async () => {
    const p = await openPage(h, "?window=popover", WINDOW_SIZES.popover);
    try {
      const search = p.page.getByLabel("Search people or enter an email");
      await search.waitFor();
      expect(await p.page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe(
        "Search people or enter an email",
      );
      await search.fill("jo");
      expect(await rowNames(p.page)).toEqual(["Jonas Becker"]);
      await search.fill("  Ana.Lopez@Example.com ");
      await p.page.getByText("Invite ana.lopez@example.com").waitFor();
      await screenshot(p, "popover-invite-light");
      await search.press("Enter");
      await p.page.getByText("Request sent to ana.lopez@example.com. They'll appear here once they accept.").waitFor();
      expect(await p.page.locator(".toast").allTextContents()).toEqual(["Request sent to ana.lopez@example.com"]);
      await search.fill("Alex.Morgan@example.com");
      expect(await text(p.page, ".list-empty")).toBe("Already in your list");
      await screenshot(p, "popover-already-listed-light");
      expect(p.problems).toEqual([]);
    } finally {
      await p.context.close();
    }
  });

  it("signs in with the code view and copies the code", async () => {
    const p = await openPage(h, "?window=popover&screen=login", WINDOW_SIZES.popover);
    try {
      await p.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: h.server.url });
      await p.page.getByRole("button", { name: "Sign in" }).click();
      await p.page.getByLabel("Device code").waitFor();
      expect(p.logs.some((l) => l.startsWith("open https://zolva.example/device?code=JQZ-"))).toBe(true);
      await p.page.getByRole("button", { name: "Copy code" }).click();
      await p.page.getByRole("button", { name: "Copied" }).waitFor();
      const code = await p.page.getByLabel("Device code").textContent();
      expect(await p.page.evaluate(() => navigator.clipboard.readText())).toBe(code);
      await p.page.getByText("Cancel").click();
      await p.page.getByRole("button", { name: "Sign in" }).waitFor();
      await screenshot(p, "popover-signin-cancelled-light");
      expect(p.problems).toEqual([]);
    } finally {
      await p.context.close();
    }
  });
});
