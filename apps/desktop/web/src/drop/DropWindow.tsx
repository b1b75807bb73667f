import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../frame/bridge";
import { Avatar, Button, GlyphAvatar, LinkButton } from "../frame/components";
import { useFrame } from "../frame/context";
import { deviceGlyph, folderName } from "../frame/format";
import { Glyph } from "../frame/glyphs";
import {
  DROP_WIDTH,
  approvalsShown,
  chosenDevice,
  isPhotoOrVideo,
  resolveTarget,
  statusLine,
  transfersShown,
  windowHeight,
} from "./derive";
import { ApprovalCard, TransferCard } from "./cards";
import { useOpenLayer } from "../frame/ContextMenu";
import type { UiDevice } from "../frame/types";

export function DropWindow() {
  const { bridge, state, notify, target: key } = useFrame();
  const target = resolveTarget(state, key);
  const [dragging, setDragging] = useState(false);
  const [chosenId, setChosenId] = useState<string | null>(null);
  const [listOpen, setListOpen] = useState(false);
  const pickerRef = useRef<HTMLButtonElement>(null);

  const chosen = chosenDevice(target, chosenId);
  const transfers = transfersShown(target, state.transfers);
  const approvals = approvalsShown(target, state.approvals);
  const n = transfers.length;
  const a = approvals.length;

  useEffect(() => {
    bridge.setWindowSize(DROP_WIDTH, windowHeight(n, a)).catch(() => {});
  }, [n, a]);

  const title = target ? target.name : "Zolva";
  useEffect(() => {
    document.title = title;
  }, [title]);

  const send = async (paths: string[]) => {
    if (paths.length === 0) return;
    if (!chosen) {
      notify(
        `${target?.name ?? "This contact"} hasn't opened Zolva on any device yet — ask them to install it and sign in.`,
        "error",
      );
      return;
    }
    try {
      await bridge.sendFiles(paths, chosen.id);
    } catch (e) {
      notify(`Could not start: ${errorText(e)}`, "error");
    }
  };
  const sendRef = useRef(send);
  sendRef.current = send;

  useEffect(() => {
    let off: (() => void) | undefined;
    let gone = false;
    bridge
      .onDragDrop((e) => {
        if (e.type === "enter" || e.type === "over") setDragging(true);
        else if (e.type === "leave") setDragging(false);
        else if (e.type === "drop") {
          setDragging(false);
          void sendRef.current(e.paths);
        }
      })
      .then((f) => (gone ? f() : (off = f)), () => {});
    return () => {
      gone = true;
      off?.();
    };
  }, [bridge]);

  if (!target) {
    return (
      <div class="drop drop-gone">
        <p class="drop-gone-text">This person is no longer in your list.</p>
        <Button onClick={() => void bridge.closeWindow().catch(() => {})}>Close</Button>
      </div>
    );
  }

  const name = target.name;
  const pick = async (opts: { multiple: boolean; directory: boolean; title: string }) => {
    try {
      return await bridge.pickFiles(opts);
    } catch {
      return [];
    }
  };
  const sendPhotos = async () => {
    const picked = await pick({ multiple: true, directory: false, title: `Choose photos or videos to send to ${name}` });
    const kept = picked.filter(isPhotoOrVideo);
    if (picked.length > 0 && kept.length === 0) {
      notify("None of those are photos or videos — use Send Files… for other types.");
      return;
    }
    await send(kept);
  };
  const sendFiles = async () => {
    await send(await pick({ multiple: true, directory: false, title: `Choose files to send to ${name}` }));
  };
  const sendFolder = async () => {
    await send(await pick({ multiple: false, directory: true, title: `Choose a folder to send to ${name}` }));
  };

  const line = statusLine(target);
  const savesTo = target.kind === "contact" && target.folder ? ` · saves to ${folderName(target.folder)}` : "";
  const cards = transfers.slice(0, 2);
  const more = transfers.length - cards.length;

  const dragWindow = (e: MouseEvent) => {
    if (e.button !== 0 || e.target !== e.currentTarget) return;
    bridge.startDragging().catch(() => {});
  };

  return (
    <div class={dragging ? "drop is-dragging" : "drop"} onMouseDown={dragWindow}>
      <div class={dragging ? "ring is-hot" : "ring"}>
        {target.kind === "device" ? (
          <GlyphAvatar size="big" glyph={deviceGlyph(target.devices[0].name, target.devices[0].platform)} />
        ) : (
          <Avatar size="big" name={name} />
        )}
      </div>
      <h1 class="drop-name" title={name}>
        {name}
      </h1>

      {target.kind === "contact" && target.devices.length > 1 ? (
        <div class="drop-status">
          <button
            ref={pickerRef}
            type="button"
            class="picker"
            aria-haspopup="listbox"
            aria-expanded={listOpen ? "true" : "false"}
            onClick={() => setListOpen(!listOpen)}
          >
            <span>{line}</span>
            {" · "}
            <b title={chosen?.name}>{chosen?.name}</b>
            <Glyph name="down" size={13} />
          </button>
          {savesTo ? <span>{savesTo}</span> : null}
          {listOpen ? (
            <DeviceList
              devices={target.devices}
              chosenId={chosen?.id ?? null}
              picker={pickerRef}
              onChoose={(id) => {
                setChosenId(id);
                setListOpen(false);
                pickerRef.current?.focus();
              }}
              onClose={(refocus) => {
                setListOpen(false);
                if (refocus) pickerRef.current?.focus();
              }}
            />
          ) : null}
        </div>
      ) : (
        <p class="drop-status">
          {line}
          {savesTo}
        </p>
      )}

      <p class="drop-hint">{dragging ? "Drop to send" : "Drop files or folders here"}</p>

      {a > 0 || n > 0 ? (
        <div class="cards">
          {approvals.map((ap) => (
            <ApprovalCard key={ap.id} approval={ap} />
          ))}
          {cards.map((t) => (
            <TransferCard key={t.id} transfer={t} target={target} />
          ))}
          {more > 0 ? <p class="cards-more">+{more} more</p> : null}
        </div>
      ) : null}

      <div class="drop-actions" data-toast-floor="">
        <Button onClick={() => void sendPhotos()}>Send Photos…</Button>
        <Button onClick={() => void sendFiles()}>Send Files…</Button>
      </div>
      <LinkButton onClick={() => void sendFolder()}>or send a folder…</LinkButton>
    </div>
  );
}

