import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/frame/App";
import type { UiState } from "../src/frame/types";
import { fakeBridge, type FakeBridge } from "./support/fakeBridge";
import { approval, contact, device, makeState, transfer, user } from "./support/state";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  delete window.__mockLoginCode;
  vi.useRealTimers();
});

const flush = () => act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });

async function mount(state: UiState, prepare?: (b: FakeBridge) => void) {
  const b = fakeBridge(state);
  prepare?.(b);
  render(<App bridge={b} native={false} params={{ kind: "popover", target: "" }} />);
  await flush();
  return b;
}

const search = () => screen.getByLabelText("Search people or enter an email") as HTMLInputElement;
const type = async (text: string) => {
  fireEvent.input(search(), { target: { value: text } });
  await flush();
};
const toasts = () => Array.from(document.querySelectorAll(".toast")).map((t) => [t.className.replace("toast", "").trim(), t.textContent]);

const priya = contact(user("u-priya", "Priya Raman", "priya@example.com"), {
  devices: [device("p1", { name: "Priya’s MacBook" })],
  folder: "/home/me/Priya",
  auto_accept: true,
});
const jonas = contact(user("u-jonas", "Jonas Becker", "jonas@example.com"), { devices: [device("j1")] });
const people = makeState({
  own_devices: [device("self", { is_current: true }), device("desk", { name: "Studio Desktop" })],
  contacts: [priya, jonas],
  requests_in: [contact(user("u-sam", "Sam Okafor", "sam@example.com"), { status: "pending_in", note: "hello there" })],
  requests_out: [contact(user("u-lena", "Lena Fischer", "lena@example.com"), { status: "pending_out" })],
});

