import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createSampleBridge, type SampleBridge } from "../src/sample/bridge";
import { SAMPLE_DOCUMENT } from "../src/sample/data";
import { isFinished, type UiTransfer } from "../src/frame/types";

let bridges: SampleBridge[] = [];
const sample = (search = "") => {
  const b = createSampleBridge(search);
  bridges.push(b);
  return b;
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  bridges.forEach((b) => b.dispose());
  bridges = [];
  delete window.__mockLoginCode;
  vi.useRealTimers();
});

describe("sample situations", () => {
  it.each<[string, Record<string, unknown>]>([
    ["", { logged_in: true, own: 3, contacts: 3, in: 1, out: 1, transfers: 5, approvals: 0, online: true, platform: "macos" }],
    ["?screen=login", { logged_in: false }],
    ["?screen=code", { logged_in: false }],
    ["?screen=other", { logged_in: true }],
    ["?empty=1", { own: 1, contacts: 0, in: 0, out: 0, transfers: 0 }],
    ["?empty=true", { own: 3, contacts: 3 }],
    ["?approval=1", { approvals: 1 }],
    ["?notransfers=1", { transfers: 0, contacts: 3 }],
    ["?offline=1", { online: false }],
    ["?update=1", { update: "0.3.0" }],
    ["?platform=linux", { platform: "linux" }],
  ])("%j", async (search, want) => {
    const s = await sample(search).getState();
    const got: Record<string, unknown> = {
      logged_in: s.logged_in,
      own: s.own_devices.length,
      contacts: s.contacts.length,
      in: s.requests_in.length,
      out: s.requests_out.length,
      transfers: s.transfers.length,
      approvals: s.approvals.length,
      online: s.directory_online,
      platform: s.platform,
      update: s.update_ready,
    };
    for (const [k, v] of Object.entries(want)) expect([k, got[k]]).toEqual([k, v]);
  });

  it("has the roles the views need", async () => {
    const s = await sample("?approval=1").getState();
    expect(s.own_devices.map((d) => [d.platform, d.online, d.is_current])).toEqual([
      ["macos", true, true],
      ["macos", true, false],
      ["windows", false, false],
    ]);
    expect(s.contacts.map((c) => [c.status, c.devices.length, c.online, c.auto_accept, c.folder !== null])).toEqual([
      ["accepted", 2, true, true, true],
      ["accepted", 1, true, false, false],
      ["accepted", 1, false, false, false],
    ]);
    expect(s.requests_in[0].note).toBeTruthy();
    expect(s.requests_out[0].devices).toEqual([]);
    expect(s.user?.is_admin).toBe(true);
    expect(s.approvals[0]).toMatchObject({ total_files: 214, total_bytes: 1.9e9, peer_user_id: s.contacts[1].user.id });
    const t = s.transfers;
    expect(t.map((x) => [x.direction, x.path, x.status.state])).toEqual([
      ["send", "lan", "active"],
      ["receive", "relay", "active"],
      ["send", "unknown", "waiting_for_peer"],
      ["receive", "direct", "completed"],
      ["send", "unknown", "failed"],
    ]);
    expect(t[0].peer).toBe(s.contacts[0].devices[0].id);
    expect(t[1].relayed_bytes).toBe(t[1].bytes_done);
    expect(t[2]).toMatchObject({ peer_name: "You", total_files: 32, status: { reason: "peer unreachable, retrying" } });
    expect(t[3].peer).toBe(s.contacts[0].devices[1].id);
    expect(t[4]).toMatchObject({ peer: s.contacts[2].devices[0].id, status: { reason: "could not reach peer" } });
    expect(t.filter((x) => !isFinished(x)).length).toBe(3);
  });

  it("relayblocked uses up the month's relay allowance", async () => {
    const s = await sample("?relayblocked=1").getState();
    expect(s.relay_blocked).toBe(true);
    expect(s.usage?.relay_bytes_used).toBe(s.limits?.relay_bytes_month);
  });

  it("screen=code asks the sign-in view to start at once", () => {
    sample("?screen=code");
    expect(window.__mockLoginCode).toBe(true);
  });
});

