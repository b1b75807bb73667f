// Small builders for the records the page renders.

import type { UiApproval, UiContact, UiDevice, UiState, UiTransfer, UserInfo } from "../../src/frame/types";

export const NOW = 1_800_000_000_000;
export const NOW_S = NOW / 1000;

export function user(id: string, name = id, email = `${id}@example.com`): UserInfo {
  return { id, name, email, is_admin: false };
}

export function device(id: string, over: Partial<UiDevice> = {}): UiDevice {
  return { id, name: id, platform: "linux", online: true, is_current: false, last_seen: null, ...over };
}

export function contact(u: UserInfo, over: Partial<UiContact> = {}): UiContact {
  const devices = over.devices ?? [];
  return {
    user: u,
    status: "accepted",
    note: null,
    devices,
    folder: null,
    online: devices.some((d) => d.online),
    auto_accept: false,
    ...over,
  };
}

export function transfer(id: string, over: Partial<UiTransfer> = {}): UiTransfer {
  return {
    id,
    direction: "send",
    peer: "peer",
    root_name: id,
    total_bytes: 1000,
    total_files: 1,
    bytes_done: 0,
    files_done: 0,
    relayed_bytes: 0,
    path: "unknown",
    speed_bps: 0,
    status: { state: "active" },
    started_at: NOW_S,
    dest_dir: null,
    peer_name: "Someone",
    peer_device: "their device",
    ...over,
  };
}

export function approval(id: string, over: Partial<UiApproval> = {}): UiApproval {
  return {
    id,
    peer_user_id: "u1",
    peer_name: "Priya",
    peer_device: "laptop",
    root_name: "photos",
    total_bytes: 1000,
    total_files: 1,
    ...over,
  };
}

export function makeState(over: Partial<UiState> = {}): UiState {
  return {
    version: "0.2.6",
    platform: "linux",
    node_ready: true,
    endpoint_id: "ab".repeat(32),
    logged_in: true,
    user: { id: "me", email: "me@example.com", name: "Me Myself", is_admin: false },
    device_id: "self",
    device_name: "This laptop",
    download_dir: "/home/me/Downloads",
    api_base: "https://zolva.example",
    autostart: false,
    notifications: true,
    own_devices: [device("self", { is_current: true, name: "This laptop" })],
    contacts: [],
    requests_in: [],
    requests_out: [],
    blocked: [],
    limits: null,
    usage: null,
    relay_blocked: false,
    relays: [],
    directory_online: true,
    transfers: [],
    approvals: [],
    update_ready: null,
    update_checking: false,
    update_error: null,
    ...over,
  };
}
