// Texts every view shows the same way.

const SIZE_UNITS = ["B", "KB", "MB", "GB", "TB"];

export function sizeText(bytes: unknown): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "–";
  let v = bytes;
  let unit = 0;
  while (v >= 1024 && unit < SIZE_UNITS.length - 1) {
    v /= 1024;
    unit += 1;
  }
  let text: string;
  if (unit <= 1 || v >= 100) {
    text = String(Math.round(v));
  } else {
    text = (Math.round(v * 10) / 10).toFixed(1);
    if (text.endsWith(".0")) text = text.slice(0, -2);
  }
  return `${text} ${SIZE_UNITS[unit]}`;
}

export function speedText(bps: unknown): string {
  return `${sizeText(bps)}/s`;
}

export function nowSeconds(now: number = Date.now()): number {
  return Math.floor(now / 1000);
}

export function relativeTime(unixSeconds: number | null | undefined, now: number = Date.now()): string {
  if (!unixSeconds) return "";
  const s = Math.max(0, nowSeconds(now) - unixSeconds);
  if (s < 90) return "just now";
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400) return `${Math.round(s / 3600)} h ago`;
  return `${Math.round(s / 86400)} d ago`;
}

export function timeLeftText(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "";
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))} s left`;
  if (seconds < 3600) return `${Math.round(seconds / 60)} min left`;
  return `${(seconds / 3600).toFixed(1)} h left`;
}

export function folderName(path: string | null | undefined): string {
  if (!path) return "";
  const parts = path.split(/[/\\]/).filter((p) => p.length > 0);
  return parts.length > 0 ? parts[parts.length - 1] : "";
}

export function initials(name: string | null | undefined): string {
  const words = (name ?? "").split(/\s+/).filter((w) => w.length > 0);
  const letters = words
    .slice(0, 2)
    .map((w) => Array.from(w)[0] ?? "")
    .join("")
    .toUpperCase();
  return letters || "?";
}

export function hueIndex(name: string | null | undefined): number {
  const text = name ?? "";
  let h = 0;
  for (let i = 0; i < text.length; i++) {
    h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
  }
  return h % 6;
}

export function isPhone(name: string, platform: string): boolean {
  const n = (name ?? "").toLowerCase();
  if (["phone", "iphone", "android", "pixel", "galaxy"].some((w) => n.includes(w))) return true;
  return platform === "ios" || platform === "android";
}

export type DeviceGlyph = "phone" | "desktop" | "laptop";

export function deviceGlyph(name: string, platform: string): DeviceGlyph {
  if (isPhone(name, platform)) return "phone";
  const n = (name ?? "").toLowerCase();
  if (["imac", "studio", "desktop", "tower"].some((w) => n.includes(w)) || /\bpc\b/.test(n)) return "desktop";
  return "laptop";
}

/** "phone", "Mac", "PC" or "computer": what "Your …" says about a device. */
export function deviceKindWord(name: string, platform: string): string {
  if (isPhone(name, platform)) return "phone";
  if (platform === "macos") return "Mac";
  if (platform === "windows") return "PC";
  return "computer";
}

/** Directory errors read "404 /api/path: message"; people only need the message. */
export function stripStatus(text: string): string {
  return text.replace(/^\d{3} \S+: /, "");
}

export function withoutScheme(url: string | null | undefined): string {
  return (url ?? "").replace(/^https?:\/\//, "");
}

export function percentDone(bytesDone: number, totalBytes: number): number {
  if (!totalBytes || totalBytes <= 0) return 0;
  return Math.min(100, (bytesDone / totalBytes) * 100);
}
