// The page's only way to the native side. Inside the application the shell
// injects `window.__zolva` before any page script runs; outside it the
// sample-data bridge (its own chunk) answers instead, with the same methods.

import type { DeviceAuthStarted, Knock, UiState, UiTransfer } from "./types";

export type Unsubscribe = () => void;

export type DragDropEvent =
  | { type: "enter" | "over"; x: number; y: number }
  | { type: "leave" }
  | { type: "drop"; x: number; y: number; paths: string[] };

export interface PickOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
}

export interface Bridge {
  getState(): Promise<UiState>;
  listTransfers(): Promise<UiTransfer[]>;
  loginStart(): Promise<DeviceAuthStarted>;
  loginPoll(deviceCode: string): Promise<boolean>;
  logout(): Promise<unknown>;
  sendFiles(paths: string[], deviceId: string): Promise<string>;
  cancelTransfer(id: string): Promise<boolean>;
  approveTransfer(id: string, accept: boolean): Promise<boolean>;
  setAutoAccept(userId: string, enabled: boolean): Promise<unknown>;
  checkForUpdates(): Promise<string | null>;
  restartToUpdate(): Promise<unknown>;
  contactRequest(email: string, note?: string | null): Promise<unknown>;
  contactAction(userId: string, action: string): Promise<unknown>;
  setContactFolder(userId: string, path: string | null): Promise<unknown>;
  setDownloadDir(path: string): Promise<unknown>;
  setDeviceName(name: string): Promise<unknown>;
  removeDevice(deviceId: string): Promise<unknown>;
  setAutostart(enabled: boolean): Promise<unknown>;
  setNotifications(enabled: boolean): Promise<unknown>;
  revealPath(path: string): Promise<unknown>;
  openUrl(url: string): Promise<unknown>;
  openTarget(key: string, title: string): Promise<unknown>;
  openSettingsWindow(): Promise<unknown>;
  hidePopover(): Promise<unknown>;
  pickFiles(opts?: PickOptions): Promise<string[]>;
  closeWindow(): Promise<unknown>;
  setWindowSize(width: number, height: number): Promise<unknown>;
  startDragging(): Promise<unknown>;
  onState(handler: (s: UiState) => void): Promise<Unsubscribe>;
  onTransfers(handler: (t: UiTransfer[]) => void): Promise<Unsubscribe>;
  onKnock(handler: (k: Knock) => void): Promise<Unsubscribe>;
  onFatal(handler: (text: string) => void): Promise<Unsubscribe>;
  onPopoverShown(handler: () => void): Promise<Unsubscribe>;
  onDragDrop(handler: (e: DragDropEvent) => void): Promise<Unsubscribe>;
}

/** What the shell injects as `window.__zolva`. */
export interface NativeHost {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unsubscribe | Promise<Unsubscribe>;
  dialog: { open(opts: PickOptions): Promise<string | string[] | null | undefined> };
  window: {
    close(): unknown;
    setSize(width: number, height: number): unknown;
    startDragging(): unknown;
  };
  onDragDrop(handler: (e: RawDragDrop) => void): Unsubscribe | Promise<Unsubscribe>;
}

/** The shell's drag-and-drop events, positions in physical pixels. */
export type RawDragDrop =
  | { type: "enter" | "over"; x: number; y: number }
  | { type: "leave" }
  | { type: "drop"; x: number; y: number; paths: string[] };

declare global {
  interface Window {
    __zolva?: NativeHost;
    __mockLoginCode?: boolean;
  }
}

/** A rejected call carries the command's error text; WebKit wraps it in an Error. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return String(e);
}

/** The dialog answers a path, a list of paths or nothing; the page always wants a list. */
export function pickedList(result: string | string[] | null | undefined): string[] {
  if (Array.isArray(result)) return result;
  if (typeof result === "string") return [result];
  return [];
}

function devicePixelRatioOr1(): number {
  const r = typeof window !== "undefined" ? window.devicePixelRatio : undefined;
  return typeof r === "number" && Number.isFinite(r) && r > 0 ? r : 1;
}

