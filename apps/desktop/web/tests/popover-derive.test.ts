import { describe, expect, it } from "vitest";
import {
  contactLine,
  deviceLine,
  emptyListText,
  enterAction,
  filterOf,
  invitationOffered,
  isEmail,
  popoverLists,
  stripSpeedText,
  transferTarget,
  unfinishedTransfers,
} from "../src/popover/derive";
import { speedText } from "../src/frame/format";
import { NOW, NOW_S, contact, device, makeState, transfer, user } from "./support/state";

const people = makeState({
  user: { id: "me", email: "Me@Example.com", name: "Me", is_admin: false },
  own_devices: [
    device("self", { is_current: true, name: "This laptop" }),
    device("d-desk", { name: "Studio Desktop" }),
    device("d-work", { name: "Workstation", online: false }),
  ],
  contacts: [
    contact(user("u-priya", "Priya Raman", "priya@example.com"), { devices: [device("p1"), device("p2")] }),
    contact(user("u-jonas", "Jonas Becker", "jonas@example.com"), { devices: [device("j1")] }),
  ],
  requests_in: [contact(user("u-sam", "Sam Okafor", "sam@example.com"), { status: "pending_in" })],
  requests_out: [contact(user("u-lena", "Lena Fischer", "Lena@Example.com"), { status: "pending_out" })],
  blocked: [contact(user("u-troll", "Troll", "troll@example.com"), { status: "blocked" })],
});

describe("invitation", () => {
  it.each<[string, boolean]>([
    ["new.person@example.com", true],
    ["  New.Person@Example.COM ", true],
    ["me@example.com", false], // the signed-in user
    ["priya@example.com", false], // a contact
    ["sam@example.com", false], // asked us
    ["lena@example.com", false], // we asked
    ["troll@example.com", false], // blocked
    ["not an email", false],
    ["two@@example.com", false],
    ["a@b", false],
    ["a b@example.com", false],
    ["", false],
  ])("%j offers an invitation: %s", (query, offered) => {
    expect(invitationOffered(people, filterOf(query))).toBe(offered);
  });

  it("is sent lower-cased and trimmed", () => {
    expect(filterOf("  New.Person@Example.COM ")).toBe("new.person@example.com");
    expect(enterAction(people, filterOf("  New.Person@Example.COM "))).toEqual({ kind: "invite" });
  });

  it("a known address with nothing else matching reads Already in your list", () => {
    const filter = filterOf("troll@example.com");
    const lists = popoverLists(people, filter);
    expect([...lists.contacts, ...lists.requestsIn, ...lists.requestsOut, ...lists.devices]).toEqual([]);
    expect(emptyListText(filter, "troll@example.com")).toEqual(["Already in your list"]);
  });

  it.each<[string, boolean]>([
    ["a@b.co", true],
    ["first.last+tag@sub.example.org", true],
    ["@example.com", false],
    ["user@.com", false],
    ["user@example.", false],
  ])("%j is an e-mail address: %s", (text, yes) => {
    expect(isEmail(text)).toBe(yes);
  });
});

describe("lists", () => {
  it("leave out this device and match names and e-mails in any case", () => {
    const all = popoverLists(people, "");
    expect(all.devices.map((d) => d.id)).toEqual(["d-desk", "d-work"]);
    expect(popoverLists(people, "studio").devices.map((d) => d.id)).toEqual(["d-desk"]);
    expect(popoverLists(people, "this laptop").devices).toEqual([]);
    expect(popoverLists(people, "jonas@").contacts.map((c) => c.user.id)).toEqual(["u-jonas"]);
    expect(popoverLists(people, "okafor").requestsIn.map((c) => c.user.id)).toEqual(["u-sam"]);
    expect(popoverLists(people, "lena@example").requestsOut.map((c) => c.user.id)).toEqual(["u-lena"]);
  });

  it.each<[string, string, string[]]>([
    ["", "", ["No one here yet.", "Type a colleague's email above to invite them, or install Zolva on another device."]],
    ["zzz", " ZZZ ", ["No one matches “ ZZZ ”"]],
    ["x@y.z", "x@y.z", ["Already in your list"]],
  ])("empty list text for filter %j", (filter, query, lines) => {
    expect(emptyListText(filter, query)).toEqual(lines);
  });
});

