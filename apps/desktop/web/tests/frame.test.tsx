import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/frame/App";
import { ContextMenu } from "../src/frame/ContextMenu";
import { windowKeyAction } from "../src/frame/keys";
import { readParams, type PageParams } from "../src/frame/params";
import type { WindowKind } from "../src/frame/types";
import { fakeBridge, type FakeBridge } from "./support/fakeBridge";
import { contact, device, makeState, transfer, user } from "./support/state";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function mount(b: FakeBridge, params: PageParams = { kind: "popover", target: "" }) {
  const r = render(<App bridge={b} native={false} params={params} />);
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
  return r;
}

describe("page parameters", () => {
  it.each<[string, WindowKind, string]>([
    ["", "popover", ""],
    ["?window=popover", "popover", ""],
    ["?window=anything", "popover", ""],
    ["?window=Drop", "popover", ""],
    ["?window=settings", "settings", ""],
    ["?window=drop&target=contact%3Au%201", "drop", "contact:u 1"],
    ["?window=drop&target=device%3Aab%2Fc%3Ad", "drop", "device:ab/c:d"],
    ["?window=drop", "drop", ""],
  ])("%j is the %s window with target %j", (search, kind, target) => {
    expect(readParams(search)).toEqual({ kind, target });
  });
});

describe("state", () => {
  it("shows Starting Zolva… and the error until a state arrives", async () => {
    const b = fakeBridge(null);
    b.getState.mockRejectedValue("engine not ready");
    await mount(b);
    expect(screen.getByText("Starting Zolva…")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("engine not ready");
    await act(async () => b.emitState(makeState()));
    expect(screen.queryByText("Starting Zolva…")).toBeNull();
    expect(screen.getByRole("dialog", { name: "Zolva" })).toBeTruthy();
  });

  it("ignores transfers before the first state and replaces them after it", async () => {
    const b = fakeBridge(null);
    b.getState.mockReturnValue(new Promise(() => {}));
    b.listTransfers.mockRejectedValue("not yet");
    await mount(b);
    await act(async () => b.emitTransfers([transfer("early", { root_name: "Early.zip" })]));
    await act(async () => b.emitState(makeState()));
    expect(screen.queryByText("Early.zip")).toBeNull();
    await act(async () => b.emitTransfers([transfer("late", { root_name: "Late.zip" })]));
    expect(screen.getByText("Late.zip")).toBeTruthy();
  });

  it("polls the transfer list every second and keeps quiet about failures", async () => {
    const s = makeState();
    const b = fakeBridge(s);
    await mount(b);
    expect(b.listTransfers).not.toHaveBeenCalled();
    b.listTransfers.mockResolvedValueOnce([transfer("p", { root_name: "Polled.bin" })]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(screen.getByText("Polled.bin")).toBeTruthy();
    b.listTransfers.mockRejectedValue("gone");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(b.listTransfers).toHaveBeenCalledTimes(4);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("Polled.bin")).toBeTruthy();
  });

  it("a state event replaces the whole state", async () => {
    const b = fakeBridge(makeState({ logged_in: false }));
    await mount(b);
    expect(screen.getByText("Sign in")).toBeTruthy();
    await act(async () => b.emitState(makeState({ logged_in: true })));
    expect(screen.getByLabelText("Search people or enter an email")).toBeTruthy();
  });

  it("shows the engine's fatal error", async () => {
    const b = fakeBridge(makeState());
    await mount(b);
    await act(async () => b.emitFatal("bind failed"));
    expect(screen.getByRole("alert").textContent).toBe("Engine error: bind failed");
  });

  it("follows the state's platform on the body", async () => {
    const b = fakeBridge(makeState({ platform: "linux" }));
    await mount(b);
    expect(document.body.dataset.platform).toBe("linux");
    await act(async () => b.emitState(makeState({ platform: "macos" })));
    expect(document.body.dataset.platform).toBe("macos");
  });

  it("ends every subscription and the poll when the page goes away", async () => {
    const b = fakeBridge(makeState());
    const r = await mount(b);
    expect(b.subscribed()).toBeGreaterThan(0);
    r.unmount();
    expect(b.subscribed()).toBe(0);
    const polls = b.listTransfers.mock.calls.length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(b.listTransfers.mock.calls.length).toBe(polls);
  });

  it("keeps a knock for 20 s and lets a newer one restart the time", async () => {
    const b = fakeBridge(makeState());
    await mount(b);
    await act(async () => b.emitKnock({ from: "Priya", root_name: "a.pdf", total_bytes: 2048 }));
    expect(screen.getByText("Priya").parentElement?.textContent).toBe("Priya is sending you a.pdf (2 KB)");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(15000);
    });
    await act(async () => b.emitKnock({ from: "Jonas", root_name: "", total_bytes: 0 }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(6000);
    });
    expect(screen.getByText("Jonas").parentElement?.textContent).toBe("Jonas is sending you files (0 B)");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(14000);
    });
    expect(screen.queryByText("Jonas")).toBeNull();
  });
});