export function toPageDragEvent(e: RawDragDrop, ratio: number = devicePixelRatioOr1()): DragDropEvent {
  switch (e.type) {
    case "enter":
    case "over":
      return { type: e.type, x: e.x / ratio, y: e.y / ratio };
    case "drop":
      return { type: "drop", x: e.x / ratio, y: e.y / ratio, paths: Array.isArray(e.paths) ? e.paths : [] };
    default:
      return { type: "leave" };
  }
}

export function nativeBridge(host: NativeHost): Bridge {
  const call = async <T>(command: string, args?: Record<string, unknown>): Promise<T> => {
    try {
      return (await host.invoke(command, args ?? {})) as T;
    } catch (e) {
      // Callers show the text as it is; keep the rejection a plain string.
      throw errorText(e);
    }
  };
  const listen = async <T>(event: string, handler: (payload: T) => void): Promise<Unsubscribe> => {
    const off = await host.listen(event, (payload) => handler(payload as T));
    return typeof off === "function" ? off : () => {};
  };
  const shell = async (fn: () => unknown): Promise<unknown> => {
    try {
      return await fn();
    } catch (e) {
      throw errorText(e);
    }
  };

  return {
    getState: () => call("get_state"),
    listTransfers: () => call("list_transfers"),
    loginStart: () => call("login_start"),
    loginPoll: (deviceCode) => call("login_poll", { deviceCode }),
    logout: () => call("logout"),
    sendFiles: (paths, deviceId) => call("send_files", { paths, deviceId }),
    cancelTransfer: (id) => call("cancel_transfer", { id }),
    approveTransfer: (id, accept) => call("approve_transfer", { id, accept }),
    setAutoAccept: (userId, enabled) => call("set_auto_accept", { userId, enabled }),
    checkForUpdates: () => call("check_for_updates"),
    restartToUpdate: () => call("restart_to_update"),
    contactRequest: (email, note = null) => call("contact_request", { email, note }),
    contactAction: (userId, action) => call("contact_action", { userId, action }),
    setContactFolder: (userId, path) => call("set_contact_folder", { userId, path }),
    setDownloadDir: (path) => call("set_download_dir", { path }),
    setDeviceName: (name) => call("set_device_name", { name }),
    removeDevice: (deviceId) => call("remove_device", { deviceId }),
    setAutostart: (enabled) => call("set_autostart", { enabled }),
    setNotifications: (enabled) => call("set_notifications", { enabled }),
    revealPath: (path) => call("reveal_path", { path }),
    openUrl: (url) => call("open_url", { url }),
    openTarget: (key, title) => call("open_target", { key, title }),
    openSettingsWindow: () => call("open_settings_window"),
    hidePopover: () => call("hide_popover_window"),
    pickFiles: async (opts = {}) => {
      const options = {
        multiple: opts.multiple ?? true,
        directory: opts.directory ?? false,
        ...(opts.title !== undefined ? { title: opts.title } : {}),
      };
      try {
        return pickedList(await host.dialog.open(options));
      } catch (e) {
        throw errorText(e);
      }
    },
    closeWindow: () => shell(() => host.window.close()),
    setWindowSize: (width, height) => shell(() => host.window.setSize(width, height)),
    startDragging: () => shell(() => host.window.startDragging()),
    onState: (h) => listen("zolva://state", h),
    onTransfers: (h) => listen("zolva://transfers", h),
    onKnock: (h) => listen("zolva://knock", h),
    onFatal: (h) => listen("zolva://fatal", h),
    onPopoverShown: (h) => listen("zolva://popover-shown", () => h()),
    onDragDrop: async (h) => {
      const off = await host.onDragDrop((raw) => h(toPageDragEvent(raw)));
      return typeof off === "function" ? off : () => {};
    },
  };
}

/** The real bridge when the shell's object is there, else the sample bridge, loaded on demand. */
export async function chooseBridge(): Promise<{ bridge: Bridge; native: boolean }> {
  const host = window.__zolva;
  if (host) return { bridge: nativeBridge(host), native: true };
  const sample = await import("../sample/bridge");
  return { bridge: sample.createSampleBridge(), native: false };
}