describe("Enter in the search field", () => {
  it.each<[string, ReturnType<typeof enterAction>]>([
    ["", { kind: "open", target: { key: "contact:u-priya", title: "Priya Raman" } }],
    ["jonas", { kind: "open", target: { key: "contact:u-jonas", title: "Jonas Becker" } }],
    ["studio", { kind: "open", target: { key: "device:d-desk", title: "Studio Desktop" } }],
    ["brand.new@example.com", { kind: "invite" }],
    ["nobody", null],
  ])("with %j", (query, action) => {
    expect(enterAction(people, filterOf(query))).toEqual(action);
  });

  it("opens the first other device when there are no contacts", () => {
    const s = makeState({ own_devices: [device("self", { is_current: true }), device("d2", { name: "Tower" })] });
    expect(enterAction(s, "")).toEqual({ kind: "open", target: { key: "device:d2", title: "Tower" } });
  });
});

describe("row lines", () => {
  it.each<[Partial<Parameters<typeof device>[1]>, string]>([
    [{ name: "Pixel 7", platform: "android", online: true }, "Your phone"],
    [{ name: "Air", platform: "macos", online: true }, "Your Mac"],
    [{ name: "Box", platform: "windows", online: false, last_seen: NOW_S - 5 * 3600 }, "Your PC · last seen 5 h ago"],
    [{ name: "Box", platform: "linux", online: false, last_seen: null }, "Your computer · offline"],
  ])("device %j reads %j", (over, line) => {
    expect(deviceLine(device("d", over), NOW)).toBe(line);
  });

  it.each<[string, Parameters<typeof contact>[1], string]>([
    ["online", { devices: [device("a", { online: true })] }, "c@example.com"],
    [
      "offline with times",
      {
        devices: [
          device("a", { online: false, last_seen: NOW_S - 3 * 86400 }),
          device("b", { online: false, last_seen: NOW_S - 600 }),
        ],
      },
      "Offline · last seen 10 min ago",
    ],
    ["offline without times", { devices: [device("a", { online: false })] }, "Offline"],
    ["without devices", { devices: [] }, "Not signed in on any device"],
  ])("contact %s", (_name, over, line) => {
    expect(contactLine(contact(user("c"), over), NOW)).toBe(line);
  });
});

describe("transfer strip", () => {
  const list = [
    transfer("a"),
    transfer("done", { status: { state: "completed" } }),
    transfer("b", { status: { state: "waiting_for_peer", reason: "x" } }),
    transfer("gone", { status: { state: "failed", reason: "x" } }),
    transfer("c", { status: { state: "preparing" } }),
    transfer("stop", { status: { state: "cancelled" } }),
  ];

  it("keeps unfinished transfers in the state's order", () => {
    expect(unfinishedTransfers(list).map((t) => t.id)).toEqual(["a", "b", "c"]);
  });

  it.each<[string, Parameters<typeof transfer>[1], string]>([
    ["moving", { speed_bps: 11 * 1048576 }, "11 MB/s"],
    ["waiting", { status: { state: "waiting_for_peer", reason: "peer unreachable" } }, "waiting"],
    ["waiting yet moving", { speed_bps: 1024, status: { state: "waiting_for_peer", reason: "r" } }, "1 KB/s"],
    ["connecting", { status: { state: "connecting" } }, "…"],
    ["active, no speed", {}, "…"],
  ])("%s shows %j", (_n, over, text) => {
    expect(stripSpeedText(transfer("t", over), speedText)).toBe(text);
  });

  it.each<[string, Parameters<typeof transfer>[1], { key: string; title: string }]>([
    ["own device", { peer: "d-desk", peer_name: "You", peer_device: "Studio Desktop" }, { key: "device:d-desk", title: "Studio Desktop" }],
    ["contact's device", { peer: "p2", peer_name: "Priya Raman" }, { key: "contact:u-priya", title: "Priya Raman" }],
    ["unknown peer", { peer: "zz", peer_name: "zz…" }, { key: "contact:zz", title: "zz…" }],
  ])("a click on a transfer with %s opens %j", (_n, over, target) => {
    expect(transferTarget(people, transfer("t", over))).toEqual(target);
  });
});
