// A small bar sparkline in SVG: one bar per time bucket as the API gave it,
// placed by its start time, so buckets the API left out (nothing happened)
// draw nothing. Hovering (or focusing and using the arrow keys) shows the
// bucket's time and value exactly as the API counted it.
import { useState } from "preact/hooks";
import { num, timeOfDay } from "./format";
import { slotRange } from "./range";

export type SparkPoint = { t: number; v: number }; // bucket start, seconds since 1970

const width = 240;
const height = 40;

// The bucket under a position (0..1 along the x axis): the step it falls in,
// or null outside the range.
function bucketAt(points: SparkPoint[], step: number, t0: number, n: number, frac: number): { t: number; v: number } | null {
  if (n <= 0 || !(frac >= 0 && frac <= 1)) return null;
  const i = Math.min(n - 1, Math.floor(frac * n));
  const t = t0 + i * step;
  const p = points.find((x) => x.t === t);
  return { t, v: p ? p.v : 0 };
}

// span: the range the points answer for (seconds), drawn whole: its
// buckets without events are empty slots.
export function Sparkline(props: { points: SparkPoint[]; step: number; label: string; id?: string; kind?: string; span?: [number, number] | null }) {
  const [hover, setHover] = useState<{ t: number; v: number } | null>(null);
  const step = props.step > 0 ? props.step : 60;
  const pts = props.points.filter((p) => Number.isFinite(p.t) && Number.isFinite(p.v)).sort((a, b) => a.t - b.t);
  if (pts.length === 0) return <p class="muted spark-empty">nothing in the {props.span ? "range" : "window"}</p>;
  // Bucket starts are multiples of the step from the first one; a range
  // too long to draw bucket by bucket is drawn from its data alone.
  let [t0, tn] = slotRange(pts[0].t, pts[pts.length - 1].t, step, props.span ?? null);
  if ((tn - t0) / step > 20000) [t0, tn] = [pts[0].t, pts[pts.length - 1].t];
  const n = Math.floor((tn - t0) / step) + 1;
  const top = Math.max(0, ...pts.map((p) => p.v));
  const max = Math.max(1, top);
  const bw = width / n;
  let d = "";
  for (const p of pts) {
    if (p.v <= 0) continue;
    const x = ((p.t - t0) / step) * bw;
    const h = Math.max(1, (p.v / max) * (height - 2));
    d += `M${x.toFixed(2)} ${height}v${(-h).toFixed(2)}h${Math.max(bw * 0.85, 0.6).toFixed(2)}v${h.toFixed(2)}z`;
  }
  const move = (e: MouseEvent) => {
    const r = (e.currentTarget as SVGElement).getBoundingClientRect();
    setHover(bucketAt(pts, step, t0, n, (e.clientX - r.left) / r.width));
  };
  const key = (e: KeyboardEvent) => {
    if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
    e.preventDefault();
    const cur = hover ? Math.round((hover.t - t0) / step) : e.key === "ArrowLeft" ? n : -1;
    const i = Math.max(0, Math.min(n - 1, cur + (e.key === "ArrowLeft" ? -1 : 1)));
    setHover(bucketAt(pts, step, t0, n, (i + 0.5) / n));
  };
  const hx = hover ? ((hover.t - t0) / step) * bw : 0;
  return (
    <div class={"spark" + (props.kind ? " spark-" + props.kind : "")} id={props.id}>
      <svg
        viewBox={`0 0 ${width} ${height}`}
        preserveAspectRatio="none"
        role="img"
        tabIndex={0}
        aria-label={props.label}
        onMouseMove={move}
        onMouseLeave={() => setHover(null)}
        onKeyDown={key}
        onBlur={() => setHover(null)}
      >
        <path d={d} />
        {hover && <rect class="spark-cursor" x={hx} y={0} width={Math.max(bw, 0.6)} height={height} />}
      </svg>
      <span class="spark-tip" data-t={hover ? String(hover.t) : undefined} data-value={hover ? String(hover.v) : undefined} aria-live="polite">
        {hover ? `${timeOfDay(new Date(hover.t * 1000)).slice(0, 5)} · ${num(hover.v)}` : `max ${num(top)} per ${step % 60 === 0 ? step / 60 + " min" : step + " s"}`}
      </span>
    </div>
  );
}
