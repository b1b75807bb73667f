import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { KnockHolder } from "../src/frame/knock";
import { ToastQueue } from "../src/frame/toasts";
import type { Knock } from "../src/frame/types";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const texts = (q: ToastQueue) => q.toasts.map((t) => t.text);

describe("toasts", () => {
  it("keeps the three newest, oldest going first", () => {
    const q = new ToastQueue();
    for (const t of ["one", "two", "three", "four", "five"]) q.notify(t);
    expect(texts(q)).toEqual(["three", "four", "five"]);
  });

  it("gives ids that are never reused", () => {
    const q = new ToastQueue();
    const a = q.notify("a");
    q.dismiss(a);
    const b = q.notify("b");
    expect(b).toBeGreaterThan(a);
    expect(q.toasts.map((t) => t.id)).toEqual([b]);
  });

  it.each<[string | undefined, number]>([
    ["error", 7000],
    ["success", 3500],
    ["info", 3500],
    [undefined, 3500],
  ])("a %s toast lives %i ms", (kind, life) => {
    const q = new ToastQueue();
    q.notify("x", kind as never);
    vi.advanceTimersByTime(life - 1);
    expect(texts(q)).toEqual(["x"]);
    vi.advanceTimersByTime(1);
    expect(texts(q)).toEqual([]);
  });

  it("an error outlives an info toast shown at the same time", () => {
    const q = new ToastQueue();
    q.notify("info");
    q.notify("bad", "error");
    vi.advanceTimersByTime(3500);
    expect(texts(q)).toEqual(["bad"]);
    vi.advanceTimersByTime(3500);
    expect(texts(q)).toEqual([]);
  });

  it("a dropped toast's timer does not remove a later toast", () => {
    const q = new ToastQueue();
    q.notify("old");
    vi.advanceTimersByTime(3000);
    q.notify("b");
    q.notify("c");
    q.notify("d"); // pushes "old" out
    vi.advanceTimersByTime(600); // when "old" would have expired
    expect(texts(q)).toEqual(["b", "c", "d"]);
  });

  it("a click removes one at once and tells the listeners", () => {
    const q = new ToastQueue();
    const seen: string[][] = [];
    q.subscribe((l) => seen.push(l.map((t) => t.text)));
    q.notify("a");
    const b = q.notify("b");
    q.dismiss(b);
    expect(seen.at(-1)).toEqual(["a"]);
  });
});

describe("knock", () => {
  const k1: Knock = { from: "Priya", root_name: "a.pdf", total_bytes: 1 };
  const k2: Knock = { from: "Priya", root_name: "a.pdf", total_bytes: 1 };

  it("clears itself 20 s after it arrived", () => {
    const h = new KnockHolder(() => {});
    h.set(k1);
    vi.advanceTimersByTime(19999);
    expect(h.knock).toBe(k1);
    vi.advanceTimersByTime(1);
    expect(h.knock).toBeNull();
  });

  it("a second knock restarts the time and the first timer leaves it alone", () => {
    const changes: (Knock | null)[] = [];
    const h = new KnockHolder((k) => changes.push(k));
    h.set(k1);
    vi.advanceTimersByTime(15000);
    h.set(k2); // equal content, a new payload
    vi.advanceTimersByTime(5000);
    expect(h.knock).toBe(k2);
    vi.advanceTimersByTime(14999);
    expect(h.knock).toBe(k2);
    vi.advanceTimersByTime(1);
    expect(h.knock).toBeNull();
    expect(changes).toEqual([k1, k2, null]);
  });

  it("dismissing clears at once", () => {
    const h = new KnockHolder(() => {});
    h.set(k1);
    h.clear();
    expect(h.knock).toBeNull();
  });
});
