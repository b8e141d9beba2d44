import { useEffect } from "preact/hooks";
import { Badge, Classes, errorText, KV, Loading, Panel, resultError } from "../components";
import { asNumber, bytes, hitRatio, isObject, num } from "../format";
import { HealthDoc, isOff, NotConfigured, SourcesPanel, StubPanel, StubStatus } from "../nginx_sources";
import { useJSON, useTick } from "../poll";
import { Column, Table } from "../table";

type Live = {
  available: boolean;
  sourceUrl: string;
  module: { name?: string; version?: string; nginxVersion?: string; build?: string };
  connections: {
    source?: string;
    fidelity?: string;
    activeRequests: number;
    requestsTotal: number | string;
    completedRequestsTotal: number | string;
    responses: Record<string, number>;
    bytesIn: number;
    bytesOut: number;
  };
  http?: unknown;
  upstreamsSummary: Record<string, number>;
  cacheSummary: Record<string, number>;
  limitsSummary: { limitReqRejected: number; limitConnRejected: number; limitReqZones: Record<string, number>; limitConnZones: Record<string, number> };
  raw?: Record<string, unknown>;
  errors?: { source: string; message: string }[];
};

function obj(v: unknown): Record<string, unknown> {
  return isObject(v) ? v : {};
}

type Rec = Record<string, unknown>;

// The named records at a path of the telemetry document (objects of
// {name: record}, e.g. cache.zones or http.server_zones), sorted by name.
// Whatever is missing or not an object on the way counts as no records.
function records(doc: unknown, ...path: string[]): [string, Rec][] {
  let v = doc;
  for (const k of path) v = obj(v)[k];
  return Object.entries(obj(v))
    .map(([k, r]): [string, Rec] => [k, obj(r)])
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
}

// One row per peer of each upstream group; a group without peers is one
// row of its own (peer null).
type PeerRow = { group: string; first: boolean; index: number; peer: Rec | null };

function peerRows(raw: Rec): PeerRow[] {
  return records(raw, "upstreams", "groups").flatMap(([group, g]): PeerRow[] => {
    const peers = g.peers;
    if (!Array.isArray(peers) || peers.length === 0) return [{ group, first: true, index: 0, peer: null }];
    return peers.map((p, index) => ({ group, first: index === 0, index, peer: obj(p) }));
  });
}

// A peer's counters as the summary line counts them.
function peerState(p: Rec) {
  const health = obj(p.health);
  let fails = asNumber(health.fails);
  if (fails === 0) fails = asNumber(p.current_fails);
  const busy = asNumber(health.busy);
  const five = asNumber(obj(p.responses)["5xx"]);
  const down = p.down === true;
  // Counted as degraded in the summary line by the same rule.
  const failing = fails > 0 || busy > 0 || five > 0;
  return { fails, busy, five, down, failing };
}

const peerColumns: Column<PeerRow>[] = [
  { header: "Group", rowHeader: true, cell: (r) => (r.first ? r.group : "") },
  {
    header: "Peer",
    class: (r) => (r.peer ? "path" : "muted"),
    span: (r) => (r.peer ? 1 : 6),
    cell: (r) => (r.peer ? String(r.peer.peer ?? r.peer.server ?? r.peer.name ?? "peer " + (r.index + 1)) : "no peers"),
  },
  {
    header: "State",
    cell: (r) => {
      const s = peerState(r.peer!);
      return s.down ? <Badge level="critical">down</Badge> : s.failing ? <Badge level="warning">degraded</Badge> : <Badge level="ok">up</Badge>;
    },
  },
  { header: "Requests", num: true, cell: (r) => num(r.peer!.requests ?? 0) },
  { header: "Fails", num: true, cell: (r) => num(peerState(r.peer!).fails) },
  { header: "Busy", num: true, cell: (r) => num(peerState(r.peer!).busy) },
  { header: "5xx", num: true, cell: (r) => num(peerState(r.peer!).five) },
];

