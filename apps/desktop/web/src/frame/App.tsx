import { useEffect, useLayoutEffect, useMemo, useState } from "preact/hooks";
import type { Bridge } from "./bridge";
import { FrameContext, type FrameValue } from "./context";
import { FrameController } from "./controller";
import { isMenuOpen } from "./ContextMenu";
import { Glyph } from "./glyphs";
import { IconButton, ShuttleBar } from "./components";
import { windowKeyAction } from "./keys";
import type { PageParams } from "./params";
import type { Toast } from "./types";
import { Popover, PopoverPanel } from "../popover/Popover";
import { DropWindow } from "../drop/DropWindow";
import { SettingsView } from "../settings/SettingsView";

export function App(props: { bridge: Bridge; native: boolean; params: PageParams }) {
  const { bridge, native, params } = props;
  const ctl = useMemo(() => new FrameController(bridge), [bridge]);
  const [, setTick] = useState(0);
  const rerender = () => setTick((n) => n + 1);

  useEffect(() => {
    const off = ctl.subscribe(rerender);
    ctl.start();
    return () => {
      off();
      ctl.stop();
    };
  }, [ctl]);

  const platform = ctl.state?.platform ?? "";
  useEffect(() => {
    document.body.dataset.platform = platform;
  }, [platform]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const action = windowKeyAction(params.kind, e, isMenuOpen());
      if (action === null) return;
      if (action === "hide") {
        bridge.hidePopover().catch(() => {});
        return;
      }
      e.preventDefault();
      if (action === "close") bridge.closeWindow().catch(() => {});
      else bridge.openSettingsWindow().catch(() => {});
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [bridge, params.kind]);

  const state = ctl.state;
  if (state === null) {
    return (
      <>
        {params.kind === "popover" ? (
          // The popover's window is see-through: the text needs its panel under it.
          <PopoverPanel>
            <Starting />
          </PopoverPanel>
        ) : (
          <Starting />
        )}
        <Toasts toasts={ctl.toasts.toasts} onDismiss={ctl.toasts.dismiss} />
      </>
    );
  }

  const value: FrameValue = {
    bridge,
    state,
    notify: ctl.toasts.notify,
    knock: ctl.knock,
    dismissKnock: () => ctl.knocks.clear(),
    kind: params.kind,
    target: params.target,
    native,
  };

  return (
    <FrameContext.Provider value={value}>
      <div class={`win win-${params.kind}`} data-platform={state.platform} onContextMenu={(e) => e.preventDefault()}>
        {params.kind === "settings" ? <SettingsTitleBar bridge={bridge} platform={state.platform} /> : null}
        {params.kind === "popover" ? <Popover /> : params.kind === "drop" ? <DropWindow /> : <SettingsView />}
        <Toasts toasts={ctl.toasts.toasts} onDismiss={ctl.toasts.dismiss} />
      </div>
    </FrameContext.Provider>
  );
}

function Starting() {
  return (
    <div class="starting">
      <ShuttleBar />
      <span>Starting Zolva…</span>
    </div>
  );
}

function SettingsTitleBar(props: { bridge: Bridge; platform: string }) {
  const drag = (e: MouseEvent) => {
    if (e.button !== 0) return;
    if (e.target instanceof Element && e.target.closest("button")) return;
    props.bridge.startDragging().catch(() => {});
  };
  return (
    <header class="titlebar" onMouseDown={drag}>
      <div class="titlebar-brand">
        <span class="brand-mark">
          <Glyph name="zolva" size={16} />
        </span>
        <span class="titlebar-title">Settings</span>
      </div>
      {props.platform !== "macos" ? (
        <IconButton label="Close" glyph="close" onClick={() => props.bridge.closeWindow().catch(() => {})} />
      ) : null}
    </header>
  );
}

/**
 * Where the toast stack must stop short of the window's bottom: above the
 * highest element marked as a floor (the main actions of the window), so that
 * a toast never covers them.
 */
function floorOffset(): number | null {
  let top = Infinity;
  for (const el of document.querySelectorAll<HTMLElement>("[data-toast-floor]")) {
    const box = el.getBoundingClientRect();
    if (box.height > 0) top = Math.min(top, box.top);
  }
  return Number.isFinite(top) ? Math.max(0, window.innerHeight - top) : null;
}

const TOAST_GAP = 8;

function Toasts(props: { toasts: Toast[]; onDismiss: (id: number) => void }) {
  const [bottom, setBottom] = useState<number | null>(null);
  const shown = props.toasts.length > 0;
  useLayoutEffect(() => {
    if (!shown) return;
    const place = () => {
      const floor = floorOffset();
      setBottom(floor === null ? null : floor + TOAST_GAP);
    };
    place();
    // The floor moves when cards come and go or the window is resized.
    const watch = new ResizeObserver(place);
    watch.observe(document.body);
    for (const el of document.querySelectorAll("[data-toast-floor]")) watch.observe(el);
    window.addEventListener("resize", place);
    return () => {
      watch.disconnect();
      window.removeEventListener("resize", place);
    };
  }, [shown, props.toasts]);
  return (
    <div class="toasts" aria-live="polite" style={bottom !== null ? { bottom: `${bottom}px` } : undefined}>
      {props.toasts.map((t) => (
        <div
          key={t.id}
          class={`toast${t.kind ? ` toast-${t.kind}` : ""}`}
          role={t.kind === "error" ? "alert" : "status"}
          onClick={() => props.onDismiss(t.id)}
        >
          <Glyph name={t.kind === "error" ? "alert" : t.kind === "success" ? "check" : "zolva"} size={16} />
          <span class="toast-text">{t.text}</span>
        </div>
      ))}
    </div>
  );
}
