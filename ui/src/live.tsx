// The overview's live panels: what the edge served over the page's range
// or the access window (requests per second, status classes per bucket)
// and what the WAF did over the range, "right now" (the last five minutes)
// without one (blocked and detected per bucket, what was not blocked
// despite its anomaly score, the top attacker and rule, the blocking
// verdict). Every figure says which range or window it covers.
import { ComponentChildren } from "preact";
import { bucketStep, bucketTime, Bucket } from "./chart";
import { FileStatus, fileUnavailable, KV, Loading, Panel, VerdictBadge } from "./components";
import { asNumber, decimal, duration, isObject, num, parseTime, windowRange } from "./format";
import { answeredSpan, Choice, Ranged } from "./range";
import { RangeNote } from "./range_note";
import { onLinkClick, pageHref } from "./router";
import { SparkPoint, Sparkline } from "./sparkline";

const classKeys = ["1xx", "2xx", "3xx", "4xx", "5xx"] as const;

export type TrafficDoc = Ranged & {
  file?: FileStatus;
  span?: { first?: string; last?: string; seconds?: number } | null;
  totals?: { requests?: number; requestsPerSecond?: number; untimed?: number };
  statusClasses?: Record<string, number>;
  series?: { bucketSeconds?: number; points?: ({ t: string } & Record<string, unknown>)[] };
};

export type WafTimeline = Ranged & { file?: FileStatus; bucket: string; count: number; items: Bucket[] };

// The audit summary of the newest events with a rule match.
export type WafSummary = Ranged & {
  file?: FileStatus;
  eventsAnalyzed: number;
  detected: number;
  blocked: number;
  blockingNotEffective?: number; // absent when 0
  blockingStatus?: string; // asked for with verdict=true
  blockingDriftWarning?: boolean;
  topRules: { ruleId: string; count: number; message?: string; category?: string }[] | null;
  topClientIps: { key: string; count: number }[] | null;
};

function WindowNote(props: { id: string; children: ComponentChildren }) {
  return (
    <p class="muted small window-note" id={props.id}>
      {props.children}
    </p>
  );
}

function rate(v: unknown): string {
  const n = asNumber(v);
  return n >= 100 ? num(Math.round(n)) : decimal(n, n >= 10 ? 1 : 2);
}

// The traffic series as one sparkline's points: the requests of a bucket,
// or of one status class.
function series(doc: TrafficDoc, pick: (p: Record<string, unknown>) => number): SparkPoint[] {
  const out: SparkPoint[] = [];
  for (const p of doc.series?.points || []) {
    if (!isObject(p)) continue;
    const d = parseTime(p.t);
    if (d) out.push({ t: Math.floor(d.getTime() / 1000), v: pick(p) });
  }
  return out;
}

const bucketTotal = (p: Record<string, unknown>) => classKeys.reduce((s, k) => s + asNumber(p[k]), 0);

// A bucket's length in words: "minute", "5 min", "30 s", "hour", "day".
function bucketWords(step: number): string {
  if (step === 60) return "minute";
  if (step === 3600) return "hour";
  if (step === 86400) return "day";
  return step % 60 === 0 ? `${step / 60} min` : `${step} s`;
}

// choice and label: the page's range and its words; without a range the
// panel answers for the whole access window, as it says.
export function TrafficPanel(props: { doc: TrafficDoc | null; error: string | null; choice: Choice; label: string }) {
  const t = props.doc;
  const why = props.error || (t ? fileUnavailable(t.file) : null);
  const first = parseTime(t?.span?.first);
  const last = parseTime(t?.span?.last);
  const step = asNumber(t?.series?.bucketSeconds) || 60;
  const per = bucketWords(step);
  const inRange = props.choice.kind !== "window";
  const span = answeredSpan(t);
  return (
    <Panel title="Traffic" id="ov-traffic" span2 unavailable={why}>
      {!t ? (
        <Loading />
      ) : (
        <>
          {inRange ? (
            <RangeNote id="ov-traffic-window" choice={props.choice} label={props.label} doc={t}>
              {num(t.totals?.requests ?? 0)} requests; per {per}.
            </RangeNote>
          ) : (
            <WindowNote id="ov-traffic-window">
              Whole access window: {num(t.totals?.requests ?? 0)} requests
              {first && last ? (
                <>
                  , window {windowRange(first, last)} ({duration(asNumber(t.span?.seconds))})
                </>
              ) : null}
              ; per {per}.
            </WindowNote>
          )}
          <div class="live-head">
            <p class="big live-rate">
              <span id="ov-rps">{rate(t.totals?.requestsPerSecond)}</span> <span class="muted small">requests/s over the {inRange ? "range" : "window"}</span>
            </p>
            <Sparkline id="spark-requests" kind="requests" points={series(t, bucketTotal)} step={step} span={span} label={`Requests per ${per}`} />
          </div>
          <ul class="live-classes" id="ov-classes" aria-label="Status classes">
            {classKeys.map((k) => (
              <li key={k} class={"class class-" + k[0]} data-class={k}>
                <span class="class-name">{k}</span>
                <span class="class-count">{num(t.statusClasses?.[k] ?? 0)}</span>
                <Sparkline id={"spark-" + k} kind={"c" + k[0]} points={series(t, (p) => asNumber(p[k]))} step={step} span={span} label={`${k} responses per ${per}`} />
              </li>
            ))}
          </ul>
        </>
      )}
    </Panel>
  );
}

