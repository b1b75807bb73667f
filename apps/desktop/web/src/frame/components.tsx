import type { ComponentChildren, JSX } from "preact";
import { Glyph, type GlyphName } from "./glyphs";
import { hueIndex, initials } from "./format";

type ButtonVariant = "default" | "primary" | "ghost" | "danger";

export function Button(props: {
  children?: ComponentChildren;
  variant?: ButtonVariant;
  size?: "small" | "large";
  full?: boolean;
  loading?: boolean;
  disabled?: boolean;
  glyph?: GlyphName;
  class?: string;
  title?: string;
  onClick?: (e: MouseEvent) => void;
}) {
  const { variant = "default", size, full, loading, disabled, glyph, children, onClick } = props;
  const cls = [
    "btn",
    `btn-${variant}`,
    size ? `btn-${size}` : "",
    full ? "btn-full" : "",
    loading ? "is-loading" : "",
    props.class ?? "",
  ]
    .filter(Boolean)
    .join(" ");
  return (
    <button
      type="button"
      class={cls}
      disabled={disabled}
      aria-busy={loading ? "true" : undefined}
      title={props.title}
      onClick={(e) => {
        if (loading || disabled) return;
        onClick?.(e);
      }}
    >
      <span class="btn-label">
        {glyph ? <Glyph name={glyph} size={size === "small" ? 14 : 16} /> : null}
        {children}
      </span>
      {loading ? <span class="spinner" aria-hidden="true" /> : null}
    </button>
  );
}

export function IconButton(props: {
  label: string;
  glyph: GlyphName;
  small?: boolean;
  class?: string;
  disabled?: boolean;
  onClick?: (e: MouseEvent) => void;
}) {
  return (
    <button
      type="button"
      class={["iconbtn", props.small ? "iconbtn-small" : "", props.class ?? ""].filter(Boolean).join(" ")}
      aria-label={props.label}
      title={props.label}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      <Glyph name={props.glyph} size={props.small ? 14 : 16} />
    </button>
  );
}

export function Switch(props: { checked: boolean; label: string; onChange: (value: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      class="switch"
      aria-checked={props.checked ? "true" : "false"}
      aria-label={props.label}
      onClick={() => props.onChange(!props.checked)}
    >
      <span class="switch-knob" />
    </button>
  );
}

export function Avatar(props: { name: string; size?: "row" | "big" | "medium"; class?: string }) {
  const size = props.size ?? "row";
  return (
    <span
      class={`avatar avatar-${size} hue-${hueIndex(props.name)} ${props.class ?? ""}`.trim()}
      aria-hidden="true"
    >
      {initials(props.name)}
    </span>
  );
}

export function GlyphAvatar(props: { glyph: GlyphName; size?: "row" | "big"; class?: string }) {
  return (
    <span class={`avatar avatar-${props.size ?? "row"} avatar-accent ${props.class ?? ""}`.trim()} aria-hidden="true">
      <Glyph name={props.glyph} size={props.size === "big" ? 44 : 16} />
    </span>
  );
}

/** The small animated bar of waiting and starting lines. */
export function ShuttleBar(props: { class?: string }) {
  return (
    <span class={`shuttle ${props.class ?? ""}`.trim()} aria-hidden="true">
      <span class="shuttle-block" />
    </span>
  );
}

export function LinkButton(props: {
  children: ComponentChildren;
  muted?: boolean;
  onClick: (e: MouseEvent) => void;
}) {
  return (
    <button type="button" class={props.muted ? "link link-muted" : "link"} onClick={props.onClick}>
      {props.children}
    </button>
  );
}

export type DivProps = JSX.HTMLAttributes<HTMLDivElement>;
