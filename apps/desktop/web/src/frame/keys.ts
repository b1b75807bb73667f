import type { WindowKind } from "./types";

export type KeyAction = "close" | "settings" | "hide" | null;

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
}

/** What a key press means for the whole window; null leaves the key alone. */
export function windowKeyAction(kind: WindowKind, e: KeyLike, menuOpen: boolean): KeyAction {
  const mod = e.ctrlKey || e.metaKey;
  if (mod && (e.key === "w" || e.key === "W")) return kind === "popover" ? null : "close";
  if (mod && e.key === ",") return "settings";
  if (e.key === "Escape") {
    if (kind === "popover") return "hide";
    return menuOpen ? null : "close";
  }
  return null;
}
