import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/frame/App";
import type { UiState } from "../src/frame/types";
import { fakeBridge, type FakeBridge } from "./support/fakeBridge";
import { NOW, NOW_S, approval, contact, device, makeState, transfer, user } from "./support/state";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const flush = () => act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });

async function mount(state: UiState, target: string, prepare?: (b: FakeBridge) => void) {
  const b = fakeBridge(state);
  prepare?.(b);
  render(<App bridge={b} native={false} params={{ kind: "drop", target }} />);
  await flush();
  return b;
}

const toasts = () => Array.from(document.querySelectorAll(".toast")).map((t) => [t.className.replace("toast", "").trim(), t.textContent]);

const priya = contact(user("u-priya", "Priya Raman"), {
  devices: [
    device("p-mac", { name: "Priya’s Mac", platform: "macos", last_seen: NOW_S - 60 }),
    device("p-tp", { name: "thinkpad", last_seen: NOW_S - 10 }),
  ],
  folder: "/home/me/Downloads/Priya",
});
const mei = contact(user("u-mei", "Mei Tanaka"), {
  devices: [
    device("m-old", { online: false, last_seen: NOW_S - 9000 }),
    device("m-new", { online: false, last_seen: NOW_S - 7200 }),
  ],
});
const nobody = contact(user("u-new", "New Person"), { devices: [] });
const state = makeState({
  own_devices: [device("self", { is_current: true }), device("desk", { name: "Studio Desktop", platform: "macos" })],
  contacts: [priya, mei, nobody],
  requests_in: [contact(user("u-sam", "Sam"), { status: "pending_in", devices: [device("s1")] })],
});

