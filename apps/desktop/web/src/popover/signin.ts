// Polling a started sign-in: one poll at a time, every `interval_secs`, until
// it is approved, refused, or the code's lifetime is over.

import { errorText } from "../frame/bridge";
import type { DeviceAuthStarted } from "../frame/types";

export type SignInEnd = "signed_in" | "denied" | "expired";

export const SIGN_IN_TEXTS: Record<SignInEnd, { text: string; kind: "success" | "error" }> = {
  signed_in: { text: "Signed in", kind: "success" },
  denied: { text: "Sign-in was denied in the browser.", kind: "error" },
  expired: { text: "The code expired — start again.", kind: "error" },
};

/**
 * Starts polling; `onEnd` is called once when polling ends by itself. The
 * returned function cancels it, after which nothing more is polled or reported.
 */
export function pollSignIn(
  started: DeviceAuthStarted,
  poll: (deviceCode: string) => Promise<boolean>,
  onEnd: (end: SignInEnd) => void,
  now: () => number = Date.now,
): () => void {
  const began = now();
  const lifetimeMs = started.expires_in * 1000;
  const intervalMs = started.interval_secs * 1000;
  let cancelled = false;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const finish = (end: SignInEnd) => {
    if (cancelled) return;
    cancelled = true;
    onEnd(end);
  };

  const schedule = () => {
    timer = setTimeout(run, intervalMs);
  };

  const run = async () => {
    timer = undefined;
    if (cancelled) return;
    let approved = false;
    try {
      approved = (await poll(started.device_code)) === true;
    } catch (e) {
      const text = errorText(e);
      if (text.includes("denied")) return finish("denied");
      if (text.includes("expired")) return finish("expired");
    }
    if (cancelled) return;
    if (approved) return finish("signed_in");
    if (now() - began > lifetimeMs) return finish("expired");
    schedule();
  };

  schedule();
  return () => {
    cancelled = true;
    if (timer !== undefined) clearTimeout(timer);
  };
}