describe("invitation", () => {
  it("sends the trimmed lower-cased address and then notes it", async () => {
    const b = await mount(people);
    await type("  New.Person@Example.COM ");
    fireEvent.click(screen.getByText("Invite new.person@example.com"));
    await flush();
    expect(b.contactRequest).toHaveBeenCalledWith("new.person@example.com", null);
    expect(toasts()).toEqual([["toast-success", "Request sent to new.person@example.com"]]);
    expect(search().value).toBe("");
    expect(screen.getByText("Request sent to new.person@example.com. They'll appear here once they accept.")).toBeTruthy();
    await type("x");
    expect(screen.queryByText(/They'll appear here/)).toBeNull();
  });

  it("shows the service's message without status and path, and keeps the query", async () => {
    const b = await mount(people, (fb) => fb.contactRequest.mockRejectedValue("404 /api/contacts/request: user not found"));
    await type("ghost@example.com");
    fireEvent.keyDown(search(), { key: "Enter" });
    await flush();
    expect(b.contactRequest).toHaveBeenCalledWith("ghost@example.com", null);
    expect(toasts()).toEqual([["toast-error", "user not found"]]);
    expect(search().value).toBe("ghost@example.com");
  });

  it("ignores clicks while it runs", async () => {
    let finish: (v: unknown) => void = () => {};
    const b = await mount(people, (fb) => fb.contactRequest.mockReturnValue(new Promise((r) => (finish = r))));
    await type("new@example.com");
    const row = screen.getByText("Invite new@example.com").closest("button")!;
    fireEvent.click(row);
    await flush();
    fireEvent.click(row);
    expect(b.contactRequest).toHaveBeenCalledTimes(1);
    expect(row.getAttribute("aria-disabled")).toBe("true");
    finish(null);
    await flush();
  });

  it.each(["priya@example.com", "sam@example.com", "lena@example.com", "me@example.com"])(
    "is not offered for the known address %s",
    async (address) => {
      await mount(people);
      await type(address);
      expect(screen.queryByText(/^Invite /)).toBeNull();
    },
  );
});

describe("list", () => {
  it("shows devices, requests, contacts and outgoing requests with their lines", async () => {
    await mount(people);
    const names = Array.from(document.querySelectorAll(".list .row-name")).map((e) => e.textContent);
    expect(names).toEqual(["Studio Desktop", "Sam Okafor", "Priya Raman", "Jonas Becker", "Lena Fischer"]);
    expect(screen.getByText("“hello there”").getAttribute("title")).toBe("hello there");
    expect(screen.getByText("Invited · waiting for them")).toBeTruthy();
    expect(screen.getByText("Your computer")).toBeTruthy();
  });

  it("keeps approvals listed whatever the filter is", async () => {
    const b = await mount({ ...people, approvals: [approval("ap1", { peer_name: "Jonas Becker", root_name: "Footage", total_bytes: 2048 })] });
    await type("zzz");
    expect(screen.getByTitle("Footage").textContent).toBe("wants to send Footage · 2 KB");
    fireEvent.click(screen.getByRole("button", { name: "Accept Footage" }));
    fireEvent.click(screen.getByRole("button", { name: "Decline Footage" }));
    expect(b.approveTransfer.mock.calls).toEqual([
      ["ap1", true],
      ["ap1", false],
    ]);
  });

  it.each<[string, string[]]>([
    ["", ["No one here yet.", "Type a colleague's email above to invite them, or install Zolva on another device."]],
    ["Nobody", ["No one matches “Nobody”"]],
  ])("with nothing to show and the query %j", async (query, lines) => {
    await mount(makeState());
    if (query) await type(query);
    expect(Array.from(document.querySelectorAll(".list-empty p")).map((p) => p.textContent)).toEqual(lines);
  });

  it.each<[string, string, string]>([
    ["", "contact:u-priya", "Priya Raman"],
    ["studio", "device:desk", "Studio Desktop"],
  ])("Enter with %j opens %s", async (query, key, title) => {
    const b = await mount(people);
    if (query) await type(query);
    fireEvent.keyDown(search(), { key: "Enter" });
    expect(b.openTarget).toHaveBeenCalledWith(key, title);
  });

  it("accepts a request through the runner and names the new contact", async () => {
    const b = await mount(people);
    fireEvent.click(screen.getByRole("button", { name: "Accept Sam Okafor" }));
    await flush();
    expect(b.contactAction).toHaveBeenCalledWith("u-sam", "accept");
    expect(toasts()).toEqual([["toast-success", "Sam Okafor added"]]);
    fireEvent.click(screen.getByRole("button", { name: "Decline Sam Okafor" }));
    await flush();
    expect(b.contactAction).toHaveBeenLastCalledWith("u-sam", "decline");
    expect(toasts()).toEqual([["toast-success", "Sam Okafor added"]]);
  });

  it("a popover-shown event clears the query, closes a menu and focuses the search", async () => {
    const b = await mount(people);
    await type("priya");
    fireEvent.contextMenu(screen.getByText("Priya Raman"), { clientX: 10, clientY: 10 });
    expect(screen.getByRole("menu")).toBeTruthy();
    search().blur();
    await act(async () => b.emitPopoverShown());
    expect(search().value).toBe("");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(search());
  });
});

describe("row menus", () => {
  const labels = () => screen.getAllByRole("menuitem").map((i) => i.textContent);

  it.each<[string, string, string[]]>([
    ["contact with a folder, accepted automatically", "Priya Raman", ["Send files…", "Save their files to…", "Use the default folder", "Ask before receiving", "Remove…", "Block…"]],
    ["contact asked first", "Jonas Becker", ["Send files…", "Save their files to…", "Accept files automatically", "Remove…", "Block…"]],
    ["device", "Studio Desktop", ["Send files…", "Remove from my account…"]],
    ["outgoing request", "Lena Fischer", ["Cancel invitation"]],
  ])("%s", async (_n, row, items) => {
    await mount(people);
    fireEvent.contextMenu(screen.getByText(row), { clientX: 10, clientY: 10 });
    expect(labels()).toEqual(items);
    expect(screen.getByText(row).closest(".row")?.classList.contains("is-menu")).toBe(true);
  });

  it.each<[string, string, [string, unknown[]], string]>([
    ["Ask before receiving", "Priya Raman", ["setAutoAccept", ["u-priya", false]], "You'll be asked before Priya Raman's files start"],
    ["Accept files automatically", "Jonas Becker", ["setAutoAccept", ["u-jonas", true]], "Jonas Becker's files will start without asking"],
    ["Remove…", "Jonas Becker", ["contactAction", ["u-jonas", "remove"]], "Jonas Becker removed"],
    ["Block…", "Jonas Becker", ["contactAction", ["u-jonas", "block"]], "Jonas Becker blocked"],
    ["Remove from my account…", "Studio Desktop", ["removeDevice", ["desk"]], "Studio Desktop removed"],
  ])("%s on %s", async (item, row, [method, args], toast) => {
    const b = await mount(people);
    fireEvent.contextMenu(screen.getByText(row), { clientX: 10, clientY: 10 });
    fireEvent.click(screen.getByText(item));
    await flush();
    expect((b as unknown as Record<string, { mock: { calls: unknown[][] } }>)[method].mock.calls).toEqual([args]);
    expect(toasts()).toEqual([["toast-success", toast]]);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("saves a contact's files to a chosen folder", async () => {
    const b = await mount(people, (fb) => fb.pickFiles.mockResolvedValue(["/home/me/Work/Jonas files"]));
    fireEvent.contextMenu(screen.getByText("Jonas Becker"), { clientX: 10, clientY: 10 });
    fireEvent.click(screen.getByText("Save their files to…"));
    await flush();
    expect(b.pickFiles).toHaveBeenCalledWith({ multiple: false, directory: true, title: "Where should Jonas Becker's files go?" });
    expect(b.setContactFolder).toHaveBeenCalledWith("u-jonas", "/home/me/Work/Jonas files");
    expect(toasts()).toEqual([["toast-success", "Jonas Becker's files now go to Jonas files"]]);
  });

  it("a cancelled folder choice changes nothing and a failed one says nothing", async () => {
    const b = await mount(people);
    fireEvent.contextMenu(screen.getByText("Jonas Becker"), { clientX: 10, clientY: 10 });
    fireEvent.click(screen.getByText("Save their files to…"));
    await flush();
    expect(b.setContactFolder).not.toHaveBeenCalled();
    b.pickFiles.mockResolvedValue(["/x"]);
    b.setContactFolder.mockRejectedValue("nope");
    fireEvent.contextMenu(screen.getByText("Jonas Becker"), { clientX: 10, clientY: 10 });
    fireEvent.click(screen.getByText("Save their files to…"));
    await flush();
    expect(toasts()).toEqual([]);
  });

  it("the default folder item clears the contact's folder", async () => {
    const b = await mount(people);
    fireEvent.contextMenu(screen.getByText("Priya Raman"), { clientX: 10, clientY: 10 });
    fireEvent.click(screen.getByText("Use the default folder"));
    expect(b.setContactFolder).toHaveBeenCalledWith("u-priya", null);
  });
});

describe("header, banners, strip and footer", () => {
  it.each<[Partial<UiState>, string, string | null]>([
    [{ logged_in: true, directory_online: true }, "Connected", null],
    [{ logged_in: true, directory_online: false }, "Reconnecting…", "Reconnecting to Zolva…"],
    [{ logged_in: true, directory_online: true, relay_blocked: true }, "Connected", "Relay quota reached — direct transfers only"],
    [{ logged_in: true, directory_online: false, relay_blocked: true }, "Reconnecting…", "Reconnecting to Zolva…"],
    [{ logged_in: false, directory_online: true }, "Signed out", null],
  ])("%j", async (over, dot, footer) => {
    await mount(makeState(over));
    expect(document.querySelector(".status-dot")?.getAttribute("title")).toBe(dot);
    expect(document.querySelector(".pop-footer")?.textContent ?? null).toBe(footer);
  });

  it("shows the first two unfinished transfers and how many more there are", async () => {
    const b = await mount({
      ...people,
      transfers: [
        transfer("t1", { root_name: "One", peer: "p1", peer_name: "Priya Raman", speed_bps: 11 * 1048576, bytes_done: 250, total_bytes: 1000 }),
        transfer("t0", { root_name: "Done", status: { state: "completed" } }),
        transfer("t2", { root_name: "Two", direction: "receive", peer: "desk", peer_name: "You", peer_device: "Studio Desktop", status: { state: "waiting_for_peer", reason: "r" } }),
        transfer("t3", { root_name: "Three" }),
      ],
    });
    const items = Array.from(document.querySelectorAll(".strip-item"));
    expect(items.map((i) => i.textContent)).toEqual(["One11 MB/s", "Twowaiting"]);
    expect(items.map((i) => i.getAttribute("title"))).toEqual(["Open", "Open"]);
    expect((items[0].querySelector(".strip-fill") as HTMLElement).style.width).toBe("25%");
    expect(screen.getByText("+1 more in progress")).toBeTruthy();
    fireEvent.click(items[0]);
    fireEvent.click(items[1]);
    expect(b.openTarget.mock.calls).toEqual([
      ["contact:u-priya", "Priya Raman"],
      ["device:desk", "Studio Desktop"],
    ]);
  });

  it("the update banner restarts and the knock banner dismisses", async () => {
    const b = await mount(makeState({ update_ready: "0.3.0" }));
    expect(screen.getByText("Zolva 0.3.0").parentElement?.textContent).toBe("Zolva 0.3.0 is ready to install");
    fireEvent.click(screen.getByText("Restart"));
    expect(b.restartToUpdate).toHaveBeenCalled();
    await act(async () => b.emitKnock({ from: "Priya", root_name: "a.pdf", total_bytes: 1 }));
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByText("Priya")).toBeNull();
  });

  it("the settings button opens the settings window", async () => {
    const b = await mount(people);
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(b.openSettingsWindow).toHaveBeenCalled();
  });
});

describe("sign-in", () => {
  const signedOut = makeState({ logged_in: false, api_base: "https://dir.example.org" });

  it("waits for the engine before it offers to sign in", async () => {
    await mount({ ...signedOut, node_ready: false });
    const button = screen.getByRole("button", { name: "Starting…" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
  });

  it("starts, opens the browser, shows the code and polls until approved", async () => {
    const b = await mount(signedOut, (fb) => fb.loginPoll.mockResolvedValueOnce(false).mockResolvedValueOnce(true));
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await flush();
    expect(b.openUrl).toHaveBeenCalledWith("https://zolva.example/device?code=ABC-1234");
    expect(screen.getByLabelText("Device code").textContent).toBe("ABC-1234");
    expect(screen.getByText("Waiting for approval…")).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(6000);
    });
    expect(b.loginPoll.mock.calls).toEqual([["dc"], ["dc"]]);
    expect(toasts()).toEqual([["toast-success", "Signed in"]]);
    expect(screen.getByRole("button", { name: "Sign in" })).toBeTruthy();
  });

  it.each<[string, string]>([
    ["device auth denied", "Sign-in was denied in the browser."],
    ["device auth expired", "The code expired — start again."],
  ])("a poll failing with %j ends it", async (failure, text) => {
    await mount(signedOut, (fb) => fb.loginPoll.mockRejectedValue(failure));
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await flush();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(toasts()).toEqual([["toast-error", text]]);
    expect(screen.queryByLabelText("Device code")).toBeNull();
  });

  it("names the service when it cannot be reached", async () => {
    await mount(signedOut, (fb) => fb.loginStart.mockRejectedValue("calling /api/auth/device/start"));
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await flush();
    expect(toasts()).toEqual([["toast-error", "Can't reach dir.example.org — check your connection and try again."]]);
  });

  it("Cancel forgets the sign-in and stops polling; the browser can be opened again", async () => {
    const b = await mount(signedOut);
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await flush();
    fireEvent.click(screen.getByText("Open the browser again"));
    expect(b.openUrl).toHaveBeenCalledTimes(2);
    fireEvent.click(screen.getByText("Cancel"));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(30000);
    });
    expect(b.loginPoll).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Sign in" })).toBeTruthy();
  });

  it("copies the code and says so for a moment", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await mount(signedOut);
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Copy code" }));
    await flush();
    expect(writeText).toHaveBeenCalledWith("ABC-1234");
    expect(screen.getByRole("button", { name: "Copied" })).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1500);
    });
    expect(screen.getByRole("button", { name: "Copy code" })).toBeTruthy();
  });

  it("starts at once when the page asks for the code view", async () => {
    window.__mockLoginCode = true;
    const b = await mount(signedOut);
    expect(b.loginStart).toHaveBeenCalledTimes(1);
    expect(within(document.body).getByLabelText("Device code")).toBeTruthy();
  });
});
