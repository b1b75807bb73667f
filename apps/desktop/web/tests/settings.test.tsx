import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/frame/App";
import type { UiState } from "../src/frame/types";
import { fakeBridge, type FakeBridge } from "./support/fakeBridge";
import { makeState } from "./support/state";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const flush = () => act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
const toasts = () => Array.from(document.querySelectorAll(".toast")).map((t) => [t.className.replace("toast", "").trim(), t.textContent]);

async function mount(state: UiState, prepare?: (b: FakeBridge) => void) {
  const b = fakeBridge(state);
  prepare?.(b);
  render(<App bridge={b} native={false} params={{ kind: "settings", target: "" }} />);
  await flush();
  return b;
}

const nameField = () => screen.getByLabelText("Device name") as HTMLInputElement;
const save = () => screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;

describe("device name", () => {
  it("keeps what was typed when another window renames the device", async () => {
    const b = await mount(makeState({ device_name: "Old name" }));
    fireEvent.input(nameField(), { target: { value: "Typed" } });
    await act(async () => b.emitState(makeState({ device_name: "Renamed elsewhere" })));
    expect(nameField().value).toBe("Typed");
  });

  it.each<[string, boolean]>([
    ["Old name", true],
    ["  Old name  ", true],
    ["   ", true],
    ["", true],
    ["New name", false],
  ])("Save with %j is disabled: %s", async (text, disabled) => {
    await mount(makeState({ device_name: "Old name" }));
    fireEvent.input(nameField(), { target: { value: text } });
    await flush();
    expect(save().disabled).toBe(disabled);
  });

  it("saves the trimmed name, and Enter saves even an unchanged one", async () => {
    const b = await mount(makeState({ device_name: "Old name" }));
    fireEvent.input(nameField(), { target: { value: "  New name " } });
    fireEvent.click(save());
    await flush();
    fireEvent.input(nameField(), { target: { value: "Old name" } });
    fireEvent.keyDown(nameField(), { key: "Enter" });
    await flush();
    expect(b.setDeviceName.mock.calls).toEqual([["New name"], ["Old name"]]);
    expect(toasts()).toEqual([
      ["toast-success", "Device renamed"],
      ["toast-success", "Device renamed"],
    ]);
  });

  it("shows the command's error for an empty name", async () => {
    await mount(makeState(), (fb) => fb.setDeviceName.mockRejectedValue("name required"));
    fireEvent.input(nameField(), { target: { value: "  " } });
    fireEvent.keyDown(nameField(), { key: "Enter" });
    await flush();
    expect(toasts()).toEqual([["toast-error", "name required"]]);
  });
});

describe("settings actions", () => {
  it("changes the download folder", async () => {
    const b = await mount(makeState(), (fb) => fb.pickFiles.mockResolvedValue(["/media/big/Incoming"]));
    fireEvent.click(screen.getByRole("button", { name: "Change" }));
    await flush();
    expect(b.pickFiles).toHaveBeenCalledWith({ multiple: false, directory: true, title: "Where should received files go?" });
    expect(b.setDownloadDir).toHaveBeenCalledWith("/media/big/Incoming");
    expect(toasts()).toEqual([["toast-success", "Received files now go to Incoming"]]);
  });

  it("switches show the state and report the new value", async () => {
    const b = await mount(makeState({ autostart: true, notifications: false }), (fb) =>
      fb.setAutostart.mockRejectedValue("cannot write autostart entry"),
    );
    const start = screen.getByRole("switch", { name: "Start at login" });
    const notes = screen.getByRole("switch", { name: "Notifications" });
    expect([start.getAttribute("aria-checked"), notes.getAttribute("aria-checked")]).toEqual(["true", "false"]);
    fireEvent.click(start);
    fireEvent.click(notes);
    await flush();
    expect(b.setAutostart).toHaveBeenCalledWith(false);
    expect(b.setNotifications).toHaveBeenCalledWith(true);
    expect(start.getAttribute("aria-checked")).toBe("true");
    expect(toasts()).toEqual([["toast-error", "cannot write autostart entry"]]);
  });

  it.each<[string, string | null, string | null, [string, string]]>([
    ["a new version", "0.3.0", null, ["toast-success", "Zolva 0.3.0 downloaded — restart to update"]],
    ["no new version", null, null, ["toast-info", "You're on the latest version"]],
    ["a failure", null, "feed unreachable", ["toast-error", "Update check failed: feed unreachable"]],
  ])("checking for updates finds %s", async (_n, version, failure, toast) => {
    await mount(makeState(), (fb) => {
      if (failure) fb.checkForUpdates.mockRejectedValue(failure);
      else fb.checkForUpdates.mockResolvedValue(version);
    });
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await flush();
    expect(toasts()).toEqual([toast]);
  });

  it("offers a restart when an update is ready", async () => {
    const b = await mount(makeState({ update_ready: "0.3.0" }));
    expect(screen.getByText("Zolva 0.3.0 is downloaded — restart to update")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Restart to update" }));
    expect(b.restartToUpdate).toHaveBeenCalled();
  });

  it.each<[string, string]>([
    ["Devices & invites", "https://zolva.example/account"],
    ["Admin dashboard", "https://zolva.example/admin"],
    ["Get Zolva for another device", "https://zolva.example/download"],
  ])("%s opens %s", async (row, url) => {
    const b = await mount(makeState({ user: { id: "me", email: "me@x.y", name: "Me", is_admin: true } }));
    fireEvent.click(screen.getByText(row));
    expect(b.openUrl).toHaveBeenCalledWith(url);
  });

  it("hides the admin row from other users and shows empty texts signed out", async () => {
    await mount(makeState({ logged_in: false, user: null }));
    expect(screen.queryByText("Admin dashboard")).toBeNull();
    expect(document.querySelector(".avatar")?.textContent).toBe("?");
  });

  it("copies the whole device id", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const id = "0123456789abcdef".repeat(4);
    await mount(makeState({ endpoint_id: id }));
    expect(screen.getByText("0123456789abcdef0123…")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Copy device ID" }));
    await flush();
    expect(writeText).toHaveBeenCalledWith(id);
    expect(screen.getByRole("button", { name: "Copied" })).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1500);
    });
    expect(screen.getByRole("button", { name: "Copy device ID" })).toBeTruthy();
  });

  it("the meter carries its fill", async () => {
    await mount(makeState({
      limits: { relay_bytes_month: 100, max_devices: 5, invites: 5, max_concurrent_transfers: 0, max_transfer_bytes: 0 },
      usage: { month: "2026-08", relay_bytes_used: 95, transfers: 1, bytes_total: 1 },
      relay_blocked: true,
    }));
    const meter = screen.getByRole("meter");
    expect(meter.getAttribute("aria-valuenow")).toBe("95");
    expect(meter.querySelector(".meter-bad")).toBeTruthy();
    expect(screen.getByText("Relay usage · 2026-08")).toBeTruthy();
    expect(screen.getByText("95 B of 100 B — quota reached")).toBeTruthy();
  });
});