describe("toasts on screen", () => {
  it("show at most three, and a click removes one", async () => {
    const b = fakeBridge(makeState());
    await mount(b);
    for (const t of ["a", "b", "c", "d"]) await act(async () => b.emitFatal(t));
    const shown = () => screen.queryAllByRole("alert").map((e) => e.textContent);
    expect(shown()).toEqual(["Engine error: b", "Engine error: c", "Engine error: d"]);
    fireEvent.click(screen.getByText("Engine error: c"));
    expect(shown()).toEqual(["Engine error: b", "Engine error: d"]);
  });
});

describe("keys", () => {
  const k = (key: string, mod: "ctrl" | "meta" | null = null) => ({
    key,
    ctrlKey: mod === "ctrl",
    metaKey: mod === "meta",
  });
  it.each<[WindowKind, ReturnType<typeof k>, boolean, ReturnType<typeof windowKeyAction>]>([
    ["drop", k("w", "ctrl"), false, "close"],
    ["settings", k("W", "meta"), false, "close"],
    ["popover", k("w", "ctrl"), false, null],
    ["drop", k("w"), false, null],
    ["popover", k(",", "ctrl"), false, "settings"],
    ["settings", k(",", "meta"), false, "settings"],
    ["popover", k("Escape"), false, "hide"],
    ["popover", k("Escape"), true, "hide"],
    ["drop", k("Escape"), false, "close"],
    ["drop", k("Escape"), true, null],
    ["settings", k("Escape"), true, null],
    ["settings", k("a"), false, null],
  ])("%s window, %j, menu open %s: %s", (kind, e, menu, action) => {
    expect(windowKeyAction(kind, e, menu)).toBe(action);
  });

  it("Escape in a drop window closes only an open context menu", async () => {
    const s = makeState({ contacts: [contact(user("u1", "Priya"), { devices: [device("p1")] })] });
    const b = fakeBridge(s);
    await mount(b, { kind: "drop", target: "contact:u1" });
    const onClose = vi.fn();
    const menu = render(<ContextMenu x={10} y={10} entries={[{ label: "Item", glyph: "files", action: () => {} }]} onClose={onClose} />);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(b.closeWindow).not.toHaveBeenCalled();
    menu.unmount();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(b.closeWindow).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(window, { key: ",", ctrlKey: true });
    expect(b.openSettingsWindow).toHaveBeenCalledTimes(1);
  });

  it("Escape in the popover hides it", async () => {
    const b = fakeBridge(makeState());
    await mount(b);
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.keyDown(window, { key: "w", ctrlKey: true });
    expect(b.hidePopover).toHaveBeenCalledTimes(1);
    expect(b.closeWindow).not.toHaveBeenCalled();
  });

  it("the settings window closes by its button and by Ctrl+W, and has no button on macos", async () => {
    const b = fakeBridge(makeState({ platform: "linux" }));
    await mount(b, { kind: "settings", target: "" });
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    fireEvent.keyDown(window, { key: "w", ctrlKey: true });
    expect(b.closeWindow).toHaveBeenCalledTimes(2);
    cleanup();
    await mount(fakeBridge(makeState({ platform: "macos" })), { kind: "settings", target: "" });
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
  });
});
