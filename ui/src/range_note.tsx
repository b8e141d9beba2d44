// What a log panel says of its range: the page's words for the range, the
// times the agent answered for, and what it read for them ("12,340 events ·
// 3 files · cut: deadline"). An answer without "range" or "coverage" (an
// answer for the log window) leaves those parts out.
import { ComponentChildren } from "preact";
import { isObject, num, windowRange } from "./format";
import { answeredSpan, Choice, Coverage, Ranged } from "./range";

// "12,340 events · 3 files (2 compressed) · cut: deadline", or null.
export function coverageText(c: Coverage | null | undefined): string | null {
  if (!isObject(c)) return null;
  const files = Array.isArray(c.files) ? c.files : [];
  const packed = files.filter((f) => isObject(f) && f.compressed === true).length;
  const cuts = [...new Set((Array.isArray(c.cuts) ? c.cuts : []).map((x) => (isObject(x) ? String(x.reason || "") : "")).filter(Boolean))];
  const parts = [
    `${num(typeof c.events === "number" ? c.events : 0)} events`,
    `${files.length} file${files.length === 1 ? "" : "s"}${packed ? ` (${packed} compressed)` : ""}`,
  ];
  if (cuts.length) parts.push("cut: " + cuts.join(", "));
  return parts.join(" · ");
}

// The files read and why anything is missing, for the coverage's tooltip.
function coverageDetail(c: Coverage): string {
  const files = (Array.isArray(c.files) ? c.files : []).filter(isObject).map((f) => `${f.path}: ${num(f.events ?? 0)} events`);
  const cuts = (Array.isArray(c.cuts) ? c.cuts : []).filter(isObject).map((x) => `cut (${x.reason}): ${x.message || ""}`);
  return [...files, ...cuts].join("\n");
}

export function CoverageLine(props: { doc: Ranged | null | undefined; id?: string }) {
  const c = props.doc && isObject(props.doc.coverage) ? props.doc.coverage : null;
  const text = coverageText(c);
  if (!c || !text) return null;
  const cut = Array.isArray(c.cuts) && c.cuts.length > 0;
  return (
    <p class={"muted small coverage" + (cut ? " is-cut" : "")} id={props.id} title={coverageDetail(c)}>
      Read: {text}
    </p>
  );
}

// The panel's range: "Last hour (19:16–20:16 UTC)", then what the panel
// counted in it (children), then the coverage.
export function RangeNote(props: { choice: Choice; label: string; doc: Ranged | null | undefined; id?: string; children?: ComponentChildren }) {
  const span = answeredSpan(props.doc);
  // A custom range's words are its times already.
  const times = span && props.choice.kind !== "custom" ? ` (${windowRange(new Date(span[0] * 1000), new Date(span[1] * 1000))})` : "";
  return (
    <>
      <p class="muted small window-note range-note" id={props.id}>
        <span class="span-label">{props.label}</span>
        {times}
        {props.children ? <>: {props.children}</> : null}
      </p>
      <CoverageLine doc={props.doc} id={props.id ? props.id + "-coverage" : undefined} />
    </>
  );
}
