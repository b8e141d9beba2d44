// The attack timeline as stacked bars (by action or by category) with
// uPlot, redrawn when the data, the size or the colour scheme changes; the
// hovered bucket's values as the API gave them; a click picks a bucket, a
// drag across the bars picks the time range of the buckets it covers; the
// engine's mode changes as vertical marks named by the mode.
import { useEffect, useRef } from "preact/hooks";
import type uPlot from "uplot";
import { slotRange } from "./range";

// uPlot is loaded with the first chart, so pages without one never pay for it.
let uplotModule: Promise<typeof uPlot> | null = null;
function loadUPlot(): Promise<typeof uPlot> {
  if (!uplotModule) {
    uplotModule = Promise.all([import("uplot"), import("uplot/dist/uPlot.min.css")]).then(([m]) => m.default);
  }
  return uplotModule;
}

export type Bucket = { bucket: string; total: number; detected: number; blocked: number; categories?: Record<string, number> };

// Seconds since the epoch of a bucket key ("2024-05-01", "…T10:00:00Z",
// "…T10:15:00Z"), or null for keys that are not times ("unknown").
export function bucketTime(key: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}):(\d{2})Z)?$/.exec(key);
  if (!m) return null;
  const t = Date.UTC(+m[1], +m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0), +(m[6] || 0));
  return Number.isFinite(t) ? t / 1000 : null;
}

// A colour of the palette as the canvas takes it: the scheme's own value of
// a custom property (which holds both schemes' values), resolved by the
// browser on a probe element.
function color(name: string): string {
  const probe = document.createElement("span");
  probe.style.color = `var(${name}, #888)`;
  probe.hidden = true;
  document.body.appendChild(probe);
  const c = getComputedStyle(probe).color;
  probe.remove();
  return c || "#888";
}

// Colours for the categories, distinct in both schemes.
const palette = ["#4e79a7", "#e15759", "#59a14f", "#b07aa1", "#f28e2b", "#76b7b2", "#9c755f", "#edc948", "#ff9da7", "#bab0ac"];

export type Stack = "action" | "category";

// The bars of the chart: one series per stacked part, drawn from the top
// down so each covers the ones below it. Parts: blocked and detected, or the
// categories (largest first, "other" last). The anomaly evaluation is no
// category of its own: every blocked request has it, so it is left out.
export function stackParts(items: Bucket[], stack: Stack): { label: string; get: (b: Bucket) => number; color: string }[] {
  if (stack === "action")
    return [
      { label: "blocked", get: (b) => b.blocked, color: "var(--blocked)" },
      { label: "detected", get: (b) => b.detected, color: "var(--detected)" },
    ];
  const totals = new Map<string, number>();
  for (const b of items) for (const [k, v] of Object.entries(b.categories || {})) if (k !== "anomaly") totals.set(k, (totals.get(k) || 0) + Number(v));
  const keys = [...totals.keys()].sort((x, y) => (x === "other" ? 1 : y === "other" ? -1 : (totals.get(y) || 0) - (totals.get(x) || 0) || (x < y ? -1 : 1)));
  return keys.map((k, i) => ({ label: k, get: (b: Bucket) => Number((b.categories || {})[k] || 0), color: palette[i % palette.length] }));
}

// The seconds a bucket spans: "day" (or "1d"), "hour" ("1h"), else a minute.
export function bucketStep(bucket: string): number {
  const lower = bucket.toLowerCase();
  return lower === "day" || lower === "1d" ? 86400 : lower === "hour" || lower === "1h" ? 3600 : 60;
}

// The buckets a dragged span of the x axis covers, as [from, to) in seconds:
// from the start of the bucket under its left end to the end of the one
// under its right end (bucket keys are whole minutes, hours or days in UTC,
// and each bar is drawn centred on its key's time).
export function coveredRange(left: number, right: number, step: number): [number, number] {
  const first = Math.round(Math.min(left, right) / step) * step;
  const last = Math.round(Math.max(left, right) / step) * step;
  return [first, last + step];
}

