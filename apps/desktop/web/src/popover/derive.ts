// What the popover's list shows, worked out from the state and the search text.

import { deviceKindWord, relativeTime } from "../frame/format";
import { isFinished, type UiContact, type UiDevice, type UiState, type UiTransfer } from "../frame/types";

export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function filterOf(query: string): string {
  return query.trim().toLowerCase();
}

export function matches(filter: string, ...texts: (string | null | undefined)[]): boolean {
  if (filter === "") return true;
  return texts.some((t) => (t ?? "").toLowerCase().includes(filter));
}

export function isEmail(text: string): boolean {
  return EMAIL_PATTERN.test(text);
}

export function knownAddresses(state: UiState): Set<string> {
  const all = [...state.contacts, ...state.requests_in, ...state.requests_out, ...state.blocked];
  return new Set(all.map((c) => (c.user.email ?? "").toLowerCase()));
}

export function invitationOffered(state: UiState, filter: string): boolean {
  if (!isEmail(filter)) return false;
  if (knownAddresses(state).has(filter)) return false;
  return (state.user?.email ?? "").toLowerCase() !== filter;
}

export interface PopoverLists {
  devices: UiDevice[];
  contacts: UiContact[];
  requestsIn: UiContact[];
  requestsOut: UiContact[];
}

export function popoverLists(state: UiState, filter: string): PopoverLists {
  const byUser = (c: UiContact) => matches(filter, c.user.name, c.user.email);
  return {
    devices: state.own_devices.filter((d) => !d.is_current && matches(filter, d.name)),
    contacts: state.contacts.filter(byUser),
    requestsIn: state.requests_in.filter(byUser),
    requestsOut: state.requests_out.filter(byUser),
  };
}

export function unfinishedTransfers(transfers: UiTransfer[]): UiTransfer[] {
  return transfers.filter((t) => !isFinished(t));
}

export interface DropTarget {
  key: string;
  title: string;
}

export function deviceTarget(d: UiDevice): DropTarget {
  return { key: `device:${d.id}`, title: d.name };
}

export function contactTarget(c: UiContact): DropTarget {
  return { key: `contact:${c.user.id}`, title: c.user.name };
}

/** The drop window a transfer in the strip opens: the peer's own device, or its contact. */
export function transferTarget(state: UiState, t: UiTransfer): DropTarget {
  if (t.peer_name === "You") return { key: `device:${t.peer}`, title: t.peer_device };
  const owner = state.contacts.find((c) => c.devices.some((d) => d.id === t.peer));
  return { key: `contact:${owner ? owner.user.id : t.peer}`, title: t.peer_name };
}

export type EnterAction = { kind: "invite" } | { kind: "open"; target: DropTarget } | null;

export function enterAction(state: UiState, filter: string): EnterAction {
  if (invitationOffered(state, filter)) return { kind: "invite" };
  const lists = popoverLists(state, filter);
  if (lists.contacts.length > 0) return { kind: "open", target: contactTarget(lists.contacts[0]) };
  if (lists.devices.length > 0) return { kind: "open", target: deviceTarget(lists.devices[0]) };
  return null;
}

export function deviceLine(d: UiDevice, now: number = Date.now()): string {
  let line = `Your ${deviceKindWord(d.name, d.platform)}`;
  if (!d.online) line += d.last_seen ? ` · last seen ${relativeTime(d.last_seen, now)}` : " · offline";
  return line;
}

export function contactLine(c: UiContact, now: number = Date.now()): string {
  if (c.online) return c.user.email;
  if (c.devices.length === 0) return "Not signed in on any device";
  const latest = Math.max(0, ...c.devices.map((d) => d.last_seen ?? 0));
  return latest > 0 ? `Offline · last seen ${relativeTime(latest, now)}` : "Offline";
}

export function emptyListText(filter: string, query: string): string[] {
  if (filter !== "") return [isEmail(filter) ? "Already in your list" : `No one matches “${query}”`];
  return [
    "No one here yet.",
    "Type a colleague's email above to invite them, or install Zolva on another device.",
  ];
}

export function stripSpeedText(t: UiTransfer, speed: (bps: number) => string): string {
  if (t.speed_bps > 0) return speed(t.speed_bps);
  return t.status.state === "waiting_for_peer" ? "waiting" : "…";
}
