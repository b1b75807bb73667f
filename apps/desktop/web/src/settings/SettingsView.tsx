import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../frame/bridge";
import { Avatar, Button, IconButton, Switch } from "../frame/components";
import { useFrame } from "../frame/context";
import { folderName } from "../frame/format";
import { Glyph } from "../frame/glyphs";
import { engineLine, relayUsage, serviceName, shortDeviceId, trayWord, updateLine } from "./derive";

export const COPIED_MS = 1500;

export function SettingsView() {
  const { bridge, state, notify } = useFrame();
  // The field keeps what the user typed; later states do not overwrite it.
  const [name, setName] = useState(state.device_name);
  const [saving, setSaving] = useState(false);
  const [copied, setCopied] = useState(false);
  const service = serviceName(state);
  const usage = relayUsage(state);
  const user = state.user;

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);

  const openPage = (path: string) => {
    bridge.openUrl(`${state.api_base}${path}`).catch((e) => notify(errorText(e), "error"));
  };

  const saveName = async () => {
    setSaving(true);
    try {
      await bridge.setDeviceName(name.trim());
      notify("Device renamed", "success");
    } catch (e) {
      notify(errorText(e), "error");
    } finally {
      setSaving(false);
    }
  };

  const changeFolder = async () => {
    try {
      const picked = await bridge.pickFiles({ multiple: false, directory: true, title: "Where should received files go?" });
      if (picked.length === 0) return;
      await bridge.setDownloadDir(picked[0]);
      notify(`Received files now go to ${folderName(picked[0])}`, "success");
    } catch (e) {
      notify(errorText(e), "error");
    }
  };

  const checkUpdates = async () => {
    try {
      const version = await bridge.checkForUpdates();
      if (version) notify(`Zolva ${version} downloaded — restart to update`, "success");
      else notify("You're on the latest version", "info");
    } catch (e) {
      notify(`Update check failed: ${errorText(e)}`, "error");
    }
  };

  const copyId = () => {
    try {
      navigator.clipboard.writeText(state.endpoint_id).then(
        () => setCopied(true),
        () => {},
      );
    } catch {
      // No clipboard here: nothing to tell the user.
    }
  };

  const trimmed = name.trim();

  return (
    <main class="settings">
      <Section title="Account">
        <div class="srow">
          <Avatar name={user?.name ?? "?"} size="medium" />
          <div class="srow-text">
            <span class="srow-title srow-clip" title={user?.name ?? ""}>
              {user?.name ?? ""}
            </span>
            <span class="srow-sub srow-clip" title={user?.email ?? ""}>
              {user?.email ?? ""}
            </span>
          </div>
          <Button size="small" onClick={() => void bridge.logout().catch(() => {})}>
            Sign out
          </Button>
        </div>
        <LinkRow title="Devices & invites" sub={`Manage your devices and invite colleagues on ${service}`} onClick={() => openPage("/account")} />
        {user?.is_admin ? (
          <LinkRow title="Admin dashboard" sub="Users, limits, relays and usage" onClick={() => openPage("/admin")} />
        ) : null}
      </Section>

      <Section title="This device" help="Right-click a person to give their files a folder of their own.">
        <div class="srow">
          <div class="srow-text srow-text-fixed">
            <span class="srow-title">Device name</span>
          </div>
          <input
            class="text-input"
            type="text"
            value={name}
            aria-label="Device name"
            spellcheck={false}
            onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                if (!saving) void saveName();
              }
            }}
          />
          <Button
            size="small"
            variant="primary"
            loading={saving}
            disabled={trimmed === "" || trimmed === state.device_name}
            onClick={() => void saveName()}
          >
            Save
          </Button>
        </div>
        <div class="srow">
          <div class="srow-text">
            <span class="srow-title">Received files go to</span>
            <span class="srow-sub srow-clip" title={state.download_dir}>
              {state.download_dir}
            </span>
          </div>
          <Button size="small" onClick={() => void changeFolder()}>
            Change
          </Button>
        </div>
        <div class="srow">
          <div class="srow-text">
            <span class="srow-title">Start Zolva at login</span>
            <span class="srow-sub">Stays in the {trayWord(state.platform)} so files can arrive any time</span>
          </div>
          <Switch
            checked={state.autostart}
            label="Start at login"
            onChange={(v) => void bridge.setAutostart(v).catch((e) => notify(errorText(e), "error"))}
          />
        </div>
        <div class="srow">
          <div class="srow-text">
            <span class="srow-title">Notifications</span>
            <span class="srow-sub">When files arrive or a transfer finishes</span>
          </div>
          <Switch
            checked={state.notifications}
            label="Notifications"
            onChange={(v) => void bridge.setNotifications(v).catch(() => {})}
          />
        </div>
      </Section>

      <Section title={`Relay usage · ${state.usage?.month ?? ""}`}>
        <div class="srow srow-usage">
          <p class="usage-text">Direct and local transfers are unlimited. Only bytes that had to travel through a relay count.</p>
          <div class="meter" role="meter" aria-label="Relay usage" aria-valuemin={0} aria-valuemax={100} aria-valuenow={usage.fill}>
            <span class={`meter-fill meter-${usage.tone}`} style={{ width: `${usage.fill}%` }} />
          </div>
          <p class="usage-line">{usage.line}</p>
          {usage.limitsLine ? <p class="usage-limits">{usage.limitsLine}</p> : null}
        </div>
      </Section>

      <Section title="About">
        <div class="srow">
          <div class="srow-text">
            <span class="srow-title">Zolva {state.version}</span>
            <span class="srow-sub srow-wrap">{engineLine(state)}</span>
            <span class="srow-sub srow-wrap">{updateLine(state)}</span>
          </div>
          {state.update_ready ? (
            <Button size="small" variant="primary" onClick={() => void bridge.restartToUpdate().catch(() => {})}>
              Restart to update
            </Button>
          ) : (
            <Button size="small" loading={state.update_checking} onClick={() => void checkUpdates()}>
              Check for updates
            </Button>
          )}
        </div>
        <div class="srow">
          <div class="srow-text">
            <span class="srow-title">Device ID</span>
            <span class="srow-sub mono selectable">{shortDeviceId(state.endpoint_id)}</span>
          </div>
          <IconButton label={copied ? "Copied" : "Copy device ID"} glyph={copied ? "check" : "copy"} onClick={copyId} />
        </div>
        <LinkRow title="Get Zolva for another device" sub={`${service}/download`} onClick={() => openPage("/download")} />
      </Section>
    </main>
  );
}

function Section(props: { title: string; help?: string; children: ComponentChildren }) {
  return (
    <section class="section">
      <h2 class="section-title">{props.title}</h2>
      <div class="group">{props.children}</div>
      {props.help ? <p class="section-help">{props.help}</p> : null}
    </section>
  );
}

function LinkRow(props: { title: string; sub: string; onClick: () => void }) {
  return (
    <button type="button" class="srow srow-link" onClick={props.onClick}>
      <span class="srow-text">
        <span class="srow-title">{props.title}</span>
        <span class="srow-sub">{props.sub}</span>
      </span>
      <Glyph name="external" size={16} />
    </button>
  );
}