// A change of the engine mode at t (seconds) to mode.
export type ModeMark = { t: number; mode: string; source?: string };

// The marks of the changes within the chart's x range as vertical lines
// over the plot, each named by its mode. A bar is drawn centred on its
// bucket's start, so a time t is drawn where t - step/2 falls.
function placeMarks(u: uPlot, marks: ModeMark[], step: number) {
  u.over.querySelectorAll(".mode-mark").forEach((e) => e.remove());
  const width = u.over.clientWidth;
  for (const m of marks) {
    const x = u.valToPos(m.t - step / 2, "x");
    if (!(x >= 0 && x <= width)) continue;
    const line = document.createElement("div");
    line.className = "mode-mark mode-" + (m.mode === "On" ? "on" : m.mode === "DetectionOnly" ? "detection" : "other") + (x > width / 2 ? " flip" : "");
    line.dataset.mode = m.mode;
    line.dataset.t = String(m.t);
    line.style.left = x + "px";
    const label = document.createElement("span");
    label.className = "mode-mark-label";
    label.textContent = m.mode;
    line.appendChild(label);
    u.over.appendChild(line);
  }
}

export function TimelineChart(props: {
  items: Bucket[];
  bucket: string;
  stack: Stack;
  onPick?: (bucket: string) => void;
  onRange?: (from: number, to: number) => void;
  // The range the items answer for (seconds), drawn whole.
  span?: [number, number] | null;
  marks?: ModeMark[];
}) {
  const holder = useRef<HTMLDivElement>(null);
  const tip = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const points = props.items
    .map((b) => ({ t: bucketTime(b.bucket), b }))
    .filter((p): p is { t: number; b: Bucket } => p.t !== null)
    .sort((a, b) => a.t - b.t);
  const marks = props.marks || [];
  const key =
    JSON.stringify([points.map((p) => [p.t, p.b.blocked, p.b.detected, p.b.categories]), props.span, marks.map((m) => [m.t, m.mode])]) + props.bucket + props.stack;
  const pick = useRef(props.onPick);
  pick.current = props.onPick;
  const ranged = useRef(props.onRange);
  ranged.current = props.onRange;

  useEffect(() => {
    const el = holder.current;
    if (!el) return;
    const step = bucketStep(props.bucket);
    // Buckets without attacks are not in the document: fill the gaps, out
    // to the ends of the range the document answers for, so that time runs
    // evenly (unless the span is very long); they draw nothing.
    const byTime = new Map(points.map((p) => [p.t, p.b]));
    let xs = points.map((p) => p.t);
    if (xs.length > 0) {
      const [first, last] = slotRange(xs[0], xs[xs.length - 1], step, props.span ?? null);
      if ((last - first) / step <= 1500) {
        xs = [];
        for (let t = first; t <= last; t += step) xs.push(t);
      }
    }
    const parts = stackParts(points.map((p) => p.b), props.stack);
    // Cumulative heights, top part first; an empty bucket is null.
    const cum: (number | null)[][] = parts.map(() => []);
    xs.forEach((t, j) => {
      const b = byTime.get(t);
      let run = 0;
      for (let i = parts.length - 1; i >= 0; i--) {
        run += b ? parts[i].get(b) : 0;
        cum[i][j] = run > 0 ? run : null;
      }
    });
    const xRange: [number, number] = xs.length ? [xs[0] - step, xs[xs.length - 1] + step] : [0, 1];
    const max = Math.max(1, ...cum.flat().map((v) => v || 0));
    const yLabelWidth = 18 + 8 * String(Math.ceil(max * 1.1)).length;
    let UPlot: typeof uPlot | null = null;
    let gone = false;
    const showTip = (u: uPlot) => {
      const box = tip.current;
      if (!box) return;
      const idx = u.cursor.idx;
      const b = idx === null || idx === undefined ? undefined : byTime.get(xs[idx]);
      if (!b) {
        box.hidden = true;
        return;
      }
      box.hidden = false;
      box.textContent = "";
      const head = document.createElement("strong");
      head.textContent = b.bucket;
      box.appendChild(head);
      const rows: [string, number][] = [
        ["total", b.total],
        ["blocked", b.blocked],
        ["detected", b.detected],
        ...Object.entries(b.categories || {}).map(([k, v]) => [k, Number(v)] as [string, number]),
      ];
      for (const [k, v] of rows) {
        const line = document.createElement("div");
        line.dataset.key = k;
        line.textContent = `${k}: ${v}`;
        box.appendChild(line);
      }
      const left = Math.min(Math.max(0, (u.cursor.left || 0) + 50), el.clientWidth - 180);
      box.style.left = left + "px";
    };
    // A drag ends in a click on the same spot: that click is no bucket pick.
    let dragged = false;
    const onSelect = (u: uPlot) => {
      if (u.select.width < 1) return;
      dragged = true;
      const [from, to] = coveredRange(u.posToVal(u.select.left, "x"), u.posToVal(u.select.left + u.select.width, "x"), step);
      if (ranged.current) ranged.current(from, to);
    };
    const build = () => {
      if (!UPlot || gone) return;
      plot.current?.destroy();
      const width = Math.max(el.clientWidth, 240);
      const fg = color("--fg");
      const grid = color("--line");
      const bars = UPlot.paths.bars!({ size: [0.8, 40], align: 0 });
      const resolve = (c: string) => (c.startsWith("var(") ? color(c.slice(4, -1)) : c);
      plot.current = new UPlot(
        {
          width,
          height: 220,
          padding: [8, 12, 0, 0],
          cursor: { drag: { x: true, y: false, setScale: false, dist: 5 }, points: { show: false } },
          legend: { show: false },
          scales: { x: { time: true, range: xRange }, y: { range: () => [0, Math.max(1, Math.ceil(max * 1.1))] } },
          axes: [
            { stroke: fg, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid }, size: 44 },
            { stroke: fg, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid }, size: yLabelWidth },
          ],
          series: [{}, ...parts.map((p) => ({ label: p.label, fill: resolve(p.color), stroke: resolve(p.color), paths: bars, points: { show: false } }))],
          hooks: { setCursor: [showTip], setSelect: [onSelect], draw: [(u: uPlot) => placeMarks(u, marks, step)] },
        },
        [xs, ...cum] as uPlot.AlignedData,
        el,
      );
      plot.current.over.addEventListener("mousedown", () => void (dragged = false));
      plot.current.over.addEventListener("click", () => {
        if (dragged) {
          dragged = false;
          return;
        }
        const u = plot.current;
        const idx = u?.cursor.idx;
        const b = idx === null || idx === undefined ? undefined : byTime.get(xs[idx]);
        if (b && pick.current) pick.current(b.bucket);
      });
    };
    loadUPlot().then((m) => {
      UPlot = m;
      build();
    });
    const ro = new ResizeObserver(() => {
      if (plot.current && Math.abs(plot.current.width - el.clientWidth) > 4) plot.current.setSize({ width: Math.max(el.clientWidth, 240), height: 220 });
    });
    ro.observe(el);
    const onTheme = () => build();
    const mq = window.matchMedia("(prefers-color-scheme: dark)");
    window.addEventListener("gw:theme", onTheme);
    mq.addEventListener("change", onTheme);
    return () => {
      gone = true;
      ro.disconnect();
      window.removeEventListener("gw:theme", onTheme);
      mq.removeEventListener("change", onTheme);
      plot.current?.destroy();
      plot.current = null;
    };
  }, [key]);
  const parts = stackParts(props.items, props.stack);
  return (
    <div class="chart-wrap">
      <div class="chart" ref={holder} role="img" aria-label={`Attacks per ${props.bucket}, stacked by ${props.stack}; click a bar to list its incidents, drag across bars for a time range`} />
      <div class="chart-tip" id="chart-tip" ref={tip} hidden aria-hidden="true" />
      <p class="legend">
        {parts.map((p) => (
          <span key={p.label} class="legend-item">
            <span class="swatch" style={{ background: p.color }} aria-hidden="true" /> {p.label}
          </span>
        ))}
      </p>
    </div>
  );
}