describe("drop window", () => {
  it.each<[string, string]>([
    ["contact:u-gone", "removed contact"],
    ["contact:u-sam", "pending request"],
    ["", "no target"],
  ])("%j (%s) is no longer in the list", async (target) => {
    const b = await mount(state, target);
    expect(screen.getByText("This person is no longer in your list.")).toBeTruthy();
    expect(document.title).toBe("Zolva");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(b.closeWindow).toHaveBeenCalled();
  });

  it("sends dropped paths to the best device of a contact whose devices are all offline", async () => {
    const b = await mount(state, "contact:u-mei");
    expect(document.title).toBe("Mei Tanaka");
    expect(screen.getByText("Offline · last seen 2 h ago")).toBeTruthy();
    await act(async () => b.emitDragDrop({ type: "enter", x: 1, y: 1 }));
    expect(screen.getByText("Drop to send")).toBeTruthy();
    expect(document.querySelector(".ring")?.classList.contains("is-hot")).toBe(true);
    await act(async () => b.emitDragDrop({ type: "leave" }));
    expect(screen.getByText("Drop files or folders here")).toBeTruthy();
    await act(async () => b.emitDragDrop({ type: "over", x: 1, y: 1 }));
    await act(async () => b.emitDragDrop({ type: "drop", x: 1, y: 1, paths: ["/a/file.txt", "/a/folder"] }));
    expect(b.sendFiles).toHaveBeenCalledWith(["/a/file.txt", "/a/folder"], "m-new");
    expect(screen.getByText("Drop files or folders here")).toBeTruthy();
  });

  it("says who has no device yet, and sends nothing", async () => {
    const b = await mount(state, "contact:u-new", (fb) => fb.pickFiles.mockResolvedValue(["/a.txt"]));
    expect(screen.getByText("Hasn't signed in on a device yet")).toBeTruthy();
    fireEvent.click(screen.getByText("Send Files…"));
    await flush();
    expect(b.sendFiles).not.toHaveBeenCalled();
    expect(toasts()).toEqual([
      ["toast-error", "New Person hasn't opened Zolva on any device yet — ask them to install it and sign in."],
    ]);
  });

  it("shows a failed start", async () => {
    await mount(state, "device:desk", (fb) => {
      fb.pickFiles.mockResolvedValue(["/a.txt"]);
      fb.sendFiles.mockRejectedValue("engine not ready");
    });
    fireEvent.click(screen.getByText("Send Files…"));
    await flush();
    expect(toasts()).toEqual([["toast-error", "Could not start: engine not ready"]]);
  });

  it.each<[string, string[], string[] | null, string | null]>([
    ["only a PDF", ["/d/report.pdf"], null, "None of those are photos or videos — use Send Files… for other types."],
    ["a JPG and a PDF", ["/d/IMG.JPG", "/d/report.pdf"], ["/d/IMG.JPG"], null],
    ["nothing (cancelled)", [], null, null],
  ])("Send Photos… with %s", async (_n, picked, sent, toast) => {
    const b = await mount(state, "device:desk", (fb) => fb.pickFiles.mockResolvedValue(picked));
    fireEvent.click(screen.getByText("Send Photos…"));
    await flush();
    expect(b.pickFiles).toHaveBeenCalledWith({ multiple: true, directory: false, title: "Choose photos or videos to send to Studio Desktop" });
    expect(b.sendFiles.mock.calls).toEqual(sent ? [[sent, "desk"]] : []);
    expect(toasts()).toEqual(toast ? [["", toast]] : []);
  });

  it.each<[string, { multiple: boolean; directory: boolean; title: string }]>([
    ["Send Files…", { multiple: true, directory: false, title: "Choose files to send to Studio Desktop" }],
    ["or send a folder…", { multiple: false, directory: true, title: "Choose a folder to send to Studio Desktop" }],
  ])("%s asks the picker and sends everything", async (button, opts) => {
    const b = await mount(state, "device:desk", (fb) => fb.pickFiles.mockResolvedValue(["/d/x.pdf"]));
    fireEvent.click(screen.getByText(button));
    await flush();
    expect(b.pickFiles).toHaveBeenCalledWith(opts);
    expect(b.sendFiles).toHaveBeenCalledWith(["/d/x.pdf"], "desk");
  });

  it("lets the user pick another of a contact's devices", async () => {
    const b = await mount(state, "contact:u-priya", (fb) => fb.pickFiles.mockResolvedValue(["/x"]));
    const picker = screen.getByRole("button", { expanded: false });
    expect(picker.textContent).toBe("Online on 2 devices · thinkpad");
    expect(document.querySelector(".drop-status")?.textContent).toContain(" · saves to Priya");
    fireEvent.click(picker);
    const options = screen.getAllByRole("option");
    expect(options.map((o) => [o.textContent, o.getAttribute("aria-selected")])).toEqual([
      ["Priya’s Mac", "false"],
      ["thinkpad", "true"],
    ]);
    fireEvent.click(options[0]);
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(screen.getByText("Send Files…"));
    await flush();
    expect(b.sendFiles).toHaveBeenCalledWith(["/x"], "p-mac");
  });

  it("fits its height to the cards as the state changes", async () => {
    const mine = (id: string) => transfer(id, { peer: "p-mac", peer_name: "Priya Raman" });
    const b = await mount(state, "contact:u-priya");
    await act(async () => b.emitState({ ...state, transfers: [mine("a")] }));
    await act(async () => b.emitState({ ...state, transfers: ["a", "b", "c", "d", "e"].map(mine) }));
    await act(async () => b.emitState({ ...state, approvals: [approval("x", { peer_user_id: "u-priya" }), approval("y", { peer_user_id: "u-priya" })] }));
    await act(async () => b.emitState({ ...state, approvals: [approval("z", { peer_user_id: "u-mei" })] }));
    expect(b.setWindowSize.mock.calls).toEqual([
      [300, 360],
      [300, 438],
      [300, 538],
      [300, 608],
      [300, 360],
    ]);
    await act(async () => b.emitState({ ...state, transfers: ["a", "b", "c", "d", "e"].map(mine) }));
    expect(document.querySelectorAll(".card").length).toBe(2);
    expect(screen.getByText("+2 more")).toBeTruthy();
  });

  it("answers an approval and cancels or reveals transfers", async () => {
    const b = await mount(
      {
        ...state,
        approvals: [approval("ap", { peer_user_id: "u-priya", peer_name: "Priya Raman", root_name: "Footage", total_files: 3, total_bytes: 2048, peer_device: "thinkpad" })],
        transfers: [
          transfer("t1", { peer: "p-mac", root_name: "Big.mov", path: "lan", bytes_done: 10, total_bytes: 100, speed_bps: 5 }),
          transfer("t2", { peer: "p-tp", root_name: "Got.pdf", direction: "receive", status: { state: "completed" }, dest_dir: "/home/me/Downloads/Priya" }),
        ],
      },
      "contact:u-priya",
    );
    const card = screen.getByRole("group", { name: "Priya Raman wants to send you Footage" });
    expect(card.textContent).toContain("2 KB · 3 files · from thinkpad");
    expect(card.textContent).toContain("Next time, their files start automatically.");
    fireEvent.click(screen.getByRole("button", { name: "Accept" }));
    fireEvent.click(screen.getByRole("button", { name: "Decline" }));
    expect(b.approveTransfer.mock.calls).toEqual([
      ["ap", true],
      ["ap", false],
    ]);
    expect(screen.getByText("Local").getAttribute("title")).toBe("Same network: fastest path");
    fireEvent.click(screen.getByRole("button", { name: "Cancel Big.mov" }));
    await flush();
    expect(b.cancelTransfer).toHaveBeenCalledWith("t1");
    expect(toasts()).toEqual([["", "Cancelled Big.mov"]]);
    fireEvent.click(screen.getByRole("button", { name: "Show in folder" }));
    expect(b.revealPath).toHaveBeenCalledWith("/home/me/Downloads/Priya");
  });

  it("shows no toast when cancelling fails", async () => {
    const b = await mount({ ...state, transfers: [transfer("t1", { peer: "desk" })] }, "device:desk", (fb) =>
      fb.cancelTransfer.mockRejectedValue("bad id"),
    );
    fireEvent.click(screen.getByRole("button", { name: /^Cancel / }));
    await flush();
    expect(b.cancelTransfer).toHaveBeenCalled();
    expect(toasts()).toEqual([]);
  });

  it("drags the window from its bare background only", async () => {
    const b = await mount(state, "device:desk");
    fireEvent.mouseDown(document.querySelector(".drop")!, { button: 0 });
    fireEvent.mouseDown(screen.getByText("Studio Desktop"), { button: 0 });
    expect(b.startDragging).toHaveBeenCalledTimes(1);
  });
});
