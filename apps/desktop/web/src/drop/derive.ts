// What a drop window shows: its target, the device files go to, the cards.

import { deviceKindWord, relativeTime, sizeText, speedText, timeLeftText } from "../frame/format";
import type { UiApproval, UiDevice, UiState, UiTransfer } from "../frame/types";

export interface Target {
  kind: "device" | "contact";
  name: string;
  devices: UiDevice[];
  folder: string | null;
  userId: string | null;
}

export function resolveTarget(state: UiState, key: string): Target | null {
  if (key.startsWith("device:")) {
    const id = key.slice("device:".length);
    const d = state.own_devices.find((x) => x.id === id);
    return d ? { kind: "device", name: d.name, devices: [d], folder: null, userId: null } : null;
  }
  if (key.startsWith("contact:")) {
    const id = key.slice("contact:".length);
    const c = state.contacts.find((x) => x.user.id === id);
    return c ? { kind: "contact", name: c.user.name, devices: c.devices, folder: c.folder, userId: c.user.id } : null;
  }
  return null;
}

/** The online device seen last; if none is online, the one seen last. Ties keep the state's order. */
export function bestDevice(devices: UiDevice[]): UiDevice | null {
  const latest = (list: UiDevice[]) =>
    list.reduce<UiDevice | null>((best, d) => (best === null || (d.last_seen ?? 0) > (best.last_seen ?? 0) ? d : best), null);
  return latest(devices.filter((d) => d.online)) ?? latest(devices);
}

export function chosenDevice(target: Target | null, chosenId: string | null): UiDevice | null {
  if (!target) return null;
  return (chosenId !== null ? target.devices.find((d) => d.id === chosenId) : undefined) ?? bestDevice(target.devices);
}

export const MAX_TRANSFERS_SHOWN = 4;

export function transfersShown(target: Target | null, transfers: UiTransfer[]): UiTransfer[] {
  if (!target) return [];
  const ids = new Set(target.devices.map((d) => d.id));
  return transfers.filter((t) => ids.has(t.peer)).slice(0, MAX_TRANSFERS_SHOWN);
}

export function approvalsShown(target: Target | null, approvals: UiApproval[]): UiApproval[] {
  if (!target || target.kind !== "contact") return [];
  return approvals.filter((a) => a.peer_user_id === target.userId);
}

export const DROP_WIDTH = 300;

export function windowHeight(transfers: number, approvals: number): number {
  return 360 + Math.min(transfers, 2) * 78 + approvals * 124 + (transfers > 2 ? 22 : 0);
}

export const PHOTO_EXTENSIONS: ReadonlySet<string> = new Set([
  "png", "jpg", "jpeg", "heic", "heif", "gif", "webp", "tiff", "tif", "raw", "dng", "cr2", "nef", "arw",
  "mp4", "mov", "m4v", "avi", "mkv",
]);

export function isPhotoOrVideo(path: string): boolean {
  const dot = path.lastIndexOf(".");
  if (dot < 0) return false;
  return PHOTO_EXTENSIONS.has(path.slice(dot + 1).toLowerCase());
}

export function statusLine(target: Target, now: number = Date.now()): string {
  const online = target.devices.filter((d) => d.online);
  if (target.kind === "device") {
    const d = target.devices[0];
    const base = d ? `Your ${deviceKindWord(d.name, d.platform)}` : "Your device";
    return online.length === 0 ? `${base} · offline` : base;
  }
  if (target.devices.length === 0) return "Hasn't signed in on a device yet";
  if (online.length > 0) return online.length > 1 ? `Online on ${online.length} devices` : "Online";
  const latest = Math.max(0, ...target.devices.map((d) => d.last_seen ?? 0));
  return latest > 0 ? `Offline · last seen ${relativeTime(latest, now)}` : "Offline";
}

// ---- transfer card ----

const ENDED = new Set(["completed", "failed", "cancelled"]);
const NOT_MOVING = new Set(["completed", "failed", "cancelled", "preparing", "connecting", "waiting_for_peer"]);
const INDETERMINATE = new Set(["preparing", "connecting", "waiting_for_peer"]);

