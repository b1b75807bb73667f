import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { pollSignIn, type SignInEnd } from "../src/popover/signin";
import type { DeviceAuthStarted } from "../src/frame/types";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const started: DeviceAuthStarted = {
  device_code: "dc-1",
  user_code: "JQZ-7K4M",
  verification_url: "https://zolva.example/device?code=JQZ-7K4M",
  interval_secs: 3,
  expires_in: 20,
};

/** A poll whose answers are given by the test, one per call. */
function scriptedPoll(answers: (boolean | string)[]) {
  const calls: { at: number; code: string }[] = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const poll = vi.fn(async (code: string) => {
    calls.push({ at: Date.now(), code });
    inFlight += 1;
    maxInFlight = Math.max(maxInFlight, inFlight);
    try {
      await new Promise((r) => setTimeout(r, 500)); // the answer takes a while
      const a = answers.length > 0 ? answers.shift()! : false;
      if (typeof a === "string") throw a;
      return a;
    } finally {
      inFlight -= 1;
    }
  });
  return { poll, calls, maxInFlight: () => maxInFlight };
}

describe("sign-in polling", () => {
  it("polls every interval, one poll at a time, until approved", async () => {
    const s = scriptedPoll([false, false, true]);
    const ends: SignInEnd[] = [];
    const t0 = Date.now();
    pollSignIn(started, s.poll, (e) => ends.push(e));
    await vi.advanceTimersByTimeAsync(2999);
    expect(s.poll).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(20000);
    expect(ends).toEqual(["signed_in"]);
    expect(s.calls.map((c) => c.at - t0)).toEqual([3000, 6500, 10000]);
    expect(s.calls.every((c) => c.code === "dc-1")).toBe(true);
    expect(s.maxInFlight()).toBe(1);
  });

  it.each<[string, (boolean | string)[], SignInEnd]>([
    ["denied", ["device auth denied"], "denied"],
    ["denied wins over expired", ["device auth denied: expired"], "denied"],
    ["expired", ["device auth expired"], "expired"],
    ["denied after pending polls", [false, "400 /api/auth/device/poll: access denied"], "denied"],
  ])("ends on %s", async (_name, answers, end) => {
    const s = scriptedPoll([...answers]);
    const ends: SignInEnd[] = [];
    pollSignIn(started, s.poll, (e) => ends.push(e));
    await vi.advanceTimersByTimeAsync(60000);
    expect(ends).toEqual([end]);
    expect(s.poll).toHaveBeenCalledTimes(answers.length);
  });

  it("keeps polling through network errors until the lifetime is over, then never polls again", async () => {
    const s = scriptedPoll(Array(100).fill("calling /api/auth/device/poll"));
    const ends: SignInEnd[] = [];
    pollSignIn(started, s.poll, (e) => ends.push(e));
    await vi.advanceTimersByTimeAsync(20000);
    expect(ends).toEqual([]);
    await vi.advanceTimersByTimeAsync(4000);
    expect(ends).toEqual(["expired"]);
    const polled = s.poll.mock.calls.length;
    await vi.advanceTimersByTimeAsync(60000);
    expect(s.poll.mock.calls.length).toBe(polled);
  });

  it("false answers past the lifetime end with expired", async () => {
    const s = scriptedPoll([]);
    const ends: SignInEnd[] = [];
    pollSignIn({ ...started, expires_in: 5 }, s.poll, (e) => ends.push(e));
    await vi.advanceTimersByTimeAsync(60000);
    expect(ends).toEqual(["expired"]);
    expect(s.poll).toHaveBeenCalledTimes(2);
  });

  it("cancelling stops the pending poll and ignores an answer in flight", async () => {
    const s = scriptedPoll([true]);
    const ends: SignInEnd[] = [];
    const cancel = pollSignIn(started, s.poll, (e) => ends.push(e));
    await vi.advanceTimersByTimeAsync(3100); // a poll is in flight
    cancel();
    await vi.advanceTimersByTimeAsync(60000);
    expect(ends).toEqual([]);
    expect(s.poll).toHaveBeenCalledTimes(1);

    const idle = scriptedPoll([]);
    pollSignIn(started, idle.poll, () => {})();
    await vi.advanceTimersByTimeAsync(60000);
    expect(idle.poll).not.toHaveBeenCalled();
  });
});
