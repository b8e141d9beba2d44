// The attack timeline panel (the stacked chart with the engine's mode
// changes, and its buckets as a table), the bucket a click on it narrows the
// incidents to, and the range a drag across it makes the page's.
import { fileUnavailable, Loading, Panel, resultError } from "../components";
import { Result } from "../api";
import { bucketStep, bucketTime, ModeMark, Stack, TimelineChart } from "../chart";
import { num, parseTime, when } from "../format";
import { answeredSpan, choiceUpdates, ModeHistory, urlTimeText } from "../range";
import { RangeNote } from "../range_note";
import { PageRange } from "../range_picker";
import { setQuery } from "../router";
import { Column, Table } from "../table";
import { Timeline } from "./types";

export const buckets = ["minute", "hour", "day"] as const;

// The bucket clicked on the timeline (at), whose incidents are listed, in
// seconds [start, end); null when the URL names none, or one that cannot be
// read.
export type TimeWindow = { start: number; end: number };

export function timeWindow(q: URLSearchParams, bucket: string): TimeWindow | null {
  const start = bucketTime(q.get("at") || "");
  return start === null ? null : { start, end: start + bucketStep(bucket) };
}

// The URL changes of a pick on the timeline: one bucket within the page's
// range, or a range of buckets that becomes the page's range.
const leaveList = { offset: null, incident: null };
export const pickBucket = (b: string) => setQuery({ at: b, ...leaveList });
// The agent's ranges include their end: the range of whole buckets ends at
// the last second before the next bucket (log times are whole seconds).
export const pickRange = (from: number, to: number) =>
  setQuery({ ...choiceUpdates({ kind: "custom", from: urlTimeText(from), to: urlTimeText(Math.max(from, to - 1)) }), ...leaveList });

type Item = Timeline["items"][number];
const bucketColumns: Column<Item>[] = [
  { header: "Bucket (UTC)", rowHeader: true, cell: (b) => b.bucket },
  { header: "Blocked", num: true, cell: (b) => num(b.blocked) },
  { header: "Detected", num: true, cell: (b) => num(b.detected) },
  { header: "Total", num: true, cell: (b) => num(b.total) },
];

// The mode changes of a history as marks of the chart.
function modeMarks(h: ModeHistory | null): ModeMark[] {
  const out: ModeMark[] = [];
  for (const e of (h && Array.isArray(h.entries) ? h.entries : [])) {
    const d = parseTime(e.at);
    if (d && e.mode) out.push({ t: d.getTime() / 1000, mode: e.mode, source: e.source });
  }
  return out;
}

// range: the page's; bucket: the one shown, fitting when it is the range's
// default (then the address leaves it out).
export function TimelinePanel(props: { result: Result<Timeline> | null; bucket: string; fitting: string; stack: Stack; range: PageRange }) {
  const tl = props.result && props.result.ok ? props.result.data : null;
  const unknown = tl ? tl.items.filter((b) => !/^\d{4}-/.test(b.bucket)).reduce((a, b) => a + b.total, 0) : 0;
  const h = props.range.history && props.range.history.ok ? props.range.history.data : null;
  const marks = modeMarks(h);
  const span = answeredSpan(tl);
  // The changes within what the chart shows: the range its document
  // answers for, or without one, its buckets.
  const times = (tl?.items || []).map((b) => bucketTime(b.bucket)).filter((t): t is number => t !== null);
  const [lo, hi] = span ?? (times.length ? [Math.min(...times), Math.max(...times) + bucketStep(props.bucket)] : [0, -1]);
  const shown = marks.filter((m) => m.t >= lo && m.t <= hi);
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
            <select id="bucket" value={props.bucket} onChange={(e) => setQuery({ bucket: (e.target as HTMLSelectElement).value === props.fitting ? null : (e.target as HTMLSelectElement).value })}>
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
      {props.range.choice.kind !== "window" && <RangeNote id="at-timeline-range" choice={props.range.choice} label={props.range.label} doc={tl} />}
      {!tl ? (
        <Loading />
      ) : tl.items.length === 0 ? (
        <p class="muted">No attacks match in the {props.range.choice.kind === "window" ? "window" : "range"}.</p>
      ) : (
        <>
          <TimelineChart items={tl.items} bucket={props.bucket} stack={props.stack} onPick={pickBucket} onRange={pickRange} span={span} marks={shown} />
          <p class="legend">
            {tl.count} buckets{unknown ? ` · ${unknown} events without a time` : ""} · click a bar to list its incidents, drag across bars for a time range
          </p>
          {shown.length > 0 && (
            <p class="legend" id="mode-changes">
              Mode changes:{" "}
              {shown.map((m, i) => (
                <span key={i} class="legend-item" data-mode={m.mode}>
                  {when(new Date(m.t * 1000))} UTC to {m.mode}
                  {m.source ? ` (${m.source})` : ""}
                </span>
              ))}
            </p>
          )}
          <details>
            <summary>Buckets as a table</summary>
            <Table id="timeline-table" columns={bucketColumns} rows={tl.items} rowKey={(b) => b.bucket} />
          </details>
        </>
      )}
    </Panel>
  );
}
