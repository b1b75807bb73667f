import { describe, expect, it, vi } from "vitest";
import { errorText, nativeBridge, pickedList, toPageDragEvent, type Bridge, type NativeHost, type RawDragDrop } from "../src/frame/bridge";

function host(answer: unknown = null) {
  const listeners = new Map<string, (p: unknown) => void>();
  const off = vi.fn();
  const h = {
    invoke: vi.fn(async () => answer),
    listen: vi.fn((event: string, fn: (p: unknown) => void) => {
      listeners.set(event, fn);
      return off;
    }),
    dialog: { open: vi.fn(async () => null as string | string[] | null) },
    window: { close: vi.fn(), setSize: vi.fn(), startDragging: vi.fn() },
    onDragDrop: vi.fn(async (fn: (e: RawDragDrop) => void) => {
      listeners.set("drag", fn as (p: unknown) => void);
      return off;
    }),
  };
  return { h: h as unknown as NativeHost & typeof h, listeners, off };
}

describe("native bridge commands", () => {
  it.each<[string, (b: Bridge) => Promise<unknown>, string, Record<string, unknown>]>([
    ["getState", (b) => b.getState(), "get_state", {}],
    ["listTransfers", (b) => b.listTransfers(), "list_transfers", {}],
    ["loginStart", (b) => b.loginStart(), "login_start", {}],
    ["loginPoll", (b) => b.loginPoll("dc"), "login_poll", { deviceCode: "dc" }],
    ["logout", (b) => b.logout(), "logout", {}],
    ["sendFiles", (b) => b.sendFiles(["/a", "/b"], "dev"), "send_files", { paths: ["/a", "/b"], deviceId: "dev" }],
    ["cancelTransfer", (b) => b.cancelTransfer("t1"), "cancel_transfer", { id: "t1" }],
    ["approveTransfer", (b) => b.approveTransfer("t1", false), "approve_transfer", { id: "t1", accept: false }],
    ["setAutoAccept", (b) => b.setAutoAccept("u1", true), "set_auto_accept", { userId: "u1", enabled: true }],
    ["checkForUpdates", (b) => b.checkForUpdates(), "check_for_updates", {}],
    ["restartToUpdate", (b) => b.restartToUpdate(), "restart_to_update", {}],
    ["contactRequest", (b) => b.contactRequest("a@b.c"), "contact_request", { email: "a@b.c", note: null }],
    ["contactAction", (b) => b.contactAction("u1", "block"), "contact_action", { userId: "u1", action: "block" }],
    ["setContactFolder", (b) => b.setContactFolder("u1", null), "set_contact_folder", { userId: "u1", path: null }],
    ["setDownloadDir", (b) => b.setDownloadDir("/d"), "set_download_dir", { path: "/d" }],
    ["setDeviceName", (b) => b.setDeviceName("Box"), "set_device_name", { name: "Box" }],
    ["removeDevice", (b) => b.removeDevice("d1"), "remove_device", { deviceId: "d1" }],
    ["setAutostart", (b) => b.setAutostart(true), "set_autostart", { enabled: true }],
    ["setNotifications", (b) => b.setNotifications(false), "set_notifications", { enabled: false }],
    ["revealPath", (b) => b.revealPath("/x"), "reveal_path", { path: "/x" }],
    ["openUrl", (b) => b.openUrl("https://x"), "open_url", { url: "https://x" }],
    ["openTarget", (b) => b.openTarget("contact:u1", "Priya"), "open_target", { key: "contact:u1", title: "Priya" }],
    ["openSettingsWindow", (b) => b.openSettingsWindow(), "open_settings_window", {}],
    ["hidePopover", (b) => b.hidePopover(), "hide_popover_window", {}],
  ])("%s calls %s", async (_m, call, command, args) => {
    const { h } = host();
    await call(nativeBridge(h));
    expect(h.invoke).toHaveBeenCalledWith(command, args);
  });

  it.each<[string, unknown]>([
    ["a plain string", "404 /api/x: nope"],
    ["an Error", new Error("404 /api/x: nope")],
    ["an error-like object", { message: "404 /api/x: nope" }],
  ])("a failure given as %s rejects with its text", async (_n, failure) => {
    const { h } = host();
    h.invoke.mockRejectedValue(failure);
    await expect(nativeBridge(h).getState()).rejects.toBe("404 /api/x: nope");
  });

  it("errorText turns anything into text", () => {
    expect(errorText(42)).toBe("42");
    expect(errorText(undefined)).toBe("undefined");
  });
});

