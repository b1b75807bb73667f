import { describe, expect, it } from "vitest";
import {
  approvalLine,
  approvalsShown,
  bestDevice,
  cardBar,
  cardStatus,
  chosenDevice,
  isPhotoOrVideo,
  resolveTarget,
  routeBadge,
  showsRoute,
  statusLine,
  transfersShown,
  windowHeight,
  type Target,
} from "../src/drop/derive";
import type { UiDevice, UiTransfer } from "../src/frame/types";
import { NOW, NOW_S, approval, contact, device, makeState, transfer, user } from "./support/state";

const state = makeState({
  own_devices: [
    device("self", { is_current: true, name: "This laptop", platform: "macos" }),
    device("desk", { name: "Studio Desktop", platform: "macos" }),
  ],
  contacts: [
    contact(user("u-priya", "Priya Raman"), {
      devices: [device("p1", { name: "Mac" }), device("p2", { name: "thinkpad" })],
      folder: "/home/me/Downloads/Priya",
    }),
    contact(user("u-mei", "Mei Tanaka"), { devices: [device("m1", { online: false, last_seen: NOW_S - 7200 })] }),
  ],
  requests_in: [contact(user("u-sam", "Sam"), { status: "pending_in", devices: [device("s1")] })],
  requests_out: [contact(user("u-lena", "Lena"), { status: "pending_out" })],
});

describe("target", () => {
  it.each<[string, Partial<Target> | null]>([
    ["device:desk", { kind: "device", name: "Studio Desktop" }],
    ["device:self", { kind: "device", name: "This laptop" }],
    ["contact:u-priya", { kind: "contact", name: "Priya Raman", folder: "/home/me/Downloads/Priya" }],
    ["contact:u-sam", null], // only a request
    ["contact:u-lena", null],
    ["contact:u-gone", null], // removed
    ["device:nope", null],
    ["desk", null],
    ["", null],
  ])("%j resolves to %j", (key, want) => {
    const t = resolveTarget(state, key);
    if (want === null) expect(t).toBeNull();
    else expect(t).toMatchObject(want);
  });

  it("a device target has just that device", () => {
    expect(resolveTarget(state, "device:desk")?.devices.map((d) => d.id)).toEqual(["desk"]);
  });
});

describe("best device", () => {
  const d = (id: string, online: boolean, last_seen: number | null): UiDevice => device(id, { online, last_seen });
  it.each<[string, UiDevice[], string | null]>([
    ["none", [], null],
    ["online beats a later offline one", [d("off", false, 900), d("on", true, 100)], "on"],
    ["latest online", [d("a", true, 100), d("b", true, 300), d("c", true, 200)], "b"],
    ["a missing time counts as 0", [d("a", true, null), d("b", true, 1)], "b"],
    ["all offline: latest seen", [d("a", false, 100), d("b", false, 500)], "b"],
    ["ties: the first wins", [d("a", true, 100), d("b", true, 100)], "a"],
    ["all unknown: the first", [d("a", false, null), d("b", false, null)], "a"],
  ])("%s", (_n, devices, id) => {
    expect(bestDevice(devices)?.id ?? null).toBe(id);
  });

  it("a chosen device wins while it is still there", () => {
    const t = resolveTarget(state, "contact:u-priya");
    expect(chosenDevice(t, "p2")?.id).toBe("p2");
    expect(chosenDevice(t, "gone")?.id).toBe("p1");
    expect(chosenDevice(null, "p2")).toBeNull();
  });
});

describe("window height", () => {
  it.each<[number, number, number]>([
    [0, 0, 360],
    [1, 0, 438],
    [2, 0, 516],
    [3, 0, 538],
    [4, 0, 538],
    [0, 1, 484],
    [0, 2, 608],
    [1, 1, 562],
  ])("%i transfers and %i approvals: %i px", (n, a, h) => {
    expect(windowHeight(n, a)).toBe(h);
  });

  it("counts at most four transfers of the target, in the state's order", () => {
    const t = resolveTarget(makeState({ ...state }), "contact:u-priya");
    const list = ["t1", "x", "t2", "t3", "t4", "t5"].map((id) => transfer(id, { peer: id === "x" ? "m1" : "p1" }));
    expect(transfersShown(t, list).map((x) => x.id)).toEqual(["t1", "t2", "t3", "t4"]);
  });

  it("shows approvals only for the contact they come from", () => {
    const list = [approval("a1", { peer_user_id: "u-priya" }), approval("a2", { peer_user_id: "u-mei" })];
    expect(approvalsShown(resolveTarget(state, "contact:u-priya"), list).map((a) => a.id)).toEqual(["a1"]);
    expect(approvalsShown(resolveTarget(state, "device:desk"), list)).toEqual([]);
  });
});

