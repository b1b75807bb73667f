// A stand-in for the shell's injected object, installed before any page script
// runs; it records what the page asks of it and lets a test hold, fail or feed
// the answers. The function is sent to the page as text, so it refers to
// nothing outside itself.

import type { Page } from "playwright-core";
import { buildSampleState, initialLists, readSampleOptions } from "../src/sample/data";
import { openPage, type Harness, type OpenedPage, type Scheme } from "./harness";

export interface FakeHost {
  calls: unknown[][];
  fail: Record<string, string>;
  /** Commands whose answers wait until `release` is called. */
  hold: Record<string, boolean>;
  pick: unknown;
  emit(event: string, payload: unknown): void;
  drag(e: unknown): void;
  release(command: string): void;
  /** Live subscriptions: event listeners plus the drag-and-drop handler. */
  live(): number;
}

export function installHost(arg: { state: unknown; hold?: Record<string, boolean>; fail?: Record<string, string> }): void {
  const state = arg.state;
  type Fn = (p: unknown) => void;
  const calls: unknown[][] = [];
  const listeners: Record<string, Fn[]> = {};
  const waiting: Record<string, (() => void)[]> = {};
  let drag: Fn | null = null;
  const fake = {
    calls,
    fail: { ...(arg.fail ?? {}) } as Record<string, string>,
    hold: { ...(arg.hold ?? {}) } as Record<string, boolean>,
    pick: null as unknown,
    emit(event: string, payload: unknown) {
      (listeners[event] ?? []).forEach((f) => f(payload));
    },
    drag(e: unknown) {
      drag?.(e);
    },
    release(command: string) {
      for (const go of (waiting[command] ?? []).splice(0)) go();
    },
    live() {
      return Object.values(listeners).reduce((n, l) => n + l.length, 0) + (drag ? 1 : 0);
    },
  };
  (window as unknown as { __fake: typeof fake }).__fake = fake;
  const answer = (command: string) => {
    if (fake.fail[command]) return Promise.reject(new Error(fake.fail[command]));
    if (command === "get_state") return Promise.resolve(state);
    if (command === "list_transfers") return Promise.resolve((state as { transfers: unknown }).transfers);
    return Promise.resolve(null);
  };
  (window as unknown as { __zolva: unknown }).__zolva = {
    invoke(command: string, args: unknown) {
      calls.push([command, args]);
      if (!fake.hold[command]) return answer(command);
      return new Promise<void>((go) => (waiting[command] ??= []).push(go)).then(() => answer(command));
    },
    listen(event: string, f: Fn) {
      (listeners[event] ??= []).push(f);
      return () => {
        listeners[event] = listeners[event].filter((x) => x !== f);
      };
    },
    dialog: {
      open(opts: unknown) {
        calls.push(["dialog", opts]);
        return Promise.resolve(fake.pick);
      },
    },
    window: {
      close: () => calls.push(["close"]),
      setSize: (w: number, hh: number) => calls.push(["setSize", w, hh]),
      startDragging: () => calls.push(["startDragging"]),
    },
    onDragDrop(f: Fn) {
      drag = f;
      return () => {
        drag = null;
      };
    },
  };
}

/** The sample situation as the native side would send it, on Linux. */
export function nativeState(search = "") {
  const opts = { ...readSampleOptions(search), platform: "linux" };
  return buildSampleState(opts, initialLists(opts, Date.now()), Date.now());
}

export async function openNative(
  h: Harness,
  query: string,
  size: { width: number; height: number },
  opts: { search?: string; scheme?: Scheme; before?: Partial<Pick<FakeHost, "hold" | "fail">> } = {},
): Promise<OpenedPage> {
  const init = { state: nativeState(opts.search ?? ""), ...(opts.before ?? {}) };
  return openPage(h, query, { ...size, scheme: opts.scheme, init: { script: installHost as (arg: never) => void, arg: init } });
}

export function fake<T>(page: Page, fn: (f: FakeHost) => T): Promise<T> {
  return page.evaluate(`(${fn.toString()})(window.__fake)`) as Promise<T>;
}

export const calls = (page: Page) => fake(page, (f) => f.calls);
export const commands = async (page: Page) => (await calls(page)).map((c) => c[0]);
