// The frame's data: the last state, the knock and the toasts, fed by the
// bridge's answers and events. Answers arrive in any order; each simply
// replaces what it carries, so the last to arrive wins.

import { errorText, type Bridge, type Unsubscribe } from "./bridge";
import { KnockHolder } from "./knock";
import { ToastQueue } from "./toasts";
import type { Knock, UiState, UiTransfer } from "./types";

export const TRANSFER_POLL_MS = 1000;

export class FrameController {
  state: UiState | null = null;
  readonly toasts = new ToastQueue();
  readonly knocks: KnockHolder;
  private listeners = new Set<() => void>();
  private subscriptions: Unsubscribe[] = [];
  private poll: ReturnType<typeof setInterval> | undefined;
  private stopped = false;

  constructor(private readonly bridge: Bridge) {
    this.knocks = new KnockHolder(() => this.emit());
    this.toasts.subscribe(() => this.emit());
  }

  get knock(): Knock | null {
    return this.knocks.knock;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  start(): void {
    this.bridge.getState().then(
      (s) => this.setState(s),
      (e) => this.toasts.notify(errorText(e), "error"),
    );
    this.keep(this.bridge.onState((s) => this.setState(s)));
    this.keep(this.bridge.onTransfers((t) => this.setTransfers(t)));
    this.keep(this.bridge.onKnock((k) => this.knocks.set(k)));
    this.keep(this.bridge.onFatal((text) => this.toasts.notify(`Engine error: ${text}`, "error")));
    this.poll = setInterval(() => {
      this.bridge.listTransfers().then(
        (t) => this.setTransfers(t),
        () => {},
      );
    }, TRANSFER_POLL_MS);
  }

  stop(): void {
    this.stopped = true;
    if (this.poll !== undefined) clearInterval(this.poll);
    this.poll = undefined;
    for (const off of this.subscriptions.splice(0)) off();
    this.knocks.dispose();
    this.toasts.dispose();
    this.listeners.clear();
  }

  setState(s: UiState): void {
    if (this.stopped) return;
    this.state = s;
    this.emit();
  }

  setTransfers(t: UiTransfer[]): void {
    if (this.stopped || this.state === null) return;
    this.state = { ...this.state, transfers: t };
    this.emit();
  }

  private keep(p: Promise<Unsubscribe>): void {
    p.then(
      (off) => {
        if (this.stopped) off();
        else this.subscriptions.push(off);
      },
      () => {},
    );
  }

  private emit(): void {
    for (const fn of this.listeners) fn();
  }
}