export function cardProgress(t: UiTransfer): number {
  if (!t.total_bytes) return t.status.state === "completed" ? 100 : 0;
  return Math.min(100, (t.bytes_done / t.total_bytes) * 100);
}

export type BarLook = { width: number; indeterminate: boolean; tone: "ok" | "bad" | "accent" };

export function cardBar(t: UiTransfer): BarLook {
  const s = t.status.state;
  return {
    width: s === "completed" ? 100 : cardProgress(t),
    indeterminate: INDETERMINATE.has(s),
    tone: s === "completed" ? "ok" : s === "failed" || s === "cancelled" ? "bad" : "accent",
  };
}

/** Nothing is left to wait for once every byte is there, even while the speed still shows. */
export function secondsLeft(t: UiTransfer): number | null {
  if (!(t.speed_bps > 0)) return null;
  const rest = t.total_bytes - t.bytes_done;
  return rest > 0 ? rest / t.speed_bps : null;
}

export function isEnded(t: UiTransfer): boolean {
  return ENDED.has(t.status.state);
}

export function showsRoute(t: UiTransfer): boolean {
  return !NOT_MOVING.has(t.status.state);
}

export interface RouteBadge {
  text: string;
  glyph: "wifi" | "link" | "relay";
  tip: string;
  tone: "local" | "direct" | "relay";
}

export function routeBadge(path: string): RouteBadge | null {
  switch (path) {
    case "unknown":
      return null;
    case "lan":
      return { text: "Local", glyph: "wifi", tip: "Same network: fastest path", tone: "local" };
    case "direct":
      return { text: "Direct", glyph: "link", tip: "Device-to-device over the internet", tone: "direct" };
    default:
      return {
        text: "Relay",
        glyph: "relay",
        tip: "No direct path found; an encrypted relay is forwarding this transfer",
        tone: "relay",
      };
  }
}

/** A peer device not found among the target's devices counts as online. */
export function peerOnline(target: Target, peer: string): boolean {
  const d = target.devices.find((x) => x.id === peer);
  return d ? d.online : true;
}

export function cardStatus(t: UiTransfer, target: Target): { text: string; bad: boolean } {
  const s = t.status;
  switch (s.state) {
    case "completed":
      return { text: `${t.direction === "send" ? "Sent" : "Received"} · ${sizeText(t.total_bytes)}`, bad: false };
    case "failed":
      if (s.reason === "declined") {
        return { text: `${t.peer_name === "You" ? "Your device" : t.peer_name} declined`, bad: false };
      }
      return { text: `Failed — ${s.reason}`, bad: true };
    case "cancelled":
      return { text: "Cancelled", bad: false };
    case "preparing":
      return { text: "Reading files…", bad: false };
    case "connecting":
      return { text: "Connecting…", bad: false };
    case "waiting_for_peer": {
      if ((s.reason ?? "").includes("acceptance")) {
        return { text: `Waiting for ${t.peer_name === "You" ? "your device" : t.peer_name} to accept…`, bad: false };
      }
      if (peerOnline(target, t.peer)) return { text: "Waiting for their device…", bad: false };
      return { text: `Will start when ${target.kind === "device" ? "your device" : target.name} is back`, bad: false };
    }
    case "active": {
      let text = `${sizeText(t.bytes_done)} of ${sizeText(t.total_bytes)}`;
      if (t.speed_bps !== 0) text += ` · ${speedText(t.speed_bps)}`;
      const left = timeLeftText(secondsLeft(t));
      if (left !== "") text += ` · ${left}`;
      return { text, bad: false };
    }
    default:
      return { text: "", bad: false };
  }
}

export function approvalLine(a: UiApproval): string {
  let line = sizeText(a.total_bytes);
  if (a.total_files > 1) line += ` · ${a.total_files} files`;
  return `${line} · from ${a.peer_device}`;
}
