import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../frame/bridge";
import { Avatar, GlyphAvatar, IconButton, LinkButton } from "../frame/components";
import { ContextMenu, type MenuEntry } from "../frame/ContextMenu";
import { useFrame } from "../frame/context";
import { deviceGlyph, folderName, percentDone, sizeText, speedText, stripStatus } from "../frame/format";
import { Glyph } from "../frame/glyphs";
import type { UiContact, UiDevice, UiTransfer } from "../frame/types";
import {
  contactLine,
  contactTarget,
  deviceLine,
  deviceTarget,
  emptyListText,
  enterAction,
  filterOf,
  invitationOffered,
  popoverLists,
  stripSpeedText,
  transferTarget,
  unfinishedTransfers,
  type DropTarget,
} from "./derive";
import { SignIn } from "./SignIn";

interface OpenMenu {
  x: number;
  y: number;
  entries: MenuEntry[];
  rowKey: string;
  row: HTMLElement | null;
}

/** Shift+F10 and the menu key open a focused row's menu, as a right click would. */
function isMenuKey(e: KeyboardEvent): boolean {
  return e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey);
}

/** The popover's panel with its arrow; every popover view is drawn inside it. */
export function PopoverPanel(props: { children: ComponentChildren }) {
  return (
    <div class="popover" role="dialog" aria-label="Zolva">
      <span class="popover-arrow" aria-hidden="true" />
      <div class="panel">{props.children}</div>
    </div>
  );
}

export function Popover() {
  const { state } = useFrame();
  const connected = state.logged_in && state.directory_online;
  const status = connected
    ? { text: "Connected", cls: "dot-ok" }
    : state.logged_in
      ? { text: "Reconnecting…", cls: "dot-warn" }
      : { text: "Signed out", cls: "dot-off" };
  const { bridge } = useFrame();
  return (
    <PopoverPanel>
      <header class="pop-header">
        <IconButton label="Settings" glyph="gear" onClick={() => bridge.openSettingsWindow().catch(() => {})} />
        <h1 class="pop-title">Zolva</h1>
        <span class={`status-dot ${status.cls}`} title={status.text} aria-label={status.text} role="img" />
      </header>
      {state.logged_in ? <PeopleList /> : <SignIn />}
    </PopoverPanel>
  );
}

