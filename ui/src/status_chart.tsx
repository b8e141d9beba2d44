// Requests per bucket stacked by status class, drawn as SVG bars that scale
// with their box (no fixed width, so the chart never overflows a narrow
// screen). The hovered or focused bucket shows its values as the API gave
// them; a click picks the bucket.
import { useState } from "preact/hooks";
import { timeOfDay } from "./format";
import { slotRange } from "./range";

export const statusClasses = ["1xx", "2xx", "3xx", "4xx", "5xx"] as const;
export type StatusClass = (typeof statusClasses)[number];
export type TrafficPoint = { t: string } & Record<StatusClass, number>;

function epoch(t: string): number | null {
  const ms = Date.parse(t);
  return Number.isFinite(ms) ? ms / 1000 : null;
}

function total(p: TrafficPoint): number {
  return statusClasses.reduce((a, c) => a + (Number(p[c]) || 0), 0);
}

// The buckets to draw, oldest first: the document leaves empty buckets out,
// so the gaps are filled (as empty slots), out to the ends of the range it
// answers for, while the span is not too long.
function slots(points: TrafficPoint[], step: number, span: [number, number] | null): (TrafficPoint | null)[] {
  const timed = points.map((p) => ({ t: epoch(p.t), p })).filter((x): x is { t: number; p: TrafficPoint } => x.t !== null);
  timed.sort((a, b) => a.t - b.t);
  if (timed.length === 0 || step <= 0) return timed.map((x) => x.p);
  const [first, last] = slotRange(timed[0].t, timed[timed.length - 1].t, step, span);
  if ((last - first) / step > 1500) return timed.map((x) => x.p);
  const byTime = new Map(timed.map((x) => [x.t, x.p]));
  const out: (TrafficPoint | null)[] = [];
  for (let t = first; t <= last; t += step) out.push(byTime.get(t) || null);
  return out;
}

export function StatusChart(props: { points: TrafficPoint[]; bucketSeconds: number; span?: [number, number] | null; onPick?: (p: TrafficPoint) => void }) {
  const [hover, setHover] = useState<TrafficPoint | null>(null);
  const bars = slots(props.points, props.bucketSeconds, props.span ?? null);
  if (bars.length === 0) return <p class="muted">No timed requests for this filter.</p>;
  const max = Math.max(1, ...bars.map((b) => (b ? total(b) : 0)));
  const h = 100;
  const w = 10;
  const first = bars.find((b) => b)!;
  const last = [...bars].reverse().find((b) => b)!;
  const shown = hover || last;
  return (
    <div class="status-chart">
      <p class="status-chart-tip" id="status-tip" aria-live="polite" data-t={shown.t}>
        <strong>{timeOfDay(shown.t) || shown.t}</strong>
        {statusClasses.map((c) => (
          <span key={c} class={"sc-key sc-" + c} data-key={c}>
            {c} {Number(shown[c]) || 0}
          </span>
        ))}
      </p>
      <svg
        viewBox={`0 0 ${bars.length * w} ${h}`}
        preserveAspectRatio="none"
        role="img"
        aria-label={`Requests per ${props.bucketSeconds} s by status class, ${bars.length} buckets; the highest holds ${max}`}
        onMouseLeave={() => setHover(null)}
      >
        {bars.map((b, i) => {
          if (!b) return null;
          let y = h;
          return (
            <g
              key={b.t}
              class="sc-bar"
              data-t={b.t}
              data-values={statusClasses.map((c) => Number(b[c]) || 0).join(",")}
              onMouseEnter={() => setHover(b)}
              onClick={() => props.onPick?.(b)}
            >
              <rect x={i * w} y={0} width={w} height={h} class="sc-hit" />
              {statusClasses.map((c) => {
                const v = Number(b[c]) || 0;
                if (!v) return null;
                const bh = (v / max) * (h - 4);
                y -= bh;
                return <rect key={c} class={"sc-" + c} x={i * w + 1} y={y} width={w - 2} height={bh} />;
              })}
            </g>
          );
        })}
      </svg>
      <p class="status-chart-axis">
        <span>{timeOfDay(first.t) || first.t}</span>
        <span>max {max} per {props.bucketSeconds >= 60 ? `${props.bucketSeconds / 60} min` : `${props.bucketSeconds} s`}</span>
        <span>{timeOfDay(last.t) || last.t}</span>
      </p>
    </div>
  );
}
