// The attack timeline as stacked bars (blocked below, detected above) with
// uPlot, redrawn when the data, the size or the colour scheme changes.
import { useEffect, useRef } from "preact/hooks";
import type uPlot from "uplot";

// uPlot is loaded with the first chart, so pages without one never pay for it.
let uplotModule: Promise<typeof uPlot> | null = null;
function loadUPlot(): Promise<typeof uPlot> {
  if (!uplotModule) {
    uplotModule = Promise.all([import("uplot"), import("uplot/dist/uPlot.min.css")]).then(([m]) => m.default);
  }
  return uplotModule;
}

export type Bucket = { bucket: string; total: number; detected: number; blocked: number };

// Seconds since the epoch of a bucket key ("2024-05-01", "…T10:00:00Z",
// "…T10:15:00Z"), or null for keys that are not times ("unknown").
export function bucketTime(key: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}):(\d{2})Z)?$/.exec(key);
  if (!m) return null;
  const t = Date.UTC(+m[1], +m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0), +(m[6] || 0));
  return Number.isFinite(t) ? t / 1000 : null;
}

function color(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || "#888";
}

export function TimelineChart(props: { items: Bucket[]; bucket: string }) {
  const holder = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const points = props.items
    .map((b) => ({ t: bucketTime(b.bucket), b }))
    .filter((p): p is { t: number; b: Bucket } => p.t !== null)
    .sort((a, b) => a.t - b.t);
  const key = JSON.stringify(points.map((p) => [p.t, p.b.blocked, p.b.detected])) + props.bucket;

  useEffect(() => {
    const el = holder.current;
    if (!el) return;
    const lower = props.bucket.toLowerCase();
    const step = lower === "day" || lower === "1d" ? 86400 : lower === "hour" || lower === "1h" ? 3600 : 60;
    // Buckets without attacks are not in the document: fill the gaps with
    // zeros so that time runs evenly (unless the span is very long).
    const byTime = new Map(points.map((p) => [p.t, p.b]));
    let xs = points.map((p) => p.t);
    if (xs.length > 1 && (xs[xs.length - 1] - xs[0]) / step <= 1500) {
      xs = [];
      for (let t = points[0].t; t <= points[points.length - 1].t; t += step) xs.push(t);
    }
    const blocked = xs.map((t) => byTime.get(t)?.blocked ?? 0);
    const stacked = xs.map((t) => (byTime.get(t)?.blocked ?? 0) + (byTime.get(t)?.detected ?? 0));
    const xRange: [number, number] = xs.length ? [xs[0] - step, xs[xs.length - 1] + step] : [0, 1];
    let UPlot: typeof uPlot | null = null;
    let gone = false;
    const build = () => {
      if (!UPlot || gone) return;
      plot.current?.destroy();
      const width = Math.max(el.clientWidth, 240);
      const fg = color("--fg");
      const grid = color("--line");
      const bars = UPlot.paths.bars!({ size: [0.8, 40], align: 0 });
      plot.current = new UPlot(
        {
          width,
          height: 220,
          padding: [8, 8, 0, 0],
          cursor: { drag: { x: false, y: false } },
          legend: { show: false },
          scales: { x: { time: true, range: xRange }, y: { range: (_u, _min, max) => [0, Math.max(1, Math.ceil(max * 1.1))] } },
          axes: [
            { stroke: fg, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid } },
            { stroke: fg, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid }, size: 40 },
          ],
          series: [
            {},
            {
              label: "detected",
              fill: color("--detected"),
              stroke: color("--detected"),
              paths: bars,
              points: { show: false },
            },
            { label: "blocked", fill: color("--blocked"), stroke: color("--blocked"), paths: bars, points: { show: false } },
          ],
        },
        [xs, stacked, blocked],
        el,
      );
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

  return <div class="chart" ref={holder} role="img" aria-label={`Attacks per ${props.bucket}: blocked and detected, stacked`} />;
}
