import { useEffect, useRef, useState } from "preact/hooks";
import { Button, LinkButton, ShuttleBar } from "../frame/components";
import { useFrame } from "../frame/context";
import { withoutScheme } from "../frame/format";
import { Glyph } from "../frame/glyphs";
import type { DeviceAuthStarted } from "../frame/types";
import { SIGN_IN_TEXTS, pollSignIn } from "./signin";

export const COPIED_MS = 1500;

export function SignIn() {
  const { bridge, state, notify } = useFrame();
  const [started, setStarted] = useState<DeviceAuthStarted | null>(null);
  const [starting, setStarting] = useState(false);
  const [copied, setCopied] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const apiBase = useRef(state.api_base);
  apiBase.current = state.api_base;

  const start = async () => {
    setStarting(true);
    try {
      const s = await bridge.loginStart();
      setStarted(s);
      await bridge.openUrl(s.verification_url);
    } catch {
      notify(`Can't reach ${withoutScheme(apiBase.current)} — check your connection and try again.`, "error");
    } finally {
      setStarting(false);
    }
  };

  useEffect(() => {
    if (window.__mockLoginCode === true) void start();
  }, []);

  useEffect(() => {
    if (!started) return;
    return pollSignIn(started, (code) => bridge.loginPoll(code), (end) => {
      setStarted(null);
      notify(SIGN_IN_TEXTS[end].text, SIGN_IN_TEXTS[end].kind);
    });
  }, [started]);

  // The control that had the focus goes away when the view swaps between the
  // button and the code; the new view's first control takes the focus, unless
  // the user has already moved it somewhere else.
  const shown = started === null ? "start" : "code";
  const firstShown = useRef<string | null>(shown);
  useEffect(() => {
    if (firstShown.current !== null && firstShown.current === shown) return;
    firstShown.current = null;
    const active = document.activeElement;
    const lost = active === null || active === document.body || (root.current?.contains(active) ?? false);
    if (!lost) return;
    root.current?.querySelector<HTMLElement>("button:not(:disabled)")?.focus();
  }, [shown]);

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);

  const copy = () => {
    if (!started) return;
    const text = started.user_code;
    try {
      navigator.clipboard.writeText(text).then(
        () => setCopied(true),
        () => {},
      );
    } catch {
      // No clipboard here: nothing to tell the user.
    }
  };

  return (
    <div class="signin" ref={root}>
      <span class="signin-mark">
        <Glyph name="zolva" size={28} />
      </span>
      <p class="signin-lead">Sign in to see your devices and people.</p>
      {started === null ? (
        <Button variant="primary" size="large" full disabled={!state.node_ready} loading={starting} onClick={start}>
          {state.node_ready ? "Sign in" : "Starting…"}
        </Button>
      ) : (
        <div class="signin-code">
          <p class="signin-help">Approve this device in your browser. Make sure it shows this code:</p>
          <div class="code-row">
            <output class="code-box selectable" aria-label="Device code">
              {started.user_code}
            </output>
            <Button size="small" glyph={copied ? "check" : "copy"} onClick={copy}>
              {copied ? "Copied" : "Copy code"}
            </Button>
          </div>
          <div class="waiting-line">
            <ShuttleBar />
            <span>Waiting for approval…</span>
          </div>
          <div class="signin-links">
            <LinkButton onClick={() => bridge.openUrl(started.verification_url).catch(() => {})}>
              Open the browser again
            </LinkButton>
            <LinkButton muted onClick={() => setStarted(null)}>
              Cancel
            </LinkButton>
          </div>
        </div>
      )}
    </div>
  );
}