function timelineSeries(items: Bucket[], pick: (b: Bucket) => number): SparkPoint[] {
  const out: SparkPoint[] = [];
  for (const b of items) {
    const t = bucketTime(b.bucket);
    if (t !== null) out.push({ t, v: pick(b) });
  }
  return out;
}

function Counter(props: { id: string; label: string; value: number | undefined; level?: string; children?: ComponentChildren }) {
  return (
    <div class="live-counter" id={props.id}>
      <span class="live-label">{props.label}</span>
      <span class={"live-value" + (props.level ? " live-" + props.level : "")}>{num(props.value ?? 0)}</span>
      {props.children}
    </div>
  );
}

// choice and label: the range the panel answers for (the page's, else the
// last five minutes: then it is titled "right now"); bucket: its timeline's.
export function AttacksPanel(props: {
  summary: WafSummary | null;
  summaryError: string | null;
  timeline: WafTimeline | null;
  timelineError: string | null;
  choice: Choice;
  label: string;
  rightNow: boolean;
  bucket: string;
}) {
  const { summary: w, timeline } = props;
  const why = props.summaryError || (w ? fileUnavailable(w.file) : null);
  const items = (timeline?.items || []).filter((b) => bucketTime(b.bucket) !== null);
  const step = bucketStep(props.bucket);
  const per = bucketWords(step);
  const span = answeredSpan(timeline);
  const topClient = w?.topClientIps?.[0];
  // The anomaly evaluation fires on every blocked request: the top rule is
  // the first that names an attack.
  const topRule = w?.topRules?.find((r) => r.category !== "anomaly") ?? w?.topRules?.[0];
  const attacks = (q: Record<string, string>) => pageHref("attacks", q);
  return (
    <Panel title={props.rightNow ? "Attacks right now" : "Attacks"} id="ov-attacks" span2 unavailable={why}>
      {!w ? (
        <Loading />
      ) : (
        <>
          <RangeNote id="ov-attacks-window" choice={props.choice} label={props.label} doc={w}>
            {num(w?.eventsAnalyzed ?? 0)} audit events with a rule match; per {per}.
          </RangeNote>
          <div class="live-counters">
            <Counter id="ov-blocked" label="Blocked" value={w?.blocked} level="blocked">
              {timeline ? (
                <Sparkline id="spark-blocked" kind="blocked" points={timelineSeries(items, (b) => b.blocked)} step={step} span={span} label={`Blocked per ${per}`} />
              ) : (
                <span class="muted small">{props.timelineError || "loading…"}</span>
              )}
            </Counter>
            <Counter id="ov-detected" label="Detected, not blocked" value={w?.detected} level="detected">
              {timeline && <Sparkline id="spark-detected" kind="detected" points={timelineSeries(items, (b) => b.detected)} step={step} span={span} label={`Detected per ${per}`} />}
            </Counter>
            <Counter id="ov-not-blocked" label="Not blocked despite the score" value={w?.blockingNotEffective} level={w?.blockingNotEffective ? "blocked" : undefined}>
              <span class="muted small">anomaly score reached, request let through</span>
            </Counter>
          </div>
          <KV
            rows={[
              [
                "Top attacker",
                topClient ? (
                  <span id="ov-top-client">
                    <a href={attacks({ ip: topClient.key })} onClick={onLinkClick}>
                      {topClient.key}
                    </a>{" "}
                    <span class="muted">({num(topClient.count)} events)</span>
                  </span>
                ) : (
                  "none"
                ),
              ],
              [
                "Top rule",
                topRule ? (
                  <span id="ov-top-rule">
                    <a href={attacks({ ruleId: topRule.ruleId })} onClick={onLinkClick}>
                      {topRule.ruleId}
                    </a>{" "}
                    <span class="muted">
                      ({num(topRule.count)}×){topRule.message ? " " + topRule.message : ""}
                    </span>
                  </span>
                ) : (
                  "none"
                ),
              ],
              ["Verdict", w.blockingStatus ? <VerdictBadge id="ov-verdict" status={w.blockingStatus} drift={w.blockingDriftWarning === true} /> : "…"],
            ]}
          />
        </>
      )}
    </Panel>
  );
}