describe("photo filter", () => {
  it.each<[string, boolean]>([
    ["/p/IMG_1.JPG", true],
    ["/p/clip.mov", true],
    ["/p/scan.tif", true],
    ["/p/raw.CR2", true],
    ["/p/archive.tar.gz", false],
    ["/p/report.pdf", false],
    ["/p/jpg", false],
    ["/p/photo.jpg.pdf", false],
    ["/p/no-extension", false],
  ])("%j is a photo or video: %s", (path, yes) => {
    expect(isPhotoOrVideo(path)).toBe(yes);
  });
});

describe("status line", () => {
  const target = (kind: "device" | "contact", devices: UiDevice[]): Target => ({
    kind,
    name: "X",
    devices,
    folder: null,
    userId: kind === "contact" ? "u" : null,
  });
  it.each<[string, Target, string]>([
    ["a Mac", target("device", [device("a", { platform: "macos" })]), "Your Mac"],
    ["an offline phone", target("device", [device("a", { name: "Pixel", online: false })]), "Your phone · offline"],
    ["a PC", target("device", [device("a", { platform: "windows" })]), "Your PC"],
    ["a linux box", target("device", [device("a")]), "Your computer"],
    ["a contact without devices", target("contact", []), "Hasn't signed in on a device yet"],
    ["one online", target("contact", [device("a"), device("b", { online: false })]), "Online"],
    ["two online", target("contact", [device("a"), device("b")]), "Online on 2 devices"],
    [
      "offline, seen",
      target("contact", [device("a", { online: false, last_seen: NOW_S - 7200 })]),
      "Offline · last seen 2 h ago",
    ],
    ["offline, never seen", target("contact", [device("a", { online: false })]), "Offline"],
  ])("%s", (_n, t, line) => {
    expect(statusLine(t, NOW)).toBe(line);
  });
});

