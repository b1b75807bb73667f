import type { WindowKind } from "./types";

export interface PageParams {
  kind: WindowKind;
  target: string;
}

export function readParams(search: string): PageParams {
  const q = new URLSearchParams(search);
  const w = q.get("window");
  const kind: WindowKind = w === "drop" || w === "settings" ? w : "popover";
  return { kind, target: q.get("target") ?? "" };
}
