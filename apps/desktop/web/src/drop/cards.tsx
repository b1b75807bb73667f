import { Button, IconButton } from "../frame/components";
import { useFrame } from "../frame/context";
import { Glyph } from "../frame/glyphs";
import type { UiApproval, UiTransfer } from "../frame/types";
import { approvalLine, cardBar, cardStatus, isEnded, routeBadge, showsRoute, type Target } from "./derive";

export function TransferCard(props: { transfer: UiTransfer; target: Target }) {
  const { bridge, notify } = useFrame();
  const t = props.transfer;
  const bar = cardBar(t);
  const status = cardStatus(t, props.target);
  const badge = showsRoute(t) ? routeBadge(t.path) : null;
  const ended = isEnded(t);
  const cancel = async () => {
    try {
      await bridge.cancelTransfer(t.id);
      notify(`Cancelled ${t.root_name}`);
    } catch {
      // The card keeps showing what the state says.
    }
  };
  return (
    <div class="card" data-state={t.status.state}>
      <div class="card-top">
        <span class="card-name" title={t.root_name}>
          {t.direction === "send" ? "↑" : "↓"} {t.root_name}
        </span>
        <span class="card-end">
          {badge ? (
            <span class={`badge badge-${badge.tone}`} title={badge.tip}>
              <Glyph name={badge.glyph} size={11} />
              {badge.text}
            </span>
          ) : null}
          {!ended ? <IconButton small label={`Cancel ${t.root_name}`} glyph="close" onClick={() => void cancel()} /> : null}
          {t.status.state === "completed" && t.direction === "receive" && t.dest_dir ? (
            <IconButton
              small
              label="Show in folder"
              glyph="external"
              onClick={() => void bridge.revealPath(t.dest_dir as string).catch(() => {})}
            />
          ) : null}
        </span>
      </div>
      <div
        class={`bar bar-${bar.tone}${bar.indeterminate ? " bar-indeterminate" : ""}`}
        role="progressbar"
        aria-label={`${t.root_name} — ${Math.floor(bar.width)}%`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={bar.indeterminate ? undefined : Math.round(bar.width)}
      >
        <span class="bar-fill" style={bar.indeterminate ? undefined : { width: `${bar.width}%` }} />
      </div>
      <p class={status.bad ? "card-status is-bad" : "card-status"} title={status.text}>
        {status.text}
      </p>
    </div>
  );
}

export function ApprovalCard(props: { approval: UiApproval }) {
  const { bridge } = useFrame();
  const a = props.approval;
  const answer = (accept: boolean) => void bridge.approveTransfer(a.id, accept).catch(() => {});
  return (
    <div class="card card-approval" role="group" aria-label={`${a.peer_name} wants to send you ${a.root_name}`}>
      <div class="card-top">
        <span class="card-name" title={a.root_name}>
          ↓ {a.root_name}
        </span>
      </div>
      <p class="card-status" title={approvalLine(a)}>
        {approvalLine(a)}
      </p>
      <div class="card-buttons">
        <Button size="small" onClick={() => answer(false)}>
          Decline
        </Button>
        <Button size="small" variant="primary" onClick={() => answer(true)}>
          Accept
        </Button>
      </div>
      <p class="card-hint">Next time, their files start automatically.</p>
    </div>
  );
}
