// The bridge the page uses outside the application: answers from sample data
// and simulates progress, so every view can be looked at in a plain browser.

import type { Bridge, DragDropEvent, Unsubscribe } from "../frame/bridge";
import type { DeviceAuthStarted, Knock, UiState, UiTransfer } from "../frame/types";
import {
  IDS,
  SAMPLE_API_BASE,
  SAMPLE_DOCUMENT,
  SAMPLE_PEOPLE,
  advance,
  buildSampleState,
  initialLists,
  readSampleOptions,
  type SampleOptions,
} from "./data";

export const PROGRESS_STEP_MS = 300;
export const KNOCK_DELAY_MS = 100;
export const DRAG_DELAY_MS = 150;

export interface SampleBridge extends Bridge {
  /** Stops the progress simulation (tests; the page never stops it). */
  dispose(): void;
}

const nothing = async (): Promise<undefined> => undefined;

export function createSampleBridge(
  search: string = typeof window !== "undefined" ? window.location.search : "",
  clock: () => number = Date.now,
): SampleBridge {
  const opts: SampleOptions = readSampleOptions(search);
  const lists = initialLists(opts, clock());
  const stateHandlers = new Set<(s: UiState) => void>();
  const transferHandlers = new Set<(t: UiTransfer[]) => void>();

  if (opts.screen === "code" && typeof window !== "undefined") window.__mockLoginCode = true;

  const state = () => buildSampleState(opts, lists, clock());
  const transfers = () => state().transfers;
  const push = () => {
    for (const h of stateHandlers) h(state());
  };
  const register = <T>(set: Set<T>, h: T): Unsubscribe => {
    set.add(h);
    return () => {
      set.delete(h);
    };
  };

  const progress = setInterval(() => {
    advance(lists.transfers, PROGRESS_STEP_MS / 1000);
    if (transferHandlers.size === 0) return;
    const list = transfers();
    for (const h of transferHandlers) h(list);
  }, PROGRESS_STEP_MS);

  const code = "JQZ-7K4M";
  const started: DeviceAuthStarted = {
    device_code: "sample-device-code-0001",
    user_code: code,
    verification_url: `${SAMPLE_API_BASE}/device?code=${encodeURIComponent(code)}`,
    interval_secs: 3,
    expires_in: 600,
  };

  return {
    dispose: () => clearInterval(progress),
    getState: async () => state(),
    listTransfers: async () => transfers(),
    loginStart: async () => ({ ...started }),
    loginPoll: async () => false,
    logout: nothing,
    sendFiles: async (paths) => {
      const first = paths[0] ?? "";
      const name = first.split("/").filter(Boolean).pop() || "files";
      const now = clock();
      lists.transfers.unshift({
        id: `t${now}`,
        direction: "send",
        peer: IDS.desktop,
        root_name: name,
        total_bytes: 500_000_000,
        total_files: paths.length,
        bytes_done: 0,
        files_done: 0,
        relayed_bytes: 0,
        path: "lan",
        speed_bps: 80_000_000,
        status: { state: "active" },
        started_at: Math.floor(now / 1000),
        dest_dir: null,
        peer_name: "You",
        peer_device: "Studio Desktop",
      });
      push();
      return "new";
    },
    cancelTransfer: async (id) => {
      const t = lists.transfers.find((x) => x.id === id);
      if (t) t.status = { state: "cancelled" };
      push();
      return true;
    },
    approveTransfer: async (id) => {
      const at = lists.approvals.findIndex((a) => a.id === id);
      if (at >= 0) lists.approvals.splice(at, 1);
      push();
      return true;
    },
    setAutoAccept: nothing,
    checkForUpdates: async () => null,
    restartToUpdate: nothing,
    contactRequest: () => new Promise((resolve) => setTimeout(() => resolve(null), 400)),
    contactAction: nothing,
    setContactFolder: nothing,
    setDownloadDir: nothing,
    setDeviceName: nothing,
    removeDevice: nothing,
    setAutostart: nothing,
    setNotifications: nothing,
    revealPath: nothing,
    openUrl: async (url) => {
      console.log("open", url);
      return undefined;
    },
    openTarget: async (key) => {
      console.log("open target", key);
      return undefined;
    },
    openSettingsWindow: nothing,
    hidePopover: nothing,
    pickFiles: async () => [SAMPLE_DOCUMENT],
    closeWindow: nothing,
    setWindowSize: nothing,
    startDragging: nothing,
    onState: async (h) => register(stateHandlers, h),
    onTransfers: async (h) => register(transferHandlers, h),
    onKnock: async (h: (k: Knock) => void) => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      if (opts.knock) {
        timer = setTimeout(
          () => h({ from: SAMPLE_PEOPLE.priya.name, root_name: "Launch plan.pdf", total_bytes: 84_000_000 }),
          KNOCK_DELAY_MS,
        );
      }
      return () => clearTimeout(timer);
    },
    onFatal: async () => () => {},
    onPopoverShown: async () => () => {},
    onDragDrop: async (h: (e: DragDropEvent) => void) => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      if (opts.drag) timer = setTimeout(() => h({ type: "over", x: 150, y: 180 }), DRAG_DELAY_MS);
      return () => clearTimeout(timer);
    },
  };
}
