// Line drawings on a 24 x 24 grid, drawn in the current text colour.

import type { JSX } from "preact";

export type GlyphName =
  | "zolva"
  | "send"
  | "gear"
  | "search"
  | "plus"
  | "check"
  | "close"
  | "files"
  | "copy"
  | "up"
  | "down"
  | "wifi"
  | "link"
  | "relay"
  | "laptop"
  | "desktop"
  | "phone"
  | "alert"
  | "inbox"
  | "block"
  | "trash"
  | "external"
  | "refresh";

// A cog outline made of eight teeth: alternating outer and inner arcs.
function cogPath(): string {
  const teeth = 8;
  const outer = 9.5;
  const inner = 7.2;
  const pts: string[] = [];
  for (let i = 0; i < teeth; i++) {
    const a = (i / teeth) * Math.PI * 2;
    const half = Math.PI / teeth;
    const at = (r: number, ang: number) =>
      `${(12 + r * Math.cos(ang)).toFixed(2)} ${(12 + r * Math.sin(ang)).toFixed(2)}`;
    pts.push(at(inner, a - half * 0.8), at(outer, a - half * 0.45), at(outer, a + half * 0.45), at(inner, a + half * 0.8));
  }
  return `M${pts.join(" L")} Z`;
}
const COG = cogPath();

const DRAWINGS: Record<GlyphName, JSX.Element> = {
  zolva: (
    <>
      <path d="M12 3v10h6.5z" fill="currentColor" stroke="none" />
      <path d="M11 5.5v7.5H6z" fill="currentColor" stroke="none" />
      <path d="M3.5 14h17l-3 4h-11z" fill="currentColor" stroke="none" />
      <path d="M2 21c2.5-1.6 5-1.6 7.5 0s5 1.6 7.5 0 3.5-1.2 5 0" opacity="0.75" />
    </>
  ),
  send: (
    <>
      <path d="M21 3 10 14" />
      <path d="M21 3 14.5 21 10 14 3 9.5z" />
    </>
  ),
  gear: (
    <>
      <path d={COG} />
      <circle cx="12" cy="12" r="3" />
    </>
  ),
  search: (
    <>
      <circle cx="10.5" cy="10.5" r="6.5" />
      <path d="m15.5 15.5 5 5" />
    </>
  ),
  plus: <path d="M12 5v14M5 12h14" />,
  check: <path d="m5 12.5 4.5 4.5L19 7" />,
  close: <path d="M6.5 6.5l11 11M17.5 6.5l-11 11" />,
  files: (
    <>
      <path d="M9 7h6.5L20 11.5V20a1 1 0 0 1-1 1H9a1 1 0 0 1-1-1V8a1 1 0 0 1 1-1z" />
      <path d="M15.5 7v4.5H20" />
      <path d="M5 17.5V4a1 1 0 0 1 1-1h7.5" />
    </>
  ),
  copy: (
    <>
      <rect x="9" y="9" width="11" height="11" rx="2" />
      <path d="M15 5.5V5a1 1 0 0 0-1-1H5a1 1 0 0 0-1 1v9a1 1 0 0 0 1 1h.5" />
    </>
  ),
  up: <path d="M12 19V5M6.5 10.5 12 5l5.5 5.5" />,
  down: <path d="M12 5v14M6.5 13.5 12 19l5.5-5.5" />,
  wifi: (
    <>
      <path d="M3 9.5a13 13 0 0 1 18 0" />
      <path d="M6 13a8.5 8.5 0 0 1 12 0" />
      <path d="M9 16.5a4 4 0 0 1 6 0" />
      <path d="M12 20v.01" />
    </>
  ),
  link: (
    <>
      <path d="M10 14l4-4" />
      <path d="M9 11l-2.5 2.5a3.5 3.5 0 0 0 5 5L14 16" />
      <path d="M15 13l2.5-2.5a3.5 3.5 0 0 0-5-5L10 8" />
    </>
  ),
  relay: (
    <>
      <circle cx="4.5" cy="15" r="2" />
      <circle cx="19.5" cy="15" r="2" />
      <circle cx="12" cy="7" r="2.5" />
      <path d="M6 13.4 10.2 8.9M18 13.4l-4.2-4.5" />
    </>
  ),
  laptop: (
    <>
      <rect x="4.5" y="5" width="15" height="10.5" rx="1.5" />
      <path d="M2.5 19h19" />
    </>
  ),
  desktop: (
    <>
      <rect x="3" y="4" width="18" height="12" rx="2" />
      <path d="M8.5 20h7M12 16v4" />
    </>
  ),
  phone: (
    <>
      <rect x="7" y="2.5" width="10" height="19" rx="2.5" />
      <path d="M11 18h2" />
    </>
  ),
  alert: (
    <>
      <path d="M12 3.5 21.5 20h-19z" />
      <path d="M12 10v4.5M12 17.5v.01" />
    </>
  ),
  inbox: (
    <>
      <path d="M3 13 6 5h12l3 8v6H3z" />
      <path d="M3 13h5l1.5 2.5h5L16 13h5" />
    </>
  ),
  block: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="m5.6 5.6 12.8 12.8" />
    </>
  ),
  trash: (
    <>
      <path d="M4 7h16M9.5 7V4h5v3" />
      <path d="m6 7 1 13h10l1-13" />
      <path d="M10 11v5.5M14 11v5.5" />
    </>
  ),
  external: (
    <>
      <path d="M14 4h6v6M20 4l-8.5 8.5" />
      <path d="M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5" />
    </>
  ),
  refresh: (
    <>
      <path d="M20 12a8 8 0 1 1-2.4-5.7" />
      <path d="M20 4v5h-5" />
    </>
  ),
};

export function Glyph({ name, size = 16, class: cls }: { name: GlyphName; size?: number; class?: string }) {
  return (
    <svg
      class={cls ? `glyph ${cls}` : "glyph"}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
      data-glyph={name}
    >
      {DRAWINGS[name]}
    </svg>
  );
}
