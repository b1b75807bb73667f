import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { Glyph, type GlyphName } from "./glyphs";

export type MenuEntry =
  | { separator: true }
  | { separator?: false; label: string; glyph: GlyphName; danger?: boolean; action: () => void };

export const MENU_MARGIN = 8;

/** Keeps a menu of the given size at least 8 px inside the window on every side. */
export function placeMenu(
  x: number,
  y: number,
  menuWidth: number,
  menuHeight: number,
  windowWidth: number,
  windowHeight: number,
): { left: number; top: number } {
  return {
    left: Math.max(MENU_MARGIN, Math.min(x, windowWidth - menuWidth - MENU_MARGIN)),
    top: Math.max(MENU_MARGIN, Math.min(y, windowHeight - menuHeight - MENU_MARGIN)),
  };
}

// The window-wide Escape handler must know whether a menu is open; it runs
// before the menu's own handler has had a chance to close it.
let openMenus = 0;
export function isMenuOpen(): boolean {
  return openMenus > 0;
}

/**
 * Counts a layer (menu or list) that Escape must close before it may close the
 * window; held for as long as the calling component is mounted.
 */
export function useOpenLayer(): void {
  useLayoutEffect(() => {
    openMenus += 1;
    return () => {
      openMenus -= 1;
    };
  }, []);
}

export function ContextMenu(props: {
  x: number;
  y: number;
  entries: MenuEntry[];
  onClose: () => void;
  /** Takes the keyboard focus back when the menu closes by Escape or an item. */
  returnFocus?: HTMLElement | null;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const returnTo = useRef(props.returnFocus ?? null);
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;
  // Closing by keyboard or by choosing an item leaves the focus where the menu
  // came from; a press elsewhere or the window losing focus leaves it alone.
  const closeAndReturn = () => {
    onClose.current();
    const el = returnTo.current;
    if (el && el.isConnected) el.focus();
  };
  const closeRef = useRef(closeAndReturn);
  closeRef.current = closeAndReturn;

  useOpenLayer();

  // The menu is first laid out hidden at the window's top left corner, at its
  // natural width: measured at the pointer, the room left to the window's edge
  // would squeeze it, and it would widen again once moved.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setPos(null);
  }, [props.x, props.y, props.entries.length]);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || pos !== null) return;
    // Layout sizes: the opening animation's scaling must not shrink them.
    setPos(placeMenu(props.x, props.y, el.offsetWidth, el.offsetHeight, window.innerWidth, window.innerHeight));
  }, [pos, props.x, props.y, props.entries.length]);

  useEffect(() => {
    if (pos === null) return;
    const first = ref.current?.querySelector<HTMLButtonElement>(".menu-item");
    first?.focus();
  }, [pos === null]);

  // Listening starts as soon as the menu is in the page, so that a key pressed
  // at once already reaches it.
  useLayoutEffect(() => {
    const items = () => Array.from(ref.current?.querySelectorAll<HTMLButtonElement>(".menu-item") ?? []);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        closeRef.current();
        return;
      }
      if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
      e.preventDefault();
      const list = items();
      if (list.length === 0) return;
      const at = list.indexOf(document.activeElement as HTMLButtonElement);
      const step = e.key === "ArrowDown" ? 1 : -1;
      const next = at < 0 ? (step > 0 ? 0 : list.length - 1) : (at + step + list.length) % list.length;
      list[next].focus();
    };
    const onPress = (e: MouseEvent) => {
      if (ref.current && e.target instanceof Node && ref.current.contains(e.target)) return;
      onClose.current();
    };
    const onBlur = () => onClose.current();
    window.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onPress, true);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onPress, true);
      window.removeEventListener("blur", onBlur);
    };
  }, []);

  const style = pos
    ? { left: `${pos.left}px`, top: `${pos.top}px` }
    : { left: "0px", top: "0px", visibility: "hidden" as const };

  return (
    <div
      ref={ref}
      class="menu"
      role="menu"
      style={style}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      {props.entries.map((entry, i) =>
        entry.separator ? (
          <div key={`sep-${i}`} class="menu-sep" role="separator" />
        ) : (
          <button
            key={entry.label}
            type="button"
            role="menuitem"
            class={entry.danger ? "menu-item menu-danger" : "menu-item"}
            onClick={() => {
              closeAndReturn();
              entry.action();
            }}
          >
            <Glyph name={entry.glyph} size={16} />
            <span>{entry.label}</span>
          </button>
        ),
      )}
    </div>
  );
}
