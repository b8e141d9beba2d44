import { useEffect } from "preact/hooks";
import { reportMode } from "../mode";
import { Badge, Flag, KV, Loading, Panel, PendingNote, resultError } from "../components";
import { bytes, duration, num, when } from "../format";
import { NginxCard } from "../nginx_sources";
import { useJSON, useTick } from "../poll";
import { onLinkClick, pageHref } from "../router";

type Alert = { severity: string; code: string; message: string; source: string; details?: unknown };
type LogSource = { enabled: boolean; tier: string; path: string; exists: boolean; sizeBytes: number; eventsAnalyzed: number };
export type OverviewDoc = {
  product: { name: string; version: string; edition: string; mode: string; stream: string };
  agent: { status: string; uptimeSeconds: number; startedAt: string };
  nginx: {
    available: boolean;
    nginxVersion?: string;
    moduleVersion?: string;
    requestsTotal: number | string;
    activeRequests: number;
    responses: Record<string, number>;
    bytesIn: number;
    bytesOut: number;
    errors?: { source: string; message: string }[];
  };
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
  upstreams: { groups: number; peers: number; down: number; degraded: number; busy: number; fails: number };
  cache: { zones: number; hit: number; miss: number; expired: number; dynamic: number };
  limits: { limitReqRejected: number; limitConnRejected: number };
  logAnalytics: { nginxAccess: LogSource; wafAudit: LogSource };
  alerts: Alert[] | null;
};
export type DashboardVerdict = { blockingStatus: string; blockingEffective: boolean; blockingReady: boolean; blockingDriftWarning: boolean };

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

function LogRow(props: { name: string; s: LogSource | undefined }) {
  const s = props.s;
  if (!s) return null;
  return (
    <tr>
      <th scope="row">{props.name}</th>
      <td class="path">{s.path}</td>
      <td>{!s.enabled ? <Badge level="neutral">disabled</Badge> : s.exists ? <Badge level="ok">present</Badge> : <Badge level="warning">missing</Badge>}</td>
      <td class="num">{bytes(s.sizeBytes)}</td>
      <td class="num">{num(s.eventsAnalyzed)}</td>
    </tr>
  );
}

export function Overview(props: { onUpdate: (d: Date | null) => void }) {
  const tick = useTick();
  const ov = useJSON<OverviewDoc>("/api/v1/overview", undefined, tick);
  const dash = useJSON<DashboardVerdict>("/api/v1/waf/dashboard", undefined, tick);
  useEffect(() => props.onUpdate(ov.at), [ov.at]);
  const mode = ov.result && ov.result.ok ? ov.result.data.waf.mode : null;
  useEffect(() => reportMode(mode), [mode]);
  const err = resultError(ov.result);
  if (!ov.result) return <Loading />;
  if (err || !ov.result.ok) return <Panel title="Overview" unavailable={err} />;
  const d = ov.result.data;
  const w = d.waf;
  const verdict = dash.result && dash.result.ok ? dash.result.data : null;
  return (
    <div class="grid" id="overview" data-ready="true">
      <Panel title="Status" id="ov-status">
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
      </Panel>
      <Panel title="Alerts" id="ov-alerts" span2>
        <Alerts alerts={d.alerts} />
      </Panel>
      <NginxCard d={d} />
      <Panel title="WAF" id="ov-waf" unavailable={w.available ? null : alertsFrom(d.alerts, "waf") || "no ModSecurity module or configuration found"}>
        <KV
          rows={[
            ["Engine mode", <><strong class="mode">{w.mode}</strong>{w.modePending && <PendingNote />}</>],
            ["Enabled", <Flag on={w.enabled} />],
            ["Core Rule Set", w.crsConfigured ? `configured${w.crsVersion ? ", " + w.crsVersion : ""}${w.crsRulesCount ? ", " + num(w.crsRulesCount) + " rule files" : ""}` : w.crsAvailable ? "installed, not configured" : "not found"],
            ["Blocking", verdict ? <Badge id="ov-verdict" level={verdict.blockingDriftWarning ? "critical" : verdict.blockingStatus === "Blocking effective" ? "ok" : "warning"}>{verdict.blockingStatus}</Badge> : resultError(dash.result) || "…"],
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
      <Panel title="GeoIP" id="ov-geoip" unavailable={d.geoip.available ? null : alertsFrom(d.alerts, "geoip") || `no GeoIP database (${d.geoip.source})`}>
        <KV
          rows={[
            ["Active", <Flag on={d.geoip.active} bad={false} />],
            ["Provider", d.geoip.provider],
            ["Source", d.geoip.source],
          ]}
        />
      </Panel>
      <Panel title="Log sources" id="ov-logs" wide>
        <div class="table-wrap">
          <table>
            <thead>
              <tr>
                <th scope="col">Log</th>
                <th scope="col">Path</th>
                <th scope="col">State</th>
                <th scope="col" class="num">Size</th>
                <th scope="col" class="num">Events analysed</th>
              </tr>
            </thead>
            <tbody>
              <LogRow name="nginx access" s={d.logAnalytics.nginxAccess} />
              <LogRow name="WAF audit" s={d.logAnalytics.wafAudit} />
            </tbody>
          </table>
        </div>
      </Panel>
    </div>
  );
}
