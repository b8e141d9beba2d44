import { useEffect } from "preact/hooks";
import { reportMode } from "../mode";
import { Badge, Flag, KV, Loading, Panel, PendingNote, resultError } from "../components";
import { bytes, duration, num, when } from "../format";
import { AttacksPanel, TrafficPanel, TrafficDoc, WafSummary, WafTimeline } from "../live";
import { NginxCard, OverviewNginx } from "../nginx_sources";
import { Result } from "../api";
import { askEarly, useJSON, useTick } from "../poll";
import { bucketFor, Choice, choiceOf, ModeHistory, rangeQuery, rangeRefusal, rightNow, spanLabel, spanSeconds } from "../range";
import { RangePicker, ranged, usePageRange } from "../range_picker";
import { Column, Table } from "../table";
import { onLinkClick, pageHref } from "../router";

type Alert = { severity: string; code: string; message: string; source: string; details?: unknown };
type LogSource = { enabled: boolean; tier: string; path: string; exists: boolean; sizeBytes: number; eventsAnalyzed: number };
export type OverviewDoc = OverviewNginx & {
  product: { name: string; version: string; edition: string; mode: string; stream: string };
  agent: { status: string; uptimeSeconds: number; startedAt: string };
  waf: {
    available: boolean;
    enabled: boolean;
    mode: string;
    crsAvailable: boolean;
    crsConfigured: boolean;
    crsVersion?: string;
    crsRulesCount?: number;
    auditAnalyticsEnabled: boolean;
    tier: string;
    modePending?: boolean;
  };
  geoip: { available: boolean; active: boolean; provider: string; source: string };
  logAnalytics: { nginxAccess: LogSource; wafAudit: LogSource };
  alerts: Alert[] | null;
};

// What the alerts of one source say, for a panel whose source is missing.
function alertsFrom(alerts: Alert[] | null, source: string): string {
  return (alerts || [])
    .filter((a) => a.source === source || a.source.startsWith(source + "."))
    .map((a) => a.message)
    .join("; ");
}

const severityOrder: Record<string, number> = { critical: 0, warning: 1, info: 2 };

export function Alerts(props: { alerts: Alert[] | null | undefined }) {
  const list = [...(props.alerts || [])].sort((a, b) => (severityOrder[a.severity] ?? 3) - (severityOrder[b.severity] ?? 3));
  if (list.length === 0) return <p class="muted">No alerts.</p>;
  return (
    <ul class="alerts">
      {list.map((a, i) => (
        <li key={i} class={"alert sev-" + a.severity}>
          <Badge level={a.severity} />
          <span class="alert-code">{a.code}</span>
          <span class="alert-msg">{a.message}</span>
          <span class="alert-src muted">{a.source}</span>
        </li>
      ))}
    </ul>
  );
}

type LogRow = { name: string; s: LogSource };

const logColumns: Column<LogRow>[] = [
  { header: "Log", cell: (r) => r.name, rowHeader: true },
  { header: "Path", cell: (r) => r.s.path, class: "path" },
  { header: "State", cell: (r) => (!r.s.enabled ? <Badge level="neutral">disabled</Badge> : r.s.exists ? <Badge level="ok">present</Badge> : <Badge level="warning">missing</Badge>) },
  { header: "Size", cell: (r) => bytes(r.s.sizeBytes), num: true },
  { header: "Events analysed", cell: (r) => num(r.s.eventsAnalyzed), num: true },
];

function LogSources(props: { logs: OverviewDoc["logAnalytics"] }) {
  const rows = [
    { name: "nginx access", s: props.logs.nginxAccess },
    { name: "WAF audit", s: props.logs.wafAudit },
  ].filter((r): r is LogRow => !!r.s);
  return <Table columns={logColumns} rows={rows} rowKey={(r) => r.name} class="words" />;
}

// The WAF's setup as the overview document tells it; the verdict and what
// the WAF did are in the attacks panel.
function WafCard(props: { w: OverviewDoc["waf"]; alerts: Alert[] | null }) {
  const w = props.w;
  return (
    <Panel title="WAF" id="ov-waf" unavailable={w.available ? null : alertsFrom(props.alerts, "waf") || "no ModSecurity module or configuration found"}>
      <KV
        rows={[
          ["Engine mode", <><strong class="mode">{w.mode}</strong>{w.modePending && <PendingNote />}</>],
          ["Enabled", <Flag on={w.enabled} />],
          ["Core Rule Set", w.crsConfigured ? `configured${w.crsVersion ? ", " + w.crsVersion : ""}${w.crsRulesCount ? ", " + num(w.crsRulesCount) + " rule files" : ""}` : w.crsAvailable ? "installed, not configured" : "not found"],
          ["Audit analytics", w.auditAnalyticsEnabled ? `on (${w.tier})` : "off"],
        ]}
      />
      <p>
        <a href={pageHref("waf")} onClick={onLinkClick}>
          WAF details →
        </a>{" "}
        <a href={pageHref("attacks")} onClick={onLinkClick}>
          Attacks →
        </a>
      </p>
    </Panel>
  );
}