/**
 * The picker's list of devices. It is a layer of its own: Escape and a press
 * outside close it (and only it), the arrow keys move between its options.
 */
function DeviceList(props: {
  devices: UiDevice[];
  chosenId: string | null;
  picker: { current: HTMLButtonElement | null };
  onChoose: (id: string) => void;
  onClose: (refocus: boolean) => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;
  useOpenLayer();

  useLayoutEffect(() => {
    const options = Array.from(ref.current?.querySelectorAll<HTMLButtonElement>(".device-option") ?? []);
    (options.find((o) => o.getAttribute("aria-selected") === "true") ?? options[0])?.focus();
  }, []);

  // Listening starts as soon as the list is in the page, so that a key pressed
  // at once already reaches it.
  useLayoutEffect(() => {
    // Captured on the window, so that the window-wide Escape (which closes the
    // drop window) never sees the key that closes the list.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        onClose.current(true);
        return;
      }
      if (e.key !== "ArrowDown" && e.key !== "ArrowUp" && e.key !== "Home" && e.key !== "End") return;
      const options = Array.from(ref.current?.querySelectorAll<HTMLButtonElement>(".device-option") ?? []);
      if (options.length === 0) return;
      e.preventDefault();
      const at = options.indexOf(document.activeElement as HTMLButtonElement);
      let next: number;
      if (e.key === "Home") next = 0;
      else if (e.key === "End") next = options.length - 1;
      else if (at < 0) next = e.key === "ArrowDown" ? 0 : options.length - 1;
      else next = (at + (e.key === "ArrowDown" ? 1 : -1) + options.length) % options.length;
      options[next].focus();
    };
    const onPress = (e: MouseEvent) => {
      const t = e.target instanceof Node ? e.target : null;
      if (t && (ref.current?.contains(t) || props.picker.current?.contains(t))) return;
      onClose.current(false);
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("mousedown", onPress, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("mousedown", onPress, true);
    };
  }, []);

  return (
    <div ref={ref} class="device-list" role="listbox" aria-label="Devices">
      {props.devices.map((d) => (
        <button
          key={d.id}
          type="button"
          role="option"
          class="device-option"
          aria-selected={props.chosenId === d.id ? "true" : "false"}
          onClick={() => props.onChoose(d.id)}
        >
          <span class={d.online ? "presence presence-on" : "presence"} />
          <span class="device-option-name" title={d.name}>
            {d.name}
          </span>
          {!d.online ? <span class="muted"> · offline</span> : null}
        </button>
      ))}
    </div>
  );
}