function PeopleList() {
  const { bridge, state, notify, knock, dismissKnock } = useFrame();
  const [query, setQuery] = useState("");
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [sentTo, setSentTo] = useState<string | null>(null);
  const search = useRef<HTMLInputElement>(null);

  useEffect(() => {
    search.current?.focus();
    let off: (() => void) | undefined;
    let gone = false;
    bridge
      .onPopoverShown(() => {
        setQuery("");
        setMenu(null);
        search.current?.focus();
      })
      .then((f) => (gone ? f() : (off = f)), () => {});
    return () => {
      gone = true;
      off?.();
    };
  }, [bridge]);

  const filter = filterOf(query);
  const lists = popoverLists(state, filter);
  const offered = invitationOffered(state, filter);
  const unfinished = unfinishedTransfers(state.transfers);

  // The keys of the actions in progress, known at once: a second start of the
  // same action (by Enter, a click or a menu) while it runs is ignored.
  const running = useRef(new Set<string>());
  const run = async (key: string, action: () => Promise<unknown>, success?: string) => {
    if (running.current.has(key)) return;
    running.current.add(key);
    setBusy(key);
    try {
      await action();
      if (success) notify(success, "success");
    } catch (e) {
      notify(stripStatus(errorText(e)), "error");
    } finally {
      running.current.delete(key);
      setBusy((b) => (b === key ? null : b));
    }
  };

  const open = (t: DropTarget) => bridge.openTarget(t.key, t.title).catch(() => {});

  const invite = () => {
    const email = filter;
    void run(
      "invite",
      async () => {
        await bridge.contactRequest(email, null);
        setSentTo(email);
        setQuery("");
      },
      `Request sent to ${email}`,
    );
  };

  const onSearchKey = (e: KeyboardEvent) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    const act = enterAction(state, filter);
    if (act === null) return;
    if (act.kind === "invite") invite();
    else void open(act.target);
  };

  const openMenu = (e: MouseEvent, rowKey: string, entries: MenuEntry[]) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ x: e.clientX, y: e.clientY, entries, rowKey, row: e.currentTarget as HTMLElement });
  };
  // From the keyboard the menu opens at the row's own left edge, just below its middle.
  const menuKey = (e: KeyboardEvent, rowKey: string, entries: () => MenuEntry[]) => {
    if (!isMenuKey(e)) return;
    e.preventDefault();
    e.stopPropagation();
    const row = e.currentTarget as HTMLElement;
    const box = row.getBoundingClientRect();
    setMenu({ x: box.left + 12, y: box.top + box.height / 2, entries: entries(), rowKey, row });
  };

  const deviceMenu = (d: UiDevice): MenuEntry[] => [
    { label: "Send files…", glyph: "files", action: () => void open(deviceTarget(d)) },
    { separator: true },
    {
      label: "Remove from my account…",
      glyph: "trash",
      danger: true,
      action: () => void run(d.id, () => bridge.removeDevice(d.id), `${d.name} removed`),
    },
  ];

  const contactMenu = (c: UiContact): MenuEntry[] => {
    const { id, name } = c.user;
    const entries: MenuEntry[] = [
      { label: "Send files…", glyph: "files", action: () => void open(contactTarget(c)) },
      {
        label: "Save their files to…",
        glyph: "inbox",
        action: async () => {
          try {
            const picked = await bridge.pickFiles({ multiple: false, directory: true, title: `Where should ${name}'s files go?` });
            if (picked.length === 0) return;
            await bridge.setContactFolder(id, picked[0]);
            notify(`${name}'s files now go to ${folderName(picked[0])}`, "success");
          } catch {
            // The folder stays as it was; nothing to tell.
          }
        },
      },
    ];
    if (c.folder) {
      entries.push({
        label: "Use the default folder",
        glyph: "refresh",
        action: () => void bridge.setContactFolder(id, null).catch(() => {}),
      });
    }
    entries.push(
      c.auto_accept
        ? {
            label: "Ask before receiving",
            glyph: "inbox",
            action: () => void run(id, () => bridge.setAutoAccept(id, false), `You'll be asked before ${name}'s files start`),
          }
        : {
            label: "Accept files automatically",
            glyph: "check",
            action: () => void run(id, () => bridge.setAutoAccept(id, true), `${name}'s files will start without asking`),
          },
      { separator: true },
      {
        label: "Remove…",
        glyph: "trash",
        action: () => void run(id, () => bridge.contactAction(id, "remove"), `${name} removed`),
      },
      {
        label: "Block…",
        glyph: "block",
        danger: true,
        action: () => void run(id, () => bridge.contactAction(id, "block"), `${name} blocked`),
      },
    );
    return entries;
  };

  const outgoingMenu = (c: UiContact): MenuEntry[] => [
    {
      label: "Cancel invitation",
      glyph: "close",
      action: () => void run(c.user.id, () => bridge.contactAction(c.user.id, "remove")),
    },
  ];

  const rowCls = (base: string, key: string, dim: boolean) =>
    [base, dim ? "is-dim" : "", menu?.rowKey === key ? "is-menu" : ""].filter(Boolean).join(" ");

  // A row that opens its drop window on a click and its menu on a right click
  // or from the keyboard. Called as a function, not used as a component, so
  // that the row elements (and their focus) survive each render.
  const menuRow = (props: { rowKey: string; dim: boolean; target: DropTarget; entries: () => MenuEntry[]; children: ComponentChildren }) => (
    <div key={props.rowKey} role="listitem">
      <button
        type="button"
        class={rowCls("row", props.rowKey, props.dim)}
        onClick={() => void open(props.target)}
        onContextMenu={(e) => openMenu(e, props.rowKey, props.entries())}
        onKeyDown={(e) => menuKey(e, props.rowKey, props.entries)}
      >
        {props.children}
      </button>
    </div>
  );

  const showSentNote = sentTo !== null && query === "";
  const nothing =
    !offered &&
    !showSentNote &&
    lists.devices.length === 0 &&
    state.approvals.length === 0 &&
    lists.requestsIn.length === 0 &&
    lists.contacts.length === 0 &&
    lists.requestsOut.length === 0;

  return (
    <>
      <div class="search">
        <Glyph name="search" size={15} />
        <input
          ref={search}
          type="text"
          value={query}
          placeholder="Name or Email"
          aria-label="Search people or enter an email"
          spellcheck={false}
          autocomplete="off"
          onInput={(e) => {
            setQuery((e.currentTarget as HTMLInputElement).value);
            setSentTo(null);
          }}
          onKeyDown={onSearchKey}
        />
        {query !== "" ? (
          <IconButton
            small
            label="Clear"
            glyph="close"
            onClick={() => {
              setQuery("");
              search.current?.focus();
            }}
          />
        ) : null}
      </div>

      {knock ? (
        <div class="banner banner-knock">
          <Glyph name="down" size={16} />
          <span class="banner-text">
            <b>{knock.from}</b>
            {" is sending you "}
            {knock.root_name || "files"}
            {" ("}
            {sizeText(knock.total_bytes)}
            {")"}
          </span>
          <IconButton small label="Dismiss" glyph="close" onClick={dismissKnock} />
        </div>
      ) : null}

      {state.update_ready ? (
        <div class="banner banner-update">
          <Glyph name="refresh" size={16} />
          <span class="banner-text">
            <b>Zolva {state.update_ready}</b>
            {" is ready to install"}
          </span>
          <LinkButton onClick={() => void bridge.restartToUpdate().catch(() => {})}>Restart</LinkButton>
        </div>
      ) : null}

      <div class="list">
        {showSentNote ? (
          <p class="list-note">Request sent to {sentTo}. They'll appear here once they accept.</p>
        ) : null}

        <div role="list" aria-label="People and devices">
          {offered ? (
            <div role="listitem">
              <button
                type="button"
                class={rowCls("row row-invite", "invite", busy === "invite")}
                aria-disabled={busy === "invite" ? "true" : undefined}
                onClick={invite}
              >
                <GlyphAvatar glyph="plus" />
                <span class="row-text">
                  <span class="row-name" title={`Invite ${filter}`}>
                    Invite {filter}
                  </span>
                  <span class="row-sub">Sends a request — they accept once</span>
                </span>
                <Glyph name="send" size={16} class="row-end" />
              </button>
            </div>
          ) : null}

          {lists.devices.map((d) => {
            const key = `device:${d.id}`;
            return (
              menuRow({ rowKey: key, dim: !d.online, target: deviceTarget(d), entries: () => deviceMenu(d), children: (
                <>
                  <GlyphAvatar glyph={deviceGlyph(d.name, d.platform)} />
                  <span class="row-text">
                    <span class="row-name" title={d.name}>
                      {d.name}
                    </span>
                    <span class="row-sub">{deviceLine(d)}</span>
                  </span>
                  <Glyph name={deviceGlyph(d.name, d.platform)} size={16} class="row-end" />
                </>
              ) })
            );
          })}

          {state.approvals.map((a) => (
            <div key={`approval:${a.id}`} class="row row-static" role="listitem">
              <Avatar name={a.peer_name} />
              <span class="row-text">
                <span class="row-name" title={a.peer_name}>
                  {a.peer_name}
                </span>
                {/* The size stays in view however long the name of what is sent. */}
                <span class="row-sub row-sub-split" title={a.root_name}>
                  <span class="row-sub-fill">wants to send {a.root_name}</span>
                  <span class="row-sub-keep">{` · ${sizeText(a.total_bytes)}`}</span>
                </span>
              </span>
              <span class="row-actions">
                <IconButton
                  small
                  class="iconbtn-ok"
                  label={`Accept ${a.root_name}`}
                  glyph="check"
                  onClick={() => void bridge.approveTransfer(a.id, true).catch(() => {})}
                />
                <IconButton
                  small
                  label={`Decline ${a.root_name}`}
                  glyph="close"
                  onClick={() => void bridge.approveTransfer(a.id, false).catch(() => {})}
                />
              </span>
            </div>
          ))}

          {lists.requestsIn.map((c) => {
            const sub = c.note ? `“${c.note}”` : c.user.email;
            return (
              <div key={`in:${c.user.id}`} class="row row-static" role="listitem">
                <Avatar name={c.user.name} />
                <span class="row-text">
                  <span class="row-name" title={c.user.name}>
                    {c.user.name}
                  </span>
                  <span class="row-sub" title={c.note ?? c.user.email}>
                    {sub}
                  </span>
                </span>
                <span class="row-actions">
                  <IconButton
                    small
                    class="iconbtn-ok"
                    label={`Accept ${c.user.name}`}
                    glyph="check"
                    onClick={() =>
                      void run(`a:${c.user.id}`, () => bridge.contactAction(c.user.id, "accept"), `${c.user.name} added`)
                    }
                  />
                  <IconButton
                    small
                    label={`Decline ${c.user.name}`}
                    glyph="close"
                    onClick={() => void run(`d:${c.user.id}`, () => bridge.contactAction(c.user.id, "decline"))}
                  />
                </span>
              </div>
            );
          })}

          {lists.contacts.map((c) => {
            const key = `contact:${c.user.id}`;
            return (
              menuRow({ rowKey: key, dim: !c.online, target: contactTarget(c), entries: () => contactMenu(c), children: (
                <>
                  <Avatar name={c.user.name} />
                  <span class="row-text">
                    <span class="row-name" title={c.user.name}>
                      {c.user.name}
                    </span>
                    <span class="row-sub">{contactLine(c)}</span>
                  </span>
                  <span
                    class={c.online ? "presence presence-on row-end" : "presence row-end"}
                    title={c.online ? "Zolva is running on their device" : "Zolva isn't running on any of their devices"}
                  />
                </>
              ) })
            );
          })}

          {lists.requestsOut.map((c) => {
            const key = `out:${c.user.id}`;
            // Nothing happens on a click; the row takes the focus so that its
            // menu can be opened from the keyboard as well.
            return (
              <div
                key={key}
                class={rowCls("row row-static row-focusable", key, true)}
                role="listitem"
                tabIndex={0}
                onContextMenu={(e) => openMenu(e, key, outgoingMenu(c))}
                onKeyDown={(e) => menuKey(e, key, () => outgoingMenu(c))}
              >
                <Avatar name={c.user.name} />
                <span class="row-text">
                  <span class="row-name" title={c.user.name}>
                    {c.user.name}
                  </span>
                  <span class="row-sub">Invited · waiting for them</span>
                </span>
              </div>
            );
          })}
        </div>

        {nothing ? (
          <div class="list-empty">
            {emptyListText(filter, query).map((line) => (
              <p key={line}>{line}</p>
            ))}
          </div>
        ) : null}
      </div>

      {unfinished.length > 0 ? <TransferStrip transfers={unfinished} onOpen={open} /> : null}

      {state.logged_in && !state.directory_online ? (
        <footer class="pop-footer" data-toast-floor="">
          <span class="footer-dot" />
          Reconnecting to Zolva…
        </footer>
      ) : state.relay_blocked ? (
        <footer class="pop-footer" data-toast-floor="">
          <span class="footer-dot" />
          Relay quota reached — direct transfers only
        </footer>
      ) : null}

      {menu ? (
        <ContextMenu x={menu.x} y={menu.y} entries={menu.entries} returnFocus={menu.row} onClose={() => setMenu(null)} />
      ) : null}
    </>
  );
}

function TransferStrip(props: { transfers: UiTransfer[]; onOpen: (t: DropTarget) => void }) {
  const { state } = useFrame();
  const shown = props.transfers.slice(0, 2);
  const more = props.transfers.length - shown.length;
  return (
    <div class="strip" data-toast-floor="">
      {shown.map((t) => (
        <button key={t.id} type="button" class="strip-item" title="Open" onClick={() => props.onOpen(transferTarget(state, t))}>
          <Glyph name={t.direction === "send" ? "up" : "down"} size={14} />
          <span class="strip-main">
            <span class="strip-name" title={t.root_name}>
              {t.root_name}
            </span>
            <span class="strip-bar">
              <span class="strip-fill" style={{ width: `${percentDone(t.bytes_done, t.total_bytes)}%` }} />
            </span>
          </span>
          <span class="strip-speed">{stripSpeedText(t, speedText)}</span>
        </button>
      ))}
      {more > 0 ? <p class="strip-more">+{more} more in progress</p> : null}
    </div>
  );
}