describe("sample behaviour", () => {
  it("starts a sign-in that never completes", async () => {
    const b = sample();
    const s = await b.loginStart();
    expect(s.user_code).toMatch(/^JQZ-[A-Z0-9]{4}$/);
    expect(new URL(s.verification_url).searchParams.get("code")).toBe(s.user_code);
    expect([s.interval_secs, s.expires_in]).toEqual([3, 600]);
    expect(await b.loginPoll(s.device_code)).toBe(false);
  });

  it("sending puts a new transfer in front and pushes the state", async () => {
    const b = sample();
    const pushed: number[] = [];
    await b.onState((s) => pushed.push(s.transfers.length));
    expect(await b.sendFiles(["/home/a/Holiday", "/home/a/b.txt"], "x")).toBe("new");
    const [first] = await b.listTransfers();
    expect(first).toMatchObject({
      direction: "send",
      root_name: "Holiday",
      total_bytes: 500_000_000,
      total_files: 2,
      path: "lan",
      speed_bps: 80_000_000,
      status: { state: "active" },
      peer_name: "You",
    });
    expect(first.id).toMatch(/^t\d+$/);
    expect(pushed).toEqual([6]);
    await b.sendFiles([], "x");
    expect((await b.listTransfers())[0].root_name).toBe("files");
  });

  it("approving and cancelling change the lists and push", async () => {
    const b = sample("?approval=1");
    let last = await b.getState();
    await b.onState((s) => (last = s));
    expect(await b.approveTransfer(last.approvals[0].id, true)).toBe(true);
    expect(last.approvals).toEqual([]);
    const id = last.transfers[0].id;
    expect(await b.cancelTransfer(id)).toBe(true);
    expect(last.transfers[0].status).toEqual({ state: "cancelled" });
  });

  it("advances active transfers every 300 ms up to their total", async () => {
    const b = sample();
    const lists: UiTransfer[][] = [];
    await b.onTransfers((t) => lists.push(t));
    const before = await b.listTransfers();
    await vi.advanceTimersByTimeAsync(300);
    expect(lists.length).toBe(1);
    const after = lists[0];
    expect(after[0].bytes_done - before[0].bytes_done).toBe(Math.round(0.3 * before[0].speed_bps));
    expect(after[1].bytes_done - before[1].bytes_done).toBe(Math.round(0.3 * before[1].speed_bps));
    expect(after.slice(2).map((t) => t.bytes_done)).toEqual(before.slice(2).map((t) => t.bytes_done));
    await vi.advanceTimersByTimeAsync(600_000);
    const end = lists.at(-1)!;
    expect(end.slice(0, 2).map((t) => [t.bytes_done === t.total_bytes, t.status.state])).toEqual([
      [true, "active"],
      [true, "active"],
    ]);
  });

  it.each<[string, boolean]>([
    ["?knock=1", true],
    ["", false],
  ])("with %j a knock arrives after 100 ms: %s", async (search, arrives) => {
    const got: unknown[] = [];
    await sample(search).onKnock((k) => got.push(k));
    await vi.advanceTimersByTimeAsync(99);
    expect(got).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(got.length).toBe(arrives ? 1 : 0);
    if (arrives) expect(got[0]).toMatchObject({ total_bytes: 84_000_000 });
  });

  it.each<[string, boolean]>([
    ["?drag=1", true],
    ["", false],
  ])("with %j a drag-over arrives after 150 ms: %s", async (search, arrives) => {
    const got: unknown[] = [];
    await sample(search).onDragDrop((e) => got.push(e));
    await vi.advanceTimersByTimeAsync(149);
    expect(got).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(got).toEqual(arrives ? [{ type: "over", x: 150, y: 180 }] : []);
  });

  it("answers the rest from its sample data", async () => {
    const b = sample();
    expect(await b.pickFiles({ title: "x" })).toEqual([SAMPLE_DOCUMENT]);
    expect(await b.checkForUpdates()).toBeNull();
    let answered = false;
    void b.contactRequest("a@b.c").then(() => (answered = true));
    await vi.advanceTimersByTimeAsync(399);
    expect(answered).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(answered).toBe(true);
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    await b.openUrl("https://zolva.example/account");
    await b.openTarget("contact:u-priya", "Priya Raman");
    expect(log.mock.calls).toEqual([
      ["open", "https://zolva.example/account"],
      ["open target", "contact:u-priya"],
    ]);
  });
});
