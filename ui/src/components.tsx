// Building blocks shared by the pages. Every text that comes from the agent
// (log lines, payloads, error messages) is rendered as a text node, never as
// markup.
import { ComponentChildren } from "preact";
import { Result } from "./api";
import { isObject, num } from "./format";

export type ErrorItem = { source?: string; message?: string };

export function errorText(errors: unknown): string {
  if (!Array.isArray(errors) || errors.length === 0) return "";
  return errors
    .map((e) => (isObject(e) ? [e.source, e.message].filter(Boolean).join(": ") : String(e)))
    .join("; ");
}

// A panel with a title. When the source behind it is unavailable it says so,
// with the collector's own error, instead of its content.
export function Panel(props: {
  title: string;
  id?: string;
  unavailable?: string | null;
  loading?: boolean;
  wide?: boolean;
  span2?: boolean;
  actions?: ComponentChildren;
  children?: ComponentChildren;
}) {
  const cls = "panel" + (props.wide ? " wide" : props.span2 ? " span2" : "") + (props.unavailable ? " is-unavailable" : "");
  return (
    <section class={cls} id={props.id} aria-labelledby={props.id ? props.id + "-h" : undefined} aria-busy={props.loading ? "true" : undefined}>
      <header class="panel-head">
        <h2 id={props.id ? props.id + "-h" : undefined}>{props.title}</h2>
        {props.actions}
      </header>
      {props.unavailable ? (
        <div class="unavailable" role="status">
          <strong>unavailable</strong>
          <span class="unavailable-why">{props.unavailable}</span>
        </div>
      ) : (
        props.children
      )}
    </section>
  );
}

// The state of one loaded document for a panel: still loading, failed (the
// HTTP error), or its data.
export function resultError(r: Result<unknown> | null): string | null {
  if (!r) return null;
  return r.ok ? null : r.error;
}

export function Loading() {
  return <p class="muted">loading…</p>;
}

export function KV(props: { rows: [string, ComponentChildren][]; class?: string }) {
  return (
    <dl class={"kv " + (props.class || "")}>
      {props.rows.map(([k, v]) => (
        <div class="kv-row" key={k}>
          <dt>{k}</dt>
          <dd>{v === undefined || v === null || v === "" ? "–" : v}</dd>
        </div>
      ))}
    </dl>
  );
}

// Beside an engine mode that the files name but nginx has not loaded yet.
export function PendingNote() {
  return <span class="warn-text mode-pending"> (not yet loaded by nginx: no reload since the overlay was written)</span>;
}

export function Flag(props: { on: boolean | undefined; yes?: string; no?: string; bad?: boolean }) {
  const on = props.on === true;
  const cls = on ? "flag ok" : props.bad === false ? "flag" : "flag bad";
  return <span class={cls}>{on ? props.yes || "yes" : props.no || "no"}</span>;
}

export function Badge(props: { level: string; id?: string; children?: ComponentChildren }) {
  const l = (props.level || "").toLowerCase();
  const cls =
    l === "critical" || l === "emergency" || l === "alert" || l === "error" || l === "blocked_or_interrupted"
      ? "crit"
      : l === "warning" || l === "detected"
        ? "warn"
        : l === "ok" || l === "info" || l === "notice"
          ? "okay"
          : "neutral";
  return (
    <span class={"badge " + cls} id={props.id}>
      {props.children ?? props.level}
    </span>
  );
}

// The agent's blocking verdict (the WAF dashboard's blockingStatus, also in
// the audit summary asked for with verdict=true) as a badge: red on drift,
// green when blocking works, amber otherwise.
export function VerdictBadge(props: { status: string; drift: boolean; id?: string }) {
  const level = props.drift ? "critical" : props.status === "Blocking effective" ? "ok" : "warning";
  return (
    <Badge id={props.id} level={level}>
      {props.status}
    </Badge>
  );
}

export type Top = { key: string; count: number };

// A top list with proportional bars; each row may link to a filtered view.
export function TopList(props: { items: Top[] | null | undefined; empty?: string; href?: (key: string) => string; onLink?: (e: MouseEvent) => void; label?: string }) {
  const items = props.items || [];
  if (items.length === 0) return <p class="muted">{props.empty || "nothing counted"}</p>;
  const max = Math.max(...items.map((i) => i.count), 1);
  return (
    <ol class="toplist" aria-label={props.label}>
      {items.map((i) => (
        <li key={i.key}>
          <span class="top-key" title={i.key}>
            {props.href ? (
              <a href={props.href(i.key)} onClick={props.onLink}>
                {i.key}
              </a>
            ) : (
              i.key
            )}
          </span>
          <span class="top-count">{num(i.count)}</span>
          <span class="top-bar" aria-hidden="true">
            <meter min={0} max={max} value={i.count} />
          </span>
        </li>
      ))}
    </ol>
  );
}

// Response classes as a row of counters with a proportional stacked meter.
export function Classes(props: { classes: Record<string, unknown> | null | undefined }) {
  const keys = ["1xx", "2xx", "3xx", "4xx", "5xx"];
  const c = props.classes || {};
  return (
    <div class="classes">
      {keys.map((k) => (
        <div class={"class class-" + k[0]} key={k}>
          <span class="class-name">{k}</span>
          <span class="class-count">{num(c[k] ?? 0)}</span>
        </div>
      ))}
    </div>
  );
}

// where: what the total counts in, the log "window" (default) or the page's "range".
export function Pager(props: { page: PageInfo | null | undefined; onOffset: (o: number) => void; what: string; where?: "window" | "range" }) {
  const p = props.page;
  if (!p) return null;
  const from = p.returned ? p.offset + 1 : 0;
  const to = p.offset + p.returned;
  return (
    <nav class="pager" aria-label={props.what + " pages"}>
      <button type="button" disabled={!p.hasPrev} onClick={() => props.onOffset(p.prevOffset || 0)}>
        ← Newer
      </button>
      <span class="pager-pos">
        {from}–{to} of {num(p.totalAvailableInWindow)} in the {props.where || "window"}
      </span>
      <button type="button" disabled={!p.hasNext} onClick={() => props.onOffset(p.nextOffset || p.offset + p.returned)}>
        Older →
      </button>
    </nav>
  );
}

export type PageInfo = {
  limit: number;
  offset: number;
  returned: number;
  nextOffset?: number;
  prevOffset?: number;
  hasNext: boolean;
  hasPrev: boolean;
  totalAvailableInWindow: number;
  order?: string;
  note?: string;
};

export type FileStatus = {
  path: string;
  exists: boolean;
  sizeBytes: number;
  enabled: boolean;
  tier?: string;
  errors?: ErrorItem[];
};

// Why a log source cannot be shown, or null when it can.
export function fileUnavailable(f: FileStatus | undefined | null): string | null {
  if (!f) return null;
  const errs = errorText(f.errors);
  if (!f.enabled) return "log analytics disabled" + (errs ? " (" + errs + ")" : "");
  if (!f.exists) return errs || "no file at " + f.path;
  return errs || null;
}

export function Pre(props: { text: string; label?: string }) {
  return (
    <pre class="pre" tabIndex={0} aria-label={props.label}>
      {props.text}
    </pre>
  );
}
