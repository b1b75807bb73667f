// Measurements taken inside the page: the contrast of every piece of text
// against the ground it is drawn on, and texts that are cut off. Both functions
// are sent to the page as text and refer to nothing outside themselves.

export interface TextContrast {
  text: string;
  where: string;
  fg: string;
  bg: string;
  ratio: number;
  /** 3 for large text (24 px, or 18.66 px bold), else 4.5. */
  needed: number;
}

export function measureContrasts(): TextContrast[] {
  type RGBA = [number, number, number, number];
  const parse = (c: string): RGBA | null => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return null;
    const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top: RGBA, under: RGBA): RGBA => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1) as RGBA;
  };
  const lum = (c: RGBA) => {
    const f = (v: number) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
  };
  const ratio = (a: RGBA, b: RGBA) => {
    const [x, y] = [lum(a), lum(b)];
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  const hex = (c: RGBA) => "#" + c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, "0")).join("");
  const describe = (el: Element) =>
    el.tagName.toLowerCase() + (el.classList.length ? "." + [...el.classList].join(".") : "");

  const out: TextContrast[] = [];
  const all = document.body.querySelectorAll("*");
  for (const el of all) {
    const own = [...el.childNodes].filter((n) => n.nodeType === 3 && (n.textContent ?? "").trim() !== "");
    if (own.length === 0) continue;
    const style = getComputedStyle(el);
    if (style.visibility !== "visible" || el.getClientRects().length === 0) continue;
    // Controls that cannot be used are exempt.
    if (el.closest("button:disabled, [aria-disabled='true']")) continue;
    const chain: Element[] = [];
    for (let e: Element | null = el; e; e = e.parentElement) chain.unshift(e);
    // Opacity is treated as one group over the ground outside it.
    let outside: RGBA | null = null;
    let inside: RGBA | null = null;
    let opacity = 1;
    for (const e of chain) {
      const s = getComputedStyle(e);
      const o = Number(s.opacity);
      if (o < 1) opacity *= o;
      const bg = parse(s.backgroundColor);
      if (bg && bg[3] > 0) {
        inside = inside ? over(bg, inside) : bg[3] >= 1 ? bg : null;
        if (opacity === 1) outside = inside;
      }
    }
    const fgRaw = parse(style.color);
    if (!fgRaw) continue;
    if (inside === null || outside === null) {
      out.push({ text: el.textContent!.trim().slice(0, 60), where: describe(el), fg: hex(fgRaw), bg: "none", ratio: 1, needed: 4.5 });
      continue;
    }
    const fgIn = over(fgRaw, inside);
    const fg = over([...fgIn.slice(0, 3), opacity] as RGBA, outside);
    const bg = over([...inside.slice(0, 3), opacity] as RGBA, outside);
    const size = parseFloat(style.fontSize);
    const bold = Number(style.fontWeight) >= 700;
    out.push({
      text: el.textContent!.trim().slice(0, 60),
      where: describe(el),
      fg: hex(fg),
      bg: hex(bg),
      ratio: Math.round(ratio(fg, bg) * 100) / 100,
      needed: size >= 24 || (bold && size >= 18.66) ? 3 : 4.5,
    });
  }
  return out;
}

export interface CutText {
  text: string;
  where: string;
  title: string | null;
}

/** Elements whose text does not fit in their box, with the tooltip they carry. */
export function measureCutTexts(): CutText[] {
  const out: CutText[] = [];
  for (const el of document.body.querySelectorAll<HTMLElement>("*")) {
    if ((el.textContent ?? "").trim() === "" || el.getClientRects().length === 0) continue;
    const s = getComputedStyle(el);
    if (s.overflowX === "visible" && s.overflowY === "visible") continue;
    // Scrolling containers show the rest by scrolling.
    if (["auto", "scroll"].includes(s.overflowY) || ["auto", "scroll"].includes(s.overflowX)) continue;
    const cut = el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1;
    if (!cut) continue;
    out.push({
      text: el.textContent!.trim(),
      where: el.tagName.toLowerCase() + (el.classList.length ? "." + [...el.classList].join(".") : ""),
      title: el.getAttribute("title") ?? el.closest("[title]")?.getAttribute("title") ?? null,
    });
  }
  return out;
}