function Upstreams(props: { raw: Rec }) {
  return (
    <Table
      id="upstream-peers"
      columns={peerColumns}
      rows={peerRows(props.raw)}
      rowKey={(r) => r.group + "\u0000" + r.index}
      row={(r) => {
        const s = r.peer ? peerState(r.peer) : null;
        return { class: s?.down ? "row-down" : s?.failing ? "row-failing" : "" };
      }}
      empty="No upstream groups."
    />
  );
}

const cacheColumns: Column<[string, Rec]>[] = [
  { header: "Zone", rowHeader: true, cell: ([z]) => z },
  { header: "Hit", num: true, cell: ([, v]) => num(asNumber(obj(v.responses).hit)) },
  { header: "Miss", num: true, cell: ([, v]) => num(asNumber(obj(v.responses).miss)) },
  { header: "Expired", num: true, cell: ([, v]) => num(asNumber(obj(v.responses).expired)) },
  {
    header: "Hit ratio",
    num: true,
    cell: ([, v]) => {
      const r = obj(v.responses);
      return hitRatio(r.hit, r.miss, r.expired);
    },
  },
];

function CacheZones(props: { raw: Rec; summary: Record<string, number> }) {
  const s = props.summary;
  return (
    <>
      <KV
        rows={[
          ["Zones", num(s.Zones)],
          ["Overall hit ratio", hitRatio(s.Hit, s.Miss, s.Expired)],
          ["Hit / miss / expired", `${num(s.Hit)} / ${num(s.Miss)} / ${num(s.Expired)}`],
          ["Bypass / stale / dynamic", `${num(s.Bypass)} / ${num(s.Stale)} / ${num(s.Dynamic)}`],
        ]}
      />
      <Table id="cache-zones" columns={cacheColumns} rows={records(props.raw, "cache", "zones")} rowKey={([z]) => z} />
    </>
  );
}

type LimitRow = [kind: string, zone: string, v: Rec];

const limitColumns: Column<LimitRow>[] = [
  { header: "Kind", cell: ([kind]) => kind },
  { header: "Zone", rowHeader: true, cell: ([, z]) => z },
  { header: "Passed", num: true, cell: ([, , v]) => (v.passed === undefined ? "–" : num(v.passed)) },
  { header: "Rejected", num: true, cell: ([, , v]) => num(v.rejected ?? 0) },
];

function LimitZones(props: { raw: Rec; summary: Live["limitsSummary"] }) {
  const rows = ["limit_req", "limit_conn"].flatMap((kind) => records(props.raw, "limits", kind).map(([z, v]): LimitRow => [kind, z, v]));
  return (
    <>
      <KV
        rows={[
          ["Requests rejected", num(props.summary.limitReqRejected)],
          ["Connections rejected", num(props.summary.limitConnRejected)],
        ]}
      />
      <Table
        id="limit-zones"
        columns={limitColumns}
        rows={rows}
        rowKey={([kind, z]) => kind + "\u0000" + z}
        row={([, , v]) => ({ class: asNumber(v.rejected) > 0 ? "row-failing" : "" })}
      />
    </>
  );
}

// A count of the first key present (even when it holds null), as the
// agent reads bytes_in/received and bytes_out/sent of the connections.
function firstOf(v: Rec, keys: string[]): unknown {
  for (const k of keys) if (k in v) return v[k] ?? 0;
  return undefined;
}

function zoneColumns(label: string): Column<[string, Rec]>[] {
  const count = (keys: string[]) => ([, v]: [string, Rec]) => {
    const n = firstOf(v, keys);
    return n === undefined ? "–" : num(n);
  };
  return [
    { header: label, rowHeader: true, class: "path", cell: ([z]) => z },
    { header: "Requests", num: true, cell: ([, v]) => num(v.requests ?? "–") },
    { header: "Bytes in", num: true, cell: count(["bytes_in", "received"]) },
    { header: "Bytes out", num: true, cell: count(["bytes_out", "sent"]) },
  ];
}

// Server or location zones of the telemetry document's http object.
function Zones(props: { http: unknown; kind: "server_zones" | "location_zones"; label: string; id: string }) {
  return (
    <Table
      id={props.id}
      columns={zoneColumns(props.label)}
      rows={records(props.http, props.kind)}
      rowKey={([z]) => z}
      empty={`No ${props.label.toLowerCase()}s.`}
    />
  );
}