describe("native bridge shell operations", () => {
  it.each<[string, string | string[] | null | undefined, string[]]>([
    ["a list", ["/a", "/b"], ["/a", "/b"]],
    ["one path", "/a", ["/a"]],
    ["nothing", null, []],
    ["undefined", undefined, []],
  ])("the dialog answering %s gives a list", async (_n, answer, list) => {
    const { h } = host();
    h.dialog.open.mockResolvedValue(answer as never);
    expect(await nativeBridge(h).pickFiles({ title: "t" })).toEqual(list);
    expect(pickedList(answer)).toEqual(list);
  });

  it("asks the dialog for several files by default", async () => {
    const { h } = host();
    const b = nativeBridge(h);
    await b.pickFiles();
    await b.pickFiles({ multiple: false, directory: true, title: "Where?" });
    expect(h.dialog.open.mock.calls).toEqual([
      [{ multiple: true, directory: false }],
      [{ multiple: false, directory: true, title: "Where?" }],
    ]);
  });

  it("closes, sizes and drags the window through the shell", async () => {
    const { h } = host();
    const b = nativeBridge(h);
    await b.closeWindow();
    await b.setWindowSize(300, 438);
    await b.startDragging();
    expect(h.window.close).toHaveBeenCalled();
    expect(h.window.setSize).toHaveBeenCalledWith(300, 438);
    expect(h.window.startDragging).toHaveBeenCalled();
  });

  it("a failing resize rejects so the caller can ignore it", async () => {
    const { h } = host();
    h.window.setSize.mockImplementation(() => {
      throw new Error("no window");
    });
    await expect(nativeBridge(h).setWindowSize(1, 2)).rejects.toBe("no window");
  });
});

describe("native bridge events", () => {
  it.each<[string, (b: Bridge, fn: (p: unknown) => void) => Promise<() => void>, string]>([
    ["onState", (b, fn) => b.onState(fn), "zolva://state"],
    ["onTransfers", (b, fn) => b.onTransfers(fn), "zolva://transfers"],
    ["onKnock", (b, fn) => b.onKnock(fn), "zolva://knock"],
    ["onFatal", (b, fn) => b.onFatal(fn), "zolva://fatal"],
    ["onPopoverShown", (b, fn) => b.onPopoverShown(() => fn(undefined)), "zolva://popover-shown"],
  ])("%s listens to %s and ends with the shell's function", async (_m, sub, event) => {
    const { h, listeners, off } = host();
    const got: unknown[] = [];
    const end = await sub(nativeBridge(h), (p) => got.push(p));
    listeners.get(event)?.({ payload: 1 });
    expect(got.length).toBe(1);
    end();
    expect(off).toHaveBeenCalled();
  });

  it.each<[RawDragDrop, number, unknown]>([
    [{ type: "enter", x: 300, y: 360 }, 2, { type: "enter", x: 150, y: 180 }],
    [{ type: "over", x: 150, y: 180 }, 1, { type: "over", x: 150, y: 180 }],
    [{ type: "leave" }, 2, { type: "leave" }],
    [{ type: "drop", x: 30, y: 60, paths: ["/a b/é.txt"] }, 1.5, { type: "drop", x: 20, y: 40, paths: ["/a b/é.txt"] }],
  ])("drag event %j at ratio %s reads %j", (raw, ratio, page) => {
    expect(toPageDragEvent(raw, ratio)).toEqual(page);
  });

  it("divides drag positions by the device-pixel ratio, 1 when it is missing", async () => {
    const { h, listeners } = host();
    const got: unknown[] = [];
    await nativeBridge(h).onDragDrop((e) => got.push(e));
    const ratio = Object.getOwnPropertyDescriptor(window, "devicePixelRatio");
    try {
      Object.defineProperty(window, "devicePixelRatio", { value: 2, configurable: true });
      listeners.get("drag")?.({ type: "over", x: 100, y: 50 });
      Object.defineProperty(window, "devicePixelRatio", { value: undefined, configurable: true });
      listeners.get("drag")?.({ type: "over", x: 100, y: 50 });
    } finally {
      if (ratio) Object.defineProperty(window, "devicePixelRatio", ratio);
    }
    expect(got).toEqual([
      { type: "over", x: 50, y: 25 },
      { type: "over", x: 100, y: 50 },
    ]);
  });
});
