import { useEffect } from "preact/hooks";
import { Badge, FileStatus, fileUnavailable, KV, Loading, PageInfo, Pager, Panel, resultError, TopList } from "../components";
import { num, sortedCounts, when } from "../format";
import { useJSON, useTick } from "../poll";
import { setQuery } from "../router";

type AccessEvent = {
  ts?: string;
  remote_addr?: string;
  method?: string;
  host?: string;
  uri?: string;
  request_uri?: string;
  status: number;
  bytes_sent?: number;
  request_time?: number;
  upstream_cache_status?: string;
  upstream_status?: string;
  user_agent?: string;
  geoip?: { country_code?: string };
};
type AccessPage = { file: FileStatus; count: number; page: PageInfo; events: AccessEvent[] | null };
type AccessSummary = {
  file: FileStatus;
  eventsAnalyzed: number;
  statusClasses: Record<string, number>;
  methods: Record<string, number>;
  cacheStatuses: Record<string, number>;
  countries: Record<string, number>;
  topIps: { key: string; count: number }[];
  topUserAgents: { key: string; count: number }[];
  slowRequests: number;
  upstreamErrors: number;
};

const pageSize = 25;

function statusLevel(s: number): string {
  return s >= 500 ? "critical" : s >= 400 ? "warning" : s >= 300 ? "neutral" : "ok";
}

export function AccessLog(props: { onUpdate: (d: Date | null) => void; query: URLSearchParams }) {
  const tick = useTick();
  const offset = Math.max(0, parseInt(props.query.get("offset") || "0", 10) || 0);
  const page = useJSON<AccessPage>("/api/v1/nginx/logs/page", { limit: pageSize, offset }, tick);
  const summary = useJSON<AccessSummary>("/api/v1/nginx/logs/summary", undefined, tick);
  useEffect(() => props.onUpdate(page.at), [page.at]);
  if (!page.result) return <Loading />;
  const p = page.result.ok ? page.result.data : null;
  const why = resultError(page.result) || (p ? fileUnavailable(p.file) : null);
  const s = summary.result && summary.result.ok ? summary.result.data : null;
  const sWhy = resultError(summary.result) || (s ? fileUnavailable(s.file) : null);
  return (
    <div class="grid" id="access" data-ready="true">
      <Panel title="Summary" id="acc-summary" unavailable={sWhy}>
        {!s ? (
          <Loading />
        ) : (
          <>
            <KV
              rows={[
                ["Requests analysed", num(s.eventsAnalyzed)],
                ["Slow requests", num(s.slowRequests)],
                ["Upstream errors (5xx)", num(s.upstreamErrors)],
              ]}
            />
            <h3>Status classes</h3>
            <TopList items={sortedCounts(s.statusClasses)} label="Status classes" />
            <h3>Methods</h3>
            <TopList items={sortedCounts(s.methods)} label="Methods" />
            <h3>Cache statuses</h3>
            <TopList items={sortedCounts(s.cacheStatuses)} label="Cache statuses" empty="no cached responses" />
          </>
        )}
      </Panel>
      <Panel title="Top client addresses" id="acc-ips" unavailable={sWhy}>
        {s && <TopList items={s.topIps} label="Top client addresses" />}
      </Panel>
      <Panel title="Top user agents" id="acc-uas" unavailable={sWhy}>
        {s && <TopList items={s.topUserAgents} label="Top user agents" />}
      </Panel>
      <Panel title="Requests" id="acc-events" wide unavailable={why}>
        {p && (
          <>
            <div class="table-wrap">
              <table id="access-events">
                <thead>
                  <tr>
                    <th scope="col">Time (UTC)</th>
                    <th scope="col">Client</th>
                    <th scope="col">Request</th>
                    <th scope="col">Status</th>
                    <th scope="col" class="num">Bytes</th>
                    <th scope="col" class="num">Time (s)</th>
                    <th scope="col">Cache</th>
                    <th scope="col">User agent</th>
                  </tr>
                </thead>
                <tbody>
                  {(p.events || []).map((e, i) => (
                    <tr key={i}>
                      <td class="nowrap">{when(e.ts)}</td>
                      <td class="nowrap">
                        {e.remote_addr || "–"} {e.geoip?.country_code && e.geoip.country_code !== "ZZ" ? `(${e.geoip.country_code})` : ""}
                      </td>
                      <td class="uri">{`${e.method || ""} ${e.host ? e.host : ""}${e.request_uri || e.uri || ""}`}</td>
                      <td>
                        <Badge level={statusLevel(e.status)}>{String(e.status)}</Badge>
                      </td>
                      <td class="num">{num(e.bytes_sent ?? 0)}</td>
                      <td class="num">{e.request_time !== undefined ? e.request_time.toFixed(3) : "–"}</td>
                      <td>{e.upstream_cache_status || "–"}</td>
                      <td class="ua">{e.user_agent || "–"}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
            {(p.events || []).length === 0 && <p class="muted">No requests on this page.</p>}
            <Pager page={p.page} what="Request" onOffset={(o) => setQuery({ offset: o ? String(o) : null })} />
          </>
        )}
      </Panel>
    </div>
  );
}
