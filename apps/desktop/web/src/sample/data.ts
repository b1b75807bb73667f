// Sample people, devices and transfers for looking at the page outside the
// application. None of it reaches a native side.

import type { UiApproval, UiContact, UiDevice, UiState, UiTransfer, UserInfo } from "../frame/types";

export interface SampleOptions {
  screen: "home" | "login" | "code";
  empty: boolean;
  approval: boolean;
  notransfers: boolean;
  relayblocked: boolean;
  offline: boolean;
  update: boolean;
  knock: boolean;
  drag: boolean;
  platform: string;
}

export function readSampleOptions(search: string): SampleOptions {
  const q = new URLSearchParams(search);
  const flag = (name: string) => q.get(name) === "1";
  const screen = q.get("screen");
  return {
    screen: screen === "login" || screen === "code" ? screen : "home",
    empty: flag("empty"),
    approval: flag("approval"),
    notransfers: flag("notransfers"),
    relayblocked: flag("relayblocked"),
    offline: flag("offline"),
    update: flag("update"),
    knock: flag("knock"),
    drag: flag("drag"),
    platform: q.get("platform") ?? "macos",
  };
}

const MB = 1024 * 1024;
export const SAMPLE_API_BASE = "https://zolva.example";
export const SAMPLE_ENDPOINT_ID = "5f3a9c0e7b21d48e6a0c9f1b2d3e4a5b6c7d8e9f0a1b2c3d4e5f60718293a4b5";
export const SAMPLE_DOWNLOAD_DIR = "/home/alex/Downloads";
export const SAMPLE_DOCUMENT = "/home/alex/Documents/Project brief.pdf";

function deviceId(n: number): string {
  return (n.toString(16).padStart(2, "0") + "7e4c1a9d3b6f0825").repeat(4).slice(0, 64);
}

const me: UserInfo = { id: "u-alex", email: "alex.morgan@example.com", name: "Alex Morgan", is_admin: true };
const priya: UserInfo = { id: "u-priya", email: "priya.raman@example.com", name: "Priya Raman", is_admin: false };
const jonas: UserInfo = { id: "u-jonas", email: "jonas.becker@example.com", name: "Jonas Becker", is_admin: false };
const mei: UserInfo = { id: "u-mei", email: "mei.tanaka@example.com", name: "Mei Tanaka", is_admin: false };
const sam: UserInfo = { id: "u-sam", email: "sam.okafor@example.com", name: "Sam Okafor", is_admin: false };
const lena: UserInfo = { id: "u-lena", email: "lena.fischer@example.com", name: "Lena Fischer", is_admin: false };

export const IDS = {
  self: deviceId(1),
  desktop: deviceId(2),
  workstation: deviceId(3),
  priyaMac: deviceId(4),
  priyaLinux: deviceId(5),
  jonasPc: deviceId(6),
  meiMac: deviceId(7),
  samLaptop: deviceId(8),
};

export const SAMPLE_PEOPLE = { me, priya, jonas, mei, sam, lena };

function dev(id: string, name: string, platform: string, online: boolean, lastSeen: number | null): UiDevice {
  return { id, name, platform, online, is_current: id === IDS.self, last_seen: lastSeen };
}

/** The lists that change while the page is open; the rest is rebuilt at every read. */
export interface SampleLists {
  transfers: UiTransfer[];
  approvals: UiApproval[];
}

export function initialLists(opts: SampleOptions, now: number): SampleLists {
  const t = Math.floor(now / 1000);
  const transfers: UiTransfer[] = [];
  if (!opts.empty && !opts.notransfers) {
    const big = 4.2 * 1024 * MB;
    const survey = 1.9e9;
    transfers.push(
      {
        id: "a1f0c3e2b4d6a8f0c1e3b5d7f9a0c2e4",
        direction: "send",
        peer: IDS.priyaMac,
        root_name: "Product walkthrough.mov",
        total_bytes: Math.round(big),
        total_files: 1,
        bytes_done: Math.round(big * 0.62),
        files_done: 0,
        relayed_bytes: 0,
        path: "lan",
        speed_bps: 96 * MB,
        status: { state: "active" },
        started_at: t - 40,
        dest_dir: null,
        peer_name: priya.name,
        peer_device: "Priya’s MacBook Pro",
      },
      {
        id: "b2e1d4f3a5c7e9b1d3f5a7c9e1b3d5f7",
        direction: "receive",
        peer: IDS.jonasPc,
        root_name: "Site survey photos",
        total_bytes: survey,
        total_files: 214,
        bytes_done: Math.round(survey * 0.38),
        files_done: 81,
        relayed_bytes: Math.round(survey * 0.38),
        path: "relay",
        speed_bps: 11 * MB,
        status: { state: "active" },
        started_at: t - 95,
        dest_dir: SAMPLE_DOWNLOAD_DIR,
        peer_name: jonas.name,
        peer_device: "Jonas-PC",
      },
      {
        id: "c3f2e5a4b6d8f0c2e4a6b8d0f2c4e6a8",
        direction: "send",
        peer: IDS.desktop,
        root_name: "Brand assets",
        total_bytes: 684 * MB,
        total_files: 32,
        bytes_done: 0,
        files_done: 0,
        relayed_bytes: 0,
        path: "unknown",
        speed_bps: 0,
        status: { state: "waiting_for_peer", reason: "peer unreachable, retrying" },
        started_at: t - 300,
        dest_dir: null,
        peer_name: "You",
        peer_device: "Studio Desktop",
      },
      {
        id: "d4a3f6b5c7e9a1d3f5b7c9e1a3d5f7b9",
        direction: "receive",
        peer: IDS.priyaLinux,
        root_name: "Contract draft.pdf",
        total_bytes: 2.4 * MB,
        total_files: 1,
        bytes_done: 2.4 * MB,
        files_done: 1,
        relayed_bytes: 0,
        path: "direct",
        speed_bps: 0,
        status: { state: "completed" },
        started_at: t - 1800,
        dest_dir: "/home/alex/Downloads/Priya",
        peer_name: priya.name,
        peer_device: "priya-thinkpad",
      },
      {
        id: "e5b4a7c6d8f0b2e4a6c8d0f2b4e6a8c0",
        direction: "send",
        peer: IDS.meiMac,
        root_name: "Invoice March.pdf",
        total_bytes: 380 * 1024,
        total_files: 1,
        bytes_done: 0,
        files_done: 0,
        relayed_bytes: 0,
        path: "unknown",
        speed_bps: 0,
        status: { state: "failed", reason: "could not reach peer" },
        started_at: t - 7200,
        dest_dir: null,
        peer_name: mei.name,
        peer_device: "Mei’s iMac",
      },
    );
  }
  const approvals: UiApproval[] = opts.approval
    ? [
        {
          id: "f6c5b8d7e9a1c3f5b7d9e1a3c5f7b9d1",
          peer_user_id: jonas.id,
          peer_name: jonas.name,
          peer_device: "Jonas-PC",
          root_name: "Quarterly footage",
          total_bytes: 1.9e9,
          total_files: 214,
        },
      ]
    : [];
  return { transfers, approvals };
}

