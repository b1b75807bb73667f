// The records the native side sends; field names are the JSON keys.

export interface UserInfo {
  id: string;
  email: string;
  name: string;
  is_admin: boolean;
}

export interface UiDevice {
  id: string;
  name: string;
  platform: string;
  online: boolean;
  is_current: boolean;
  last_seen: number | null;
}

export type ContactStatus = "accepted" | "pending_in" | "pending_out" | "blocked" | string;

export interface UiContact {
  user: UserInfo;
  status: ContactStatus;
  note: string | null;
  devices: UiDevice[];
  folder: string | null;
  online: boolean;
  auto_accept: boolean;
}

export interface Limits {
  relay_bytes_month: number;
  max_devices: number;
  invites: number;
  max_concurrent_transfers: number;
  max_transfer_bytes: number;
}

export interface Usage {
  month: string;
  relay_bytes_used: number;
  transfers: number;
  bytes_total: number;
}

export type TransferStatus =
  | { state: "preparing" }
  | { state: "connecting" }
  | { state: "waiting_for_peer"; reason: string }
  | { state: "active" }
  | { state: "completed" }
  | { state: "failed"; reason: string }
  | { state: "cancelled" };

export type Direction = "send" | "receive";
export type PathKind = "unknown" | "lan" | "direct" | "relay" | string;

export interface UiTransfer {
  id: string;
  direction: Direction;
  peer: string;
  root_name: string;
  total_bytes: number;
  total_files: number;
  bytes_done: number;
  files_done: number;
  relayed_bytes: number;
  path: PathKind;
  speed_bps: number;
  status: TransferStatus;
  started_at: number;
  dest_dir: string | null;
  peer_name: string;
  peer_device: string;
}

export interface UiApproval {
  id: string;
  peer_user_id: string;
  peer_name: string;
  peer_device: string;
  root_name: string;
  total_bytes: number;
  total_files: number;
}

export interface UiState {
  version: string;
  platform: string;
  node_ready: boolean;
  endpoint_id: string;
  logged_in: boolean;
  user: UserInfo | null;
  device_id: string | null;
  device_name: string;
  download_dir: string;
  api_base: string;
  autostart: boolean;
  notifications: boolean;
  own_devices: UiDevice[];
  contacts: UiContact[];
  requests_in: UiContact[];
  requests_out: UiContact[];
  blocked: UiContact[];
  limits: Limits | null;
  usage: Usage | null;
  relay_blocked: boolean;
  relays: string[];
  directory_online: boolean;
  transfers: UiTransfer[];
  approvals: UiApproval[];
  update_ready: string | null;
  update_checking: boolean;
  update_error: string | null;
}

export interface DeviceAuthStarted {
  device_code: string;
  user_code: string;
  verification_url: string;
  interval_secs: number;
  expires_in: number;
}

export interface Knock {
  from: string;
  root_name: string;
  total_bytes: number;
}

export type ToastKind = "error" | "success" | "info";

export interface Toast {
  id: number;
  text: string;
  kind?: ToastKind;
}

export type Notify = (text: string, kind?: ToastKind) => void;

export type WindowKind = "popover" | "drop" | "settings";

export const TERMINAL_STATES: ReadonlySet<string> = new Set(["completed", "failed", "cancelled"]);

export function isFinished(t: UiTransfer): boolean {
  return TERMINAL_STATES.has(t.status.state);
}
