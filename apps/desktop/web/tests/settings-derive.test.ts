import { describe, expect, it } from "vitest";
import { engineLine, relayUsage, shortDeviceId, trayWord, updateLine } from "../src/settings/derive";
import type { Limits } from "../src/frame/types";
import { makeState } from "./support/state";

const GB = 1024 ** 3;
const limits = (over: Partial<Limits> = {}): Limits => ({
  relay_bytes_month: 50 * GB,
  max_devices: 5,
  invites: 5,
  max_concurrent_transfers: 5,
  max_transfer_bytes: 0,
  ...over,
});
const usage = (used: number) => ({ month: "2026-08", relay_bytes_used: used, transfers: 1, bytes_total: 1 });

describe("relay usage", () => {
  it.each<[string, number, number, boolean, string, string, number]>([
    ["about a sixth", 53687091200, 8.5 * GB, false, "accent", "8.5 GB of 50 GB", 17],
    ["70 %", 100 * GB, 70 * GB, false, "accent", "70 GB of 100 GB", 70],
    ["71 %", 100 * GB, 71 * GB, false, "warn", "71 GB of 100 GB", 71],
    ["90 %", 100 * GB, 90 * GB, false, "warn", "90 GB of 100 GB", 90],
    ["91 %", 100 * GB, 91 * GB, false, "bad", "91 GB of 100 GB", 91],
    ["over the limit", 10 * GB, 30 * GB, true, "bad", "30 GB of 10 GB — quota reached", 100],
    ["no limit", 0, 3 * GB, false, "accent", "3 GB of unlimited", 0],
  ])("%s", (_n, limit, used, blocked, tone, line, fill) => {
    const u = relayUsage(makeState({ limits: limits({ relay_bytes_month: limit }), usage: usage(used), relay_blocked: blocked }));
    expect(u.tone).toBe(tone);
    expect(u.line).toBe(line);
    expect(Math.round(u.fill)).toBe(fill);
  });

  it("without limits or usage shows nothing used of unlimited and no limits line", () => {
    const u = relayUsage(makeState({ limits: null, usage: null }));
    expect(u).toMatchObject({ fill: 0, line: "0 B of unlimited", limitsLine: null });
  });

  it.each<[Partial<Limits>, string]>([
    [{}, "Up to 5 devices · 5 concurrent transfers · no size limit"],
    [{ max_concurrent_transfers: 0, max_transfer_bytes: 2 * GB }, "Up to 5 devices · unlimited concurrent transfers · 2 GB size limit"],
  ])("limits %j", (over, line) => {
    expect(relayUsage(makeState({ limits: limits(over) })).limitsLine).toBe(line);
  });
});

describe("about lines", () => {
  it.each<[boolean, string[], string]>([
    [true, ["https://r1"], "Engine running · 1 relay · zolva.example"],
    [true, ["https://r1", "https://r2"], "Engine running · 2 relays · zolva.example"],
    [false, [], "Engine starting · public relays (development) · zolva.example"],
  ])("node ready %s with relays %j", (ready, relays, line) => {
    expect(engineLine(makeState({ node_ready: ready, relays }))).toBe(line);
  });

  it.each<[string | null, boolean, string | null, string]>([
    ["0.3.0", true, "boom", "Zolva 0.3.0 is downloaded — restart to update"],
    [null, true, "boom", "Checking for updates…"],
    [null, false, "feed unreachable", "Update check failed: feed unreachable"],
    [null, false, null, "Updates install automatically"],
  ])("update %j checking %s error %j", (ready, checking, error, line) => {
    expect(updateLine(makeState({ update_ready: ready, update_checking: checking, update_error: error }))).toBe(line);
  });

  it("shortens the device id and names the tray", () => {
    expect(shortDeviceId("0123456789abcdef0123456789")).toBe("0123456789abcdef0123…");
    expect(trayWord("macos")).toBe("menu bar");
    expect(trayWord("linux")).toBe("system tray");
  });
});
