// The attack timeline panel (the stacked chart and its buckets as a table),
// and the time window a click or a drag on it narrows the incidents to.
import { fileUnavailable, Loading, Panel, resultError } from "../components";
import { Result } from "../api";
import { bucketStep, bucketTime, Stack, TimelineChart } from "../chart";
import { num } from "../format";
import { setQuery } from "../router";
import { Column, Table } from "../table";
import { Timeline } from "./types";

export const buckets = ["minute", "hour", "day"] as const;

// A time of the URL: RFC 3339 or Unix seconds; null when it is neither.
export function urlTime(v: string | null): number | null {
  const t = (v || "").trim();
  if (!t) return null;
  if (/^\d{1,12}$/.test(t)) return Number(t);
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/i.test(t)) return null;
  const ms = Date.parse(t);
  return Number.isFinite(ms) ? ms / 1000 : null;
}

// Seconds as the URL carries them: "2026-12-16T15:28:00Z".
export function urlTimeText(s: number): string {
  return new Date(s * 1000).toISOString().replace(/\.\d+Z$/, "Z");
}

// The time window the incidents are narrowed to, in seconds [start, end):
// a bucket clicked on the timeline (at), or a range dragged on it (from,
// to; either may be left open). Null when the URL names none, or names one
// that cannot be read.
export type TimeWindow = { start: number; end: number; kind: "bucket" | "range" };

export function timeWindow(q: URLSearchParams, bucket: string): TimeWindow | null {
  const at = q.get("at");
  if (at) {
    const start = bucketTime(at);
    return start === null ? null : { start, end: start + bucketStep(bucket), kind: "bucket" };
  }
  const from = q.get("from");
  const to = q.get("to");
  if (!from && !to) return null;
  const start = from ? urlTime(from) : -Infinity;
  const end = to ? urlTime(to) : Infinity;
  if (start === null || end === null || end <= start) return null;
  return { start, end, kind: "range" };
}

// The URL changes of a pick on the timeline: one bucket, or a range.
const leaveList = { offset: null, incident: null };
export const pickBucket = (b: string) => setQuery({ at: b, from: null, to: null, ...leaveList });
export const pickRange = (from: number, to: number) => setQuery({ from: urlTimeText(from), to: urlTimeText(to), at: null, ...leaveList });

type Item = Timeline["items"][number];
const bucketColumns: Column<Item>[] = [
  { header: "Bucket (UTC)", rowHeader: true, cell: (b) => b.bucket },
  { header: "Blocked", num: true, cell: (b) => num(b.blocked) },
  { header: "Detected", num: true, cell: (b) => num(b.detected) },
  { header: "Total", num: true, cell: (b) => num(b.total) },
];

export function TimelinePanel(props: { result: Result<Timeline> | null; bucket: string; stack: Stack; range: [number, number] | null }) {
  const tl = props.result && props.result.ok ? props.result.data : null;
  const unknown = tl ? tl.items.filter((b) => !/^\d{4}-/.test(b.bucket)).reduce((a, b) => a + b.total, 0) : 0;
  return (
    <Panel
      title="Timeline"
      id="at-timeline"
      wide
      unavailable={resultError(props.result) || (tl ? fileUnavailable(tl.file) : null)}
      actions={
        <span class="panel-tools">
          <label class="inline">
            <span>Stack by</span>{" "}
            <select id="stack" value={props.stack} onChange={(e) => setQuery({ stack: (e.target as HTMLSelectElement).value === "category" ? null : (e.target as HTMLSelectElement).value })}>
              <option value="category">category</option>
              <option value="action">blocked / detected</option>
            </select>
          </label>
          <label class="inline">
            <span>Bucket</span>{" "}
            <select id="bucket" value={props.bucket} onChange={(e) => setQuery({ bucket: (e.target as HTMLSelectElement).value === "minute" ? null : (e.target as HTMLSelectElement).value })}>
              {buckets.map((b) => (
                <option value={b} key={b}>
                  {b}
                </option>
              ))}
            </select>
          </label>
        </span>
      }
    >
      {!tl ? (
        <Loading />
      ) : tl.items.length === 0 ? (
        <p class="muted">No attacks match in the window.</p>
      ) : (
        <>
          <TimelineChart items={tl.items} bucket={props.bucket} stack={props.stack} onPick={pickBucket} onRange={pickRange} range={props.range} />
          <p class="legend">
            {tl.count} buckets{unknown ? ` · ${unknown} events without a time` : ""} · click a bar to list its incidents, drag across bars for a time range
          </p>
          <details>
            <summary>Buckets as a table</summary>
            <Table id="timeline-table" columns={bucketColumns} rows={tl.items} rowKey={(b) => b.bucket} />
          </details>
        </>
      )}
    </Panel>
  );
}
