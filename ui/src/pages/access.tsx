import { useEffect } from "preact/hooks";
import { Badge, FileStatus, fileUnavailable, KV, Loading, PageInfo, Pager, Panel, resultError, TopList } from "../components";
import { FilterFold } from "../filter_fold";
import { num, parseTime, sortedCounts, when } from "../format";
import { useJSON, useTick } from "../poll";
import { answeredSpan, choiceUpdates, Ranged, rangeRefusal } from "../range";
import { RangeNote } from "../range_note";
import { RangePicker, ranged, usePageRange } from "../range_picker";
import { onLinkClick, pageHref, setQuery } from "../router";
import { StatusChart, TrafficPoint } from "../status_chart";
import { Column, Table } from "../table";

type AccessEvent = {
  ts?: string;
  request_id?: string;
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
type AccessPage = Ranged & { file: FileStatus; count: number; page: PageInfo; events: AccessEvent[] | null };
type AccessSummary = Ranged & {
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
type Traffic = Ranged & { file: FileStatus; series: { bucketSeconds: number; points: TrafficPoint[] }; totals: { requests: number; untimed: number } };
type AuditCard = { id: string; ts?: string; client_ip?: string; method?: string; uri?: string; status: number };
type AuditCards = { cards: AuditCard[] };

const pageSize = 25;

// The filters, named as the API names them; the traffic document takes all
// but the user agent. The time range is the range picker's.
const filterKeys = ["status", "client", "path", "userAgent"] as const;
type FilterKey = (typeof filterKeys)[number];
const filterLabels: Record<FilterKey, string> = {
  status: "Status",
  client: "Client",
  path: "Path prefix",
  userAgent: "User agent",
};
const filterHints: Record<FilterKey, string> = {
  status: "4xx or 403,404",
  client: "203.0.113.7",
  path: "/api/",
  userAgent: "curl",
};

function filtersOf(q: URLSearchParams): Partial<Record<FilterKey, string>> {
  const f: Partial<Record<FilterKey, string>> = {};
  for (const k of filterKeys) {
    const v = (q.get(k) || "").trim();
    if (v) f[k] = v;
  }
  return f;
}

// The page's URL with one filter set (or removed), back on the first page.
function filterHref(key: FilterKey, value: string | null): string {
  const p = new URLSearchParams(location.search);
  if (value) p.set(key, value);
  else p.delete(key);
  p.delete("offset");
  return pageHref("access", p);
}

function statusLevel(s: number): string {
  return s >= 500 ? "critical" : s >= 400 ? "warning" : s >= 300 ? "neutral" : "ok";
}

const pad = (n: number) => String(n).padStart(2, "0");
function isoMinute(d: Date): string {
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}T${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:00Z`;
}

// Where a blocked request's audit event is. ModSecurity names a transaction
// by its own unique id unless the edge hands it nginx's $request_id
// (modsecurity_transaction_id); so the event is found by that id, else by
// client, status, request and a time within two seconds. Without a match the
// link lists the client's attacks in the request's minute.
function auditLink(e: AccessEvent, cards: AuditCard[] | null): { href: string; exact: boolean } | null {
  const client = e.remote_addr || "";
  if (!client) return null;
  const t = parseTime(e.ts);
  if (cards) {
    const byId = e.request_id ? cards.find((c) => c.id === e.request_id) : undefined;
    const uri = e.request_uri || e.uri || "";
    const near = (c: AuditCard) => {
      const ct = parseTime(c.ts);
      return t && ct ? Math.abs(ct.getTime() - t.getTime()) : Infinity;
    };
    const same = byId
      ? [byId]
      : cards
          .filter((c) => c.client_ip === client && c.status === e.status && (c.method || "") === (e.method || c.method || "") && c.uri === uri && near(c) <= 2000)
          .sort((a, b) => near(a) - near(b));
    if (same.length) return { href: pageHref("attacks", { ip: client, incident: same[0].id }), exact: true };
  }
  if (!t) return { href: pageHref("attacks", { ip: client }), exact: false };
  return { href: pageHref("attacks", { ip: client, at: isoMinute(t), bucket: "minute" }), exact: false };
}

function Chips(props: { filters: Partial<Record<FilterKey, string>> }) {
  const entries = Object.entries(props.filters) as [FilterKey, string][];
  if (entries.length === 0) return null;
  return (
    <ul class="chips" id="access-chips" aria-label="Active filters">
      {entries.map(([k, v]) => (
        <li class="chip" key={k} data-key={k}>
          <span>
            {filterLabels[k]}: <strong>{v}</strong>
          </span>
          <a href={filterHref(k, null)} onClick={onLinkClick} aria-label={`Remove the filter ${filterLabels[k]} ${v}`}>
            ×
          </a>
        </li>
      ))}
    </ul>
  );
}

function FilterForm(props: { filters: Partial<Record<FilterKey, string>> }) {
  return (
    <FilterFold id="access-filters" label="Access log filters" apply="Apply" keys={filterKeys} filters={props.filters} reset={["offset"]}>
      {filterKeys.map((k) => (
        <label key={k}>
          <span>{filterLabels[k]}</span>
          <input name={k} id={"af-" + k} defaultValue={props.filters[k] || ""} placeholder={filterHints[k]} maxLength={k === "path" ? 2048 : 512} autoComplete="off" />
        </label>
      ))}
    </FilterFold>
  );
}

// The columns of the request rows; cards is the audit page the 403 rows
// are matched against (null while it loads).
function accessColumns(cards: AuditCard[] | null): Column<AccessEvent>[] {
  return [
    { header: "Time (UTC)", cell: (e) => when(e.ts), class: "nowrap" },
    {
      header: "Client",
      class: "nowrap",
      cell: (e) => (
        <>
          {e.remote_addr ? (
            <a class="fl" href={filterHref("client", e.remote_addr)} onClick={onLinkClick} title={`Show only client ${e.remote_addr}`}>
              {e.remote_addr}
            </a>
          ) : (
            "–"
          )}{" "}
          {e.geoip?.country_code && e.geoip.country_code !== "ZZ" ? `(${e.geoip.country_code})` : ""}
        </>
      ),
    },
    { header: "Request", class: "uri", cell: (e) => `${e.method || ""} ${e.host ? e.host : ""}${e.request_uri || e.uri || ""}` },
    {
      header: "Status",
      cell: (e) => {
        const link = e.status === 403 ? auditLink(e, cards) : null;
        return (
          <>
            <a class="fl" href={filterHref("status", String(e.status))} onClick={onLinkClick} title={`Show only status ${e.status}`}>
              <Badge level={statusLevel(e.status)}>{String(e.status)}</Badge>
            </a>
            {link && (
              <a
                class={"audit-link" + (link.exact ? " exact" : "")}
                href={link.href}
                onClick={onLinkClick}
                title={link.exact ? "The audit event of this request" : "No audit event matched this request: the client's attacks in its minute"}
              >
                {link.exact ? "audit event" : "attacks then"}
              </a>
            )}
          </>
        );
      },
    },
    { header: "Bytes", num: true, cell: (e) => num(e.bytes_sent ?? 0) },
    { header: "Time (s)", num: true, cell: (e) => (e.request_time !== undefined ? e.request_time.toFixed(3) : "–") },
    { header: "Cache", cell: (e) => e.upstream_cache_status || "–" },
    { header: "User agent", class: "ua", cell: (e) => e.user_agent || "–" },
  ];
}

export function AccessLog(props: { onUpdate: (d: Date | null) => void; query: URLSearchParams }) {
  const tick = useTick();
  const range = usePageRange(props.query, tick);
  const rq = range.query("access");
  const offset = Math.max(0, parseInt(props.query.get("offset") || "0", 10) || 0);
  const filters = filtersOf(props.query);
  const { userAgent, ...trafficFilters } = filters;
  const page = useJSON<AccessPage>(...ranged("/api/v1/nginx/logs/page", { ...filters, limit: pageSize, offset }, rq), tick);
  const summary = useJSON<AccessSummary>(...ranged("/api/v1/nginx/logs/summary", {}, rq), tick);
  const traffic = useJSON<Traffic>(...ranged("/api/v1/nginx/logs/traffic", trafficFilters, rq), tick);
  useEffect(() => props.onUpdate(page.at), [page.at]);
  const p = page.result && page.result.ok ? page.result.data : null;
  // The blocked requests' audit events, asked for only when the page shows one.
  const blocked = (p?.events || []).some((e) => e.status === 403);
  const audit = useJSON<AuditCards>(...ranged(blocked ? "/api/v1/waf/incidents/page" : null, { status: 403, limit: 200 }, range.query("audit")), tick);
  const inRange = range.choice.kind !== "window";
  const picker = <RangePicker range={range} refusal={rangeRefusal([page.result, summary.result, traffic.result])} />;
  if (!page.result)
    return (
      <div class="grid" id="access">
        {picker}
        <Loading />
      </div>
    );
  const why = resultError(page.result) || (p ? fileUnavailable(p.file) : null);
  const s = summary.result && summary.result.ok ? summary.result.data : null;
  const sWhy = resultError(summary.result) || (s ? fileUnavailable(s.file) : null);
  const t = traffic.result && traffic.result.ok ? traffic.result.data : null;
  const tWhy = resultError(traffic.result) || (t ? fileUnavailable(t.file) : null);
  const cards = audit.result && audit.result.ok ? audit.result.data.cards : null;
  const pickBucket = (pt: TrafficPoint) => {
    const start = Date.parse(pt.t);
    if (!Number.isFinite(start) || !t) return;
    const end = new Date(start + t.series.bucketSeconds * 1000 - 1);
    setQuery(choiceUpdates({ kind: "custom", from: new Date(start).toISOString().replace(".000Z", "Z"), to: end.toISOString() }));
  };
  return (
    <div class="grid" id="access" data-ready="true">
      {picker}
      <section class="panel wide" id="acc-filters" aria-label="Access log filters">
        <Chips filters={filters} />
        <FilterForm filters={filters} />
      </section>
      <Panel title={inRange ? "Status classes over the range" : "Status classes over the window"} id="acc-chart" wide unavailable={tWhy}>
        {!t ? (
          <Loading />
        ) : (
          <>
            {inRange && <RangeNote id="acc-chart-range" choice={range.choice} label={range.label} doc={t} />}
            <StatusChart points={t.series.points} bucketSeconds={t.series.bucketSeconds} span={answeredSpan(t)} onPick={pickBucket} />
            <p class="muted small">
              {num(t.totals.requests)} requests{Object.keys(trafficFilters).length ? " matching the filters" : ""}
              {t.totals.untimed ? `, ${num(t.totals.untimed)} without a time (not drawn)` : ""}. Click a bar to show its time range only.
              {userAgent ? " The chart does not filter by user agent." : ""}
            </p>
          </>
        )}
      </Panel>
      <Panel title="Summary" id="acc-summary" unavailable={sWhy}>
        {!s ? (
          <Loading />
        ) : (
          <>
            {inRange && <RangeNote id="acc-summary-range" choice={range.choice} label={range.label} doc={s} />}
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
        {s && <TopList items={s.topIps} label="Top client addresses" href={(k) => filterHref("client", k)} onLink={onLinkClick} />}
      </Panel>
      <Panel title="Top user agents" id="acc-uas" unavailable={sWhy}>
        {s && <TopList items={s.topUserAgents} label="Top user agents" href={(k) => filterHref("userAgent", k)} onLink={onLinkClick} />}
      </Panel>
      <Panel title="Requests" id="acc-events" wide unavailable={why}>
        {p && (
          <>
            {inRange && <RangeNote id="acc-events-range" choice={range.choice} label={range.label} doc={p} />}
            <Table
              id="access-events"
              class="access-rows"
              label="Requests, newest first"
              rows={p.events || []}
              row={(e) => ({ "data-status": e.status, "data-request-id": e.request_id || undefined })}
              columns={accessColumns(cards)}
            />
            {(p.events || []).length === 0 && <p class="muted">{Object.keys(filters).length ? "No requests match the filters." : "No requests on this page."}</p>}
            <Pager page={p.page} what="Request" where={inRange ? "range" : "window"} onOffset={(o) => setQuery({ offset: o ? String(o) : null })} />
          </>
        )}
      </Panel>
    </div>
  );
}
