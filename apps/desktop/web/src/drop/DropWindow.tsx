import { useEffect, useRef, useState } from "preact/hooks";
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

export function DropWindow() {
  const { bridge, state, notify, target: key } = useFrame();
  const target = resolveTarget(state, key);
  const [dragging, setDragging] = useState(false);
  const [chosenId, setChosenId] = useState<string | null>(null);
  const [listOpen, setListOpen] = useState(false);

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
      <h1 class="drop-name">{name}</h1>

      {target.kind === "contact" && target.devices.length > 1 ? (
        <div class="drop-status">
          <button
            type="button"
            class="picker"
            aria-haspopup="listbox"
            aria-expanded={listOpen ? "true" : "false"}
            onClick={() => setListOpen(!listOpen)}
          >
            <span>{line}</span>
            {" · "}
            <b>{chosen?.name}</b>
            <Glyph name="down" size={13} />
          </button>
          {savesTo ? <span>{savesTo}</span> : null}
          {listOpen ? (
            <div class="device-list" role="listbox" aria-label="Devices">
              {target.devices.map((d) => (
                <button
                  key={d.id}
                  type="button"
                  role="option"
                  class="device-option"
                  aria-selected={chosen?.id === d.id ? "true" : "false"}
                  onClick={() => {
                    setChosenId(d.id);
                    setListOpen(false);
                  }}
                >
                  <span class={d.online ? "presence presence-on" : "presence"} />
                  <span class="device-option-name">{d.name}</span>
                  {!d.online ? <span class="muted"> · offline</span> : null}
                </button>
              ))}
            </div>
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

      <div class="drop-actions">
        <Button onClick={() => void sendPhotos()}>Send Photos…</Button>
        <Button onClick={() => void sendFiles()}>Send Files…</Button>
      </div>
      <LinkButton onClick={() => void sendFolder()}>or send a folder…</LinkButton>
    </div>
  );
}