describe("transfer card", () => {
  const priya = resolveTarget(state, "contact:u-priya")!;
  const mei = resolveTarget(state, "contact:u-mei")!;
  const desk = resolveTarget(state, "device:desk")!;
  const MB = 1048576;

  it.each<[string, Partial<UiTransfer>, Target, string, boolean]>([
    ["sent", { status: { state: "completed" }, total_bytes: 2 * MB }, priya, "Sent · 2 MB", false],
    ["received", { direction: "receive", status: { state: "completed" }, total_bytes: 0 }, priya, "Received · 0 B", false],
    ["declined by a contact", { status: { state: "failed", reason: "declined" }, peer_name: "Priya Raman" }, priya, "Priya Raman declined", false],
    ["declined by own device", { status: { state: "failed", reason: "declined" }, peer_name: "You" }, desk, "Your device declined", false],
    ["failed", { status: { state: "failed", reason: "could not reach peer" } }, priya, "Failed — could not reach peer", true],
    ["cancelled", { status: { state: "cancelled" } }, priya, "Cancelled", false],
    ["preparing", { status: { state: "preparing" } }, priya, "Reading files…", false],
    ["connecting", { status: { state: "connecting" } }, priya, "Connecting…", false],
    [
      "waiting for a contact's acceptance",
      { status: { state: "waiting_for_peer", reason: "waiting for acceptance" }, peer_name: "Priya Raman" },
      priya,
      "Waiting for Priya Raman to accept…",
      false,
    ],
    [
      "waiting for own device's acceptance",
      { status: { state: "waiting_for_peer", reason: "waiting for acceptance" }, peer_name: "You" },
      desk,
      "Waiting for your device to accept…",
      false,
    ],
    [
      "waiting, peer online",
      { peer: "p1", status: { state: "waiting_for_peer", reason: "peer unreachable, retrying" } },
      priya,
      "Waiting for their device…",
      false,
    ],
    [
      "waiting, peer not among the devices",
      { peer: "elsewhere", status: { state: "waiting_for_peer", reason: "busy" } },
      priya,
      "Waiting for their device…",
      false,
    ],
    [
      "waiting, contact offline",
      { peer: "m1", status: { state: "waiting_for_peer", reason: "peer unreachable, retrying" } },
      mei,
      "Will start when Mei Tanaka is back",
      false,
    ],
    [
      "waiting, own device offline",
      { peer: "desk", status: { state: "waiting_for_peer", reason: "peer unreachable" } },
      { ...desk, devices: [device("desk", { online: false })] },
      "Will start when your device is back",
      false,
    ],
    [
      "active with speed",
      { bytes_done: 30 * MB, total_bytes: 100 * MB, speed_bps: 10 * MB },
      priya,
      "30 MB of 100 MB · 10 MB/s · 7 s left",
      false,
    ],
    ["active without speed", { bytes_done: 30 * MB, total_bytes: 100 * MB }, priya, "30 MB of 100 MB", false],
    [
      "active, last bytes",
      { bytes_done: 100 * MB - 1, total_bytes: 100 * MB, speed_bps: 10 * MB },
      priya,
      "100 MB of 100 MB · 10 MB/s · 1 s left",
      false,
    ],
    [
      "active at its total",
      { bytes_done: 100 * MB, total_bytes: 100 * MB, speed_bps: 10 * MB },
      priya,
      "100 MB of 100 MB · 10 MB/s",
      false,
    ],
  ])("%s", (_n, over, target, text, bad) => {
    expect(cardStatus(transfer("t", over), target)).toEqual({ text, bad });
  });

  it.each<[string, Partial<UiTransfer>, { width: number; indeterminate: boolean; tone: string }]>([
    ["half way", { bytes_done: 500, total_bytes: 1000 }, { width: 50, indeterminate: false, tone: "accent" }],
    ["beyond its total", { bytes_done: 1500, total_bytes: 1000 }, { width: 100, indeterminate: false, tone: "accent" }],
    ["completed without size", { total_bytes: 0, status: { state: "completed" } }, { width: 100, indeterminate: false, tone: "ok" }],
    ["completed short of its total", { bytes_done: 10, status: { state: "completed" } }, { width: 100, indeterminate: false, tone: "ok" }],
    ["active without size", { total_bytes: 0 }, { width: 0, indeterminate: false, tone: "accent" }],
    ["failed", { bytes_done: 250, status: { state: "failed", reason: "x" } }, { width: 25, indeterminate: false, tone: "bad" }],
    ["cancelled", { status: { state: "cancelled" } }, { width: 0, indeterminate: false, tone: "bad" }],
    ["preparing", { status: { state: "preparing" } }, { width: 0, indeterminate: true, tone: "accent" }],
    ["connecting", { status: { state: "connecting" } }, { width: 0, indeterminate: true, tone: "accent" }],
    ["waiting", { status: { state: "waiting_for_peer", reason: "r" } }, { width: 0, indeterminate: true, tone: "accent" }],
  ])("bar when %s", (_n, over, bar) => {
    expect(cardBar(transfer("t", over))).toEqual(bar);
  });

  it.each<[string, string | null]>([
    ["unknown", null],
    ["lan", "Local"],
    ["direct", "Direct"],
    ["relay", "Relay"],
    ["something-new", "Relay"],
  ])("path %j shows the %j badge", (path, text) => {
    expect(routeBadge(path)?.text ?? null).toBe(text);
  });

  it.each<[string, boolean]>([
    ["active", true],
    ["completed", false],
    ["failed", false],
    ["cancelled", false],
    ["preparing", false],
    ["connecting", false],
    ["waiting_for_peer", false],
  ])("a %s transfer shows its route: %s", (s, yes) => {
    expect(showsRoute(transfer("t", { status: { state: s, reason: "r" } as UiTransfer["status"] }))).toBe(yes);
  });

  it.each<[number, number, string]>([
    [1, 1.9e9, "1.8 GB · from laptop"],
    [214, 1.9e9, "1.8 GB · 214 files · from laptop"],
  ])("approval of %i files", (files, bytes, line) => {
    expect(approvalLine(approval("a", { total_files: files, total_bytes: bytes }))).toBe(line);
  });
});
