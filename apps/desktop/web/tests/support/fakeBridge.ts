// A bridge whose answers and events the test controls.

import { vi, type Mock } from "vitest";
import type { Bridge, DragDropEvent } from "../../src/frame/bridge";
import type { Knock, UiState, UiTransfer } from "../../src/frame/types";

type Handlers = {
  state: Set<(s: UiState) => void>;
  transfers: Set<(t: UiTransfer[]) => void>;
  knock: Set<(k: Knock) => void>;
  fatal: Set<(t: string) => void>;
  shown: Set<() => void>;
  drag: Set<(e: DragDropEvent) => void>;
};

export type FakeBridge = { [K in keyof Bridge]: Mock<Bridge[K]> } & {
  handlers: Handlers;
  emitState(s: UiState): void;
  emitTransfers(t: UiTransfer[]): void;
  emitKnock(k: Knock): void;
  emitFatal(t: string): void;
  emitPopoverShown(): void;
  emitDragDrop(e: DragDropEvent): void;
  subscribed(): number;
};

export function fakeBridge(state: UiState | null = null): FakeBridge {
  const handlers: Handlers = {
    state: new Set(),
    transfers: new Set(),
    knock: new Set(),
    fatal: new Set(),
    shown: new Set(),
    drag: new Set(),
  };
  const listen = <T>(set: Set<T>) =>
    vi.fn(async (h: T) => {
      set.add(h);
      return () => {
        set.delete(h);
      };
    });
  const ok = () => vi.fn(async () => null);
  const b = {
    handlers,
    getState: vi.fn(async () => {
      if (state === null) throw "no state";
      return state;
    }),
    listTransfers: vi.fn(async () => state?.transfers ?? []),
    loginStart: vi.fn(async () => ({
      device_code: "dc",
      user_code: "ABC-1234",
      verification_url: "https://zolva.example/device?code=ABC-1234",
      interval_secs: 3,
      expires_in: 600,
    })),
    loginPoll: vi.fn(async () => false),
    logout: ok(),
    sendFiles: vi.fn(async () => "id"),
    cancelTransfer: vi.fn(async () => true),
    approveTransfer: vi.fn(async () => true),
    setAutoAccept: ok(),
    checkForUpdates: vi.fn(async () => null),
    restartToUpdate: ok(),
    contactRequest: ok(),
    contactAction: ok(),
    setContactFolder: ok(),
    setDownloadDir: ok(),
    setDeviceName: ok(),
    removeDevice: ok(),
    setAutostart: ok(),
    setNotifications: ok(),
    revealPath: ok(),
    openUrl: ok(),
    openTarget: ok(),
    openSettingsWindow: ok(),
    hidePopover: ok(),
    pickFiles: vi.fn(async () => [] as string[]),
    closeWindow: ok(),
    setWindowSize: ok(),
    startDragging: ok(),
    onState: listen(handlers.state),
    onTransfers: listen(handlers.transfers),
    onKnock: listen(handlers.knock),
    onFatal: listen(handlers.fatal),
    onPopoverShown: listen(handlers.shown),
    onDragDrop: listen(handlers.drag),
    emitState: (s: UiState) => handlers.state.forEach((h) => h(s)),
    emitTransfers: (t: UiTransfer[]) => handlers.transfers.forEach((h) => h(t)),
    emitKnock: (k: Knock) => handlers.knock.forEach((h) => h(k)),
    emitFatal: (t: string) => handlers.fatal.forEach((h) => h(t)),
    emitPopoverShown: () => handlers.shown.forEach((h) => h()),
    emitDragDrop: (e: DragDropEvent) => handlers.drag.forEach((h) => h(e)),
    subscribed: () => Object.values(handlers).reduce((n, s) => n + s.size, 0),
  };
  return b as unknown as FakeBridge;
}
