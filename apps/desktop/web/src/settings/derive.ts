import { sizeText, withoutScheme } from "../frame/format";
import type { UiState } from "../frame/types";

export interface RelayUsage {
  used: number;
  limit: number;
  fill: number;
  tone: "bad" | "warn" | "accent";
  line: string;
  limitsLine: string | null;
}

export function relayUsage(state: UiState): RelayUsage {
  const used = state.usage?.relay_bytes_used ?? 0;
  const limit = state.limits?.relay_bytes_month ?? 0;
  const fill = limit !== 0 ? Math.min(100, (used / limit) * 100) : 0;
  const tone = fill > 90 ? "bad" : fill > 70 ? "warn" : "accent";
  let line = `${sizeText(used)} of ${limit !== 0 ? sizeText(limit) : "unlimited"}`;
  if (state.relay_blocked) line += " — quota reached";
  const l = state.limits;
  const limitsLine = l
    ? `Up to ${l.max_devices} devices · ${l.max_concurrent_transfers === 0 ? "unlimited" : l.max_concurrent_transfers} concurrent transfers · ${
        l.max_transfer_bytes === 0 ? "no" : sizeText(l.max_transfer_bytes)
      } size limit`
    : null;
  return { used, limit, fill, tone, line, limitsLine };
}

export function serviceName(state: UiState): string {
  return withoutScheme(state.api_base);
}

export function engineLine(state: UiState): string {
  const engine = state.node_ready ? "Engine running" : "Engine starting";
  const n = state.relays.length;
  const relays = n === 0 ? "public relays (development)" : `${n} relay${n > 1 ? "s" : ""}`;
  return `${engine} · ${relays} · ${serviceName(state)}`;
}

export function updateLine(state: UiState): string {
  if (state.update_ready) return `Zolva ${state.update_ready} is downloaded — restart to update`;
  if (state.update_checking) return "Checking for updates…";
  if (state.update_error) return `Update check failed: ${state.update_error}`;
  return "Updates install automatically";
}

export function shortDeviceId(endpointId: string): string {
  return `${endpointId.slice(0, 20)}…`;
}

export function trayWord(platform: string): string {
  return platform === "macos" ? "menu bar" : "system tray";
}