export function buildSampleState(opts: SampleOptions, lists: SampleLists, now: number): UiState {
  const t = Math.floor(now / 1000);
  const self = dev(IDS.self, "Alex’s MacBook Air", "macos", true, t);
  const own = opts.empty
    ? [self]
    : [
        self,
        dev(IDS.desktop, "Studio Desktop", "macos", true, t - 30),
        dev(IDS.workstation, "Workstation PC", "windows", false, t - 5 * 3600),
      ];
  const contact = (
    user: UserInfo,
    devices: UiDevice[],
    extra: Partial<Pick<UiContact, "folder" | "auto_accept" | "note" | "status">> = {},
  ): UiContact => ({
    user,
    status: extra.status ?? "accepted",
    note: extra.note ?? null,
    devices,
    folder: extra.folder ?? null,
    online: devices.some((d) => d.online),
    auto_accept: extra.auto_accept ?? false,
  });
  const contacts = opts.empty
    ? []
    : [
        contact(
          priya,
          [
            dev(IDS.priyaMac, "Priya’s MacBook Pro", "macos", true, t - 12),
            dev(IDS.priyaLinux, "priya-thinkpad", "linux", true, t - 60),
          ],
          { auto_accept: true, folder: "/home/alex/Downloads/Priya" },
        ),
        contact(jonas, [dev(IDS.jonasPc, "Jonas-PC", "windows", true, t - 20)]),
        contact(mei, [dev(IDS.meiMac, "Mei’s iMac", "macos", false, t - 2 * 86400)]),
      ];
  const requestsIn = opts.empty
    ? []
    : [
        contact(sam, [dev(IDS.samLaptop, "Sam’s laptop", "linux", true, t - 100)], {
          status: "pending_in",
          note: "Hi Alex, it’s Sam from the design team",
        }),
      ];
  const requestsOut = opts.empty ? [] : [contact(lena, [], { status: "pending_out" })];
  const limit = 53687091200;
  const signedIn = opts.screen === "home";
  return {
    version: "0.2.0",
    platform: opts.platform,
    node_ready: true,
    endpoint_id: SAMPLE_ENDPOINT_ID,
    logged_in: signedIn,
    user: me,
    device_id: IDS.self,
    device_name: self.name,
    download_dir: SAMPLE_DOWNLOAD_DIR,
    api_base: SAMPLE_API_BASE,
    autostart: true,
    notifications: true,
    own_devices: own,
    contacts,
    requests_in: requestsIn,
    requests_out: requestsOut,
    blocked: [],
    limits: {
      relay_bytes_month: limit,
      max_devices: 5,
      invites: 5,
      max_concurrent_transfers: 5,
      max_transfer_bytes: 0,
    },
    usage: {
      month: "2026-08",
      relay_bytes_used: opts.relayblocked ? limit : 9.1e9,
      transfers: 42,
      bytes_total: 310e9,
    },
    relay_blocked: opts.relayblocked,
    relays: ["https://relay-eu.zolva.example"],
    directory_online: !opts.offline,
    transfers: lists.transfers.map((x) => ({ ...x, status: { ...x.status } })),
    approvals: lists.approvals.map((x) => ({ ...x })),
    update_ready: opts.update ? "0.3.0" : null,
    update_checking: false,
    update_error: null,
  };
}

/** One 300 ms step of the progress simulation. */
export function advance(transfers: UiTransfer[], stepSeconds = 0.3): void {
  for (const t of transfers) {
    if (t.status.state !== "active" || t.bytes_done >= t.total_bytes) continue;
    t.bytes_done = Math.min(t.total_bytes, t.bytes_done + Math.round(stepSeconds * t.speed_bps));
  }
}