// The overview draws each panel as soon as its own document is in: the
// traffic and WAF activity never wait for the collection of every source,
// nor the other way round. The documents are asked for in parallel and
// again on every refresh. The traffic answers for the page's range (the
// access window without one), the attacks for the range or right now.
function docsFor(choice: Choice, history: Result<ModeHistory> | null) {
  const now = choice.kind === "window" ? rightNow : choice;
  const bucket = bucketFor(spanSeconds(now, history && history.ok ? history.data : null));
  return {
    overview: ["/api/v1/overview", undefined],
    summary: ranged("/api/v1/waf/audit/summary", { rulesOnly: true, verdict: true }, rangeQuery(now, "audit", history)),
    traffic: ranged("/api/v1/nginx/logs/traffic", { top: 1 }, rangeQuery(choice, "access", history)),
    timeline: ranged("/api/v1/waf/timeline", { rulesOnly: true, bucket }, rangeQuery(now, "audit", history)),
    now,
    bucket,
  } as const;
}

// For a console that starts on the overview: its documents (and the mode
// history its range picker reads) are on their way while the console
// renders for the first time.
export function askOverviewEarly(): void {
  const d = docsFor(choiceOf(new URLSearchParams(location.search)), null);
  askEarly("/api/v1/waf/mode/history");
  for (const [path, query] of [d.overview, d.summary, d.traffic, d.timeline]) if (path) askEarly(path, query);
}

export function Overview(props: { onUpdate: (d: Date | null) => void; query: URLSearchParams }) {
  const tick = useTick();
  const range = usePageRange(props.query, tick);
  const docs = docsFor(range.choice, range.history);
  const ov = useJSON<OverviewDoc>(...docs.overview, tick);
  const summary = useJSON<WafSummary>(...docs.summary, tick);
  const traffic = useJSON<TrafficDoc>(...docs.traffic, tick);
  const timeline = useJSON<WafTimeline>(...docs.timeline, tick);
  useEffect(() => props.onUpdate(ov.at), [ov.at]);
  const mode = ov.result && ov.result.ok ? ov.result.data.waf.mode : null;
  useEffect(() => reportMode(mode), [mode]);
  const d = ov.result && ov.result.ok ? ov.result.data : null;
  const ovErr = resultError(ov.result);
  const complete = [ov, summary, traffic, timeline].every((l) => l.result !== null);
  return (
    <div class="grid" id="overview" data-ready={ov.result ? "true" : undefined} data-complete={complete ? "true" : undefined}>
      <RangePicker range={range} refusal={rangeRefusal([summary.result, traffic.result, timeline.result])} />
      <Panel title="Status" id="ov-status" unavailable={ovErr}>
        {!d ? (
          <Loading />
        ) : (
          <>
            <p class={"big status-" + d.agent.status}>
              <Badge level={d.agent.status}>{d.agent.status.toUpperCase()}</Badge>
            </p>
            <KV
              rows={[
                ["Product", `${d.product.name} ${d.product.version} (${d.product.edition})`],
                ["Stream", d.product.stream],
                ["Agent uptime", duration(d.agent.uptimeSeconds)],
                ["Started (UTC)", when(d.agent.startedAt)],
              ]}
            />
          </>
        )}
      </Panel>
      <TrafficPanel doc={traffic.result && traffic.result.ok ? traffic.result.data : null} error={resultError(traffic.result)} choice={range.choice} label={range.label} />
      <AttacksPanel
        summary={summary.result && summary.result.ok ? summary.result.data : null}
        summaryError={resultError(summary.result)}
        timeline={timeline.result && timeline.result.ok ? timeline.result.data : null}
        timelineError={resultError(timeline.result)}
        choice={docs.now}
        label={range.choice.kind === "window" ? spanLabel(rightNow, null) : range.label}
        rightNow={range.choice.kind === "window"}
        bucket={docs.bucket}
      />
      <Panel title="Alerts" id="ov-alerts" span2 unavailable={ovErr}>
        {!d ? <Loading /> : <Alerts alerts={d.alerts} />}
      </Panel>
      {d ? <NginxCard d={d} /> : <Panel title="NGINX" id="ov-nginx" unavailable={ovErr}><Loading /></Panel>}
      {d ? <WafCard w={d.waf} alerts={d.alerts} /> : <Panel title="WAF" id="ov-waf" unavailable={ovErr}><Loading /></Panel>}
      <Panel title="GeoIP" id="ov-geoip" unavailable={ovErr || (d && !d.geoip.available ? alertsFrom(d.alerts, "geoip") || `no GeoIP database (${d.geoip.source})` : null)}>
        {!d ? (
          <Loading />
        ) : (
          <KV
            rows={[
              ["Active", <Flag on={d.geoip.active} bad={false} />],
              ["Provider", d.geoip.provider],
              ["Source", d.geoip.source],
            ]}
          />
        )}
      </Panel>
      <Panel title="Log sources" id="ov-logs" wide unavailable={ovErr}>
        {!d ? <Loading /> : <LogSources logs={d.logAnalytics} />}
      </Panel>
    </div>
  );
}
