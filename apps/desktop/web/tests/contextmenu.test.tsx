import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ContextMenu, isMenuOpen, placeMenu, type MenuEntry } from "../src/frame/ContextMenu";

afterEach(cleanup);

describe("menu placement", () => {
  it.each<[string, [number, number], { left: number; top: number }]>([
    ["at the pointer when it fits", [40, 60], { left: 40, top: 60 }],
    ["moved up and left from the lower right corner", [299, 499], { left: 300 - 210 - 8, top: 500 - 150 - 8 }],
    ["kept 8 px from the top left", [0, 2], { left: 8, top: 8 }],
    ["just fitting", [82, 342], { left: 82, top: 342 }],
    ["one pixel too far", [83, 343], { left: 82, top: 342 }],
  ])("%s", (_n, [x, y], pos) => {
    expect(placeMenu(x, y, 210, 150, 300, 500)).toEqual(pos);
  });

  it("a menu larger than the window sticks to the top left margin", () => {
    expect(placeMenu(100, 100, 400, 600, 300, 500)).toEqual({ left: 8, top: 8 });
  });
});

function open(actions: Record<string, () => void> = {}, onClose = vi.fn()) {
  const entries: MenuEntry[] = [
    { label: "Send files…", glyph: "files", action: actions.send ?? (() => {}) },
    { separator: true },
    { label: "Remove…", glyph: "trash", action: actions.remove ?? (() => {}) },
    { label: "Block…", glyph: "block", danger: true, action: actions.block ?? (() => {}) },
  ];
  const r = render(<ContextMenu x={20} y={30} entries={entries} onClose={onClose} />);
  return { r, onClose, items: () => screen.getAllByRole("menuitem") };
}

describe("context menu", () => {
  it("focuses the first item and moves with the arrow keys, wrapping around", () => {
    const { items } = open();
    const focused = () => (document.activeElement as HTMLElement).textContent;
    expect(focused()).toBe("Send files…");
    const steps: [string, string][] = [
      ["ArrowDown", "Remove…"],
      ["ArrowDown", "Block…"],
      ["ArrowDown", "Send files…"],
      ["ArrowUp", "Block…"],
      ["ArrowUp", "Remove…"],
    ];
    for (const [key, label] of steps) {
      fireEvent.keyDown(window, { key });
      expect(focused()).toBe(label);
    }
    expect(items().map((i) => i.className.includes("menu-danger"))).toEqual([false, false, true]);
  });

  it("closes first and then runs the chosen item", () => {
    const order: string[] = [];
    const onClose = vi.fn(() => order.push("close"));
    open({ remove: () => order.push("remove") }, onClose);
    fireEvent.click(screen.getByText("Remove…"));
    expect(order).toEqual(["close", "remove"]);
  });

  it.each<[string, () => void, boolean]>([
    ["Escape", () => fireEvent.keyDown(window, { key: "Escape" }), true],
    ["a press outside", () => fireEvent.mouseDown(document.body), true],
    ["the window losing focus", () => fireEvent.blur(window), true],
    ["a press inside", () => fireEvent.mouseDown(screen.getByText("Remove…")), false],
    ["a right click on the menu", () => fireEvent.contextMenu(screen.getByRole("menu")), false],
  ])("%s closes it: %s", (_n, act, closes) => {
    const { onClose } = open();
    act();
    expect(onClose).toHaveBeenCalledTimes(closes ? 1 : 0);
  });

  it("a right click on the menu keeps the browser's own menu away", () => {
    open();
    const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    screen.getByRole("menu").dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
  });

  it("tells the frame while it is open", () => {
    const { r } = open();
    expect(isMenuOpen()).toBe(true);
    r.unmount();
    expect(isMenuOpen()).toBe(false);
  });
});