const telemetryPanels = ["Live counters", "Server zones", "Location zones", "Upstreams", "Cache zones", "Limit zones"];

export function Nginx(props: { onUpdate: (d: Date | null) => void }) {
  const tick = useTick();
  const live = useJSON<Live>("/api/v1/nginx/live", undefined, tick);
  const stub = useJSON<StubStatus>("/api/v1/nginx/stub-status", undefined, tick);
  const health = useJSON<HealthDoc>("/api/v1/health", undefined, tick);
  useEffect(() => props.onUpdate(live.at), [live.at]);
  if (!live.result) return <Loading />;
  const err = resultError(live.result);
  const l = live.result.ok ? live.result.data : null;
  const s = stub.result && stub.result.ok ? stub.result.data : null;
  // stub_status has a panel when its URL is set (or its route failed).
  const stubPanel =
    stub.result && (!stub.result.ok || (s && (s.sourceUrl || "").trim() !== "")) ? (
      <StubPanel stub={s} error={resultError(stub.result)} />
    ) : null;
  const sourcesPanel = <SourcesPanel health={health.result && health.result.ok ? health.result.data : null} error={resultError(health.result)} />;

  if (l && isOff(l.sourceUrl)) {
    return (
      <div class="grid" id="nginx" data-ready="true">
        {stubPanel}
        <Panel title="Telemetry" id="ng-telemetry">
          <NotConfigured>nginx.statusUrl is off: no live counters, zones, upstreams, cache or limit zones without the telemetry document.</NotConfigured>
        </Panel>
        {sourcesPanel}
      </div>
    );
  }
  const why = err || (l && !l.available ? errorText(l.errors) || "telemetry unavailable" : null);
  if (!l || why) {
    return (
      <div class="grid" id="nginx" data-ready="true">
        {telemetryPanels.map((t) => (
          <Panel title={t} key={t} unavailable={why} />
        ))}
        {stubPanel}
        {sourcesPanel}
      </div>
    );
  }
  const raw = l.raw || {};
  const c = l.connections;
  const u = l.upstreamsSummary;
  return (
    <div class="grid" id="nginx" data-ready="true">
      <Panel title="Live counters" id="ng-live">
        <KV
          rows={[
            ["Requests", num(c.requestsTotal)],
            ["Completed", num(c.completedRequestsTotal)],
            ["Active requests", num(c.activeRequests)],
            ["Bytes in", bytes(c.bytesIn)],
            ["Bytes out", bytes(c.bytesOut)],
            ["Source", `${c.source || "–"} (${c.fidelity || "–"})`],
            ["nginx / module", `${l.module.nginxVersion || "–"} / ${l.module.version || "–"}`],
          ]}
        />
        <Classes classes={c.responses} />
      </Panel>
      <Panel title="Server zones" id="ng-zones" span2>
        <Zones http={l.http} kind="server_zones" label="Server zone" id="server-zones" />
      </Panel>
      <Panel title="Location zones" id="ng-locations" span2>
        <Zones http={l.http} kind="location_zones" label="Location zone" id="location-zones" />
      </Panel>
      {stubPanel}
      <Panel title="Upstreams" id="ng-upstreams" wide>
        <p class="summary-line">
          {num(u.Groups)} groups · {num(u.Peers)} peers · <span class={u.Down ? "bad-text" : ""}>{num(u.Down)} down</span> ·{" "}
          <span class={u.Degraded ? "warn-text" : ""}>{num(u.Degraded)} degraded</span> · {num(u.Fails)} fails · {num(u.Busy)} busy · {num(u["5xx"])} 5xx
        </p>
        <Upstreams raw={raw} />
      </Panel>
      <Panel title="Cache zones" id="ng-cache">
        <CacheZones raw={raw} summary={l.cacheSummary} />
      </Panel>
      <Panel title="Limit zones" id="ng-limits">
        <LimitZones raw={raw} summary={l.limitsSummary} />
      </Panel>
      {sourcesPanel}
    </div>
  );
}
