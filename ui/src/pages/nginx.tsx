import { useEffect } from "preact/hooks";
import { Badge, Classes, errorText, KV, Loading, Panel, resultError } from "../components";
import { asNumber, bytes, hitRatio, isObject, num } from "../format";
import { HealthDoc, isOff, NotConfigured, SourcesPanel, StubPanel, StubStatus } from "../nginx_sources";
import { useJSON, useTick } from "../poll";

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

function Upstreams(props: { raw: Record<string, unknown> }) {
  const groups = obj(obj(props.raw.upstreams).groups);
  const names = Object.keys(groups).sort();
  if (names.length === 0) return <p class="muted">No upstream groups.</p>;
  return (
    <div class="table-wrap">
      <table id="upstream-peers">
        <thead>
          <tr>
            <th scope="col">Group</th>
            <th scope="col">Peer</th>
            <th scope="col">State</th>
            <th scope="col" class="num">Requests</th>
            <th scope="col" class="num">Fails</th>
            <th scope="col" class="num">Busy</th>
            <th scope="col" class="num">5xx</th>
          </tr>
        </thead>
        <tbody>
          {names.flatMap((g) => {
            const peers = obj(groups[g]).peers;
            if (!Array.isArray(peers) || peers.length === 0)
              return [
                <tr key={g}>
                  <th scope="row">{g}</th>
                  <td colSpan={6} class="muted">
                    no peers
                  </td>
                </tr>,
              ];
            return peers.map((p, i) => {
              const peer = obj(p);
              const health = obj(peer.health);
              let fails = asNumber(health.fails);
              if (fails === 0) fails = asNumber(peer.current_fails);
              const busy = asNumber(health.busy);
              const five = asNumber(obj(peer.responses)["5xx"]);
              const down = peer.down === true;
              // Counted as degraded in the summary line by the same rule.
              const failing = fails > 0 || busy > 0 || five > 0;
              const name = String(peer.peer ?? peer.server ?? peer.name ?? "peer " + (i + 1));
              return (
                <tr key={g + i} class={down ? "row-down" : failing ? "row-failing" : ""}>
                  <th scope="row">{i === 0 ? g : ""}</th>
                  <td class="path">{name}</td>
                  <td>{down ? <Badge level="critical">down</Badge> : failing ? <Badge level="warning">degraded</Badge> : <Badge level="ok">up</Badge>}</td>
                  <td class="num">{num(peer.requests ?? 0)}</td>
                  <td class="num">{num(fails)}</td>
                  <td class="num">{num(busy)}</td>
                  <td class="num">{num(five)}</td>
                </tr>
              );
            });
          })}
        </tbody>
      </table>
    </div>
  );
}

function CacheZones(props: { raw: Record<string, unknown>; summary: Record<string, number> }) {
  const zones = obj(obj(props.raw.cache).zones);
  const names = Object.keys(zones).sort();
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
      {names.length > 0 && (
        <div class="table-wrap">
          <table id="cache-zones">
            <thead>
              <tr>
                <th scope="col">Zone</th>
                <th scope="col" class="num">Hit</th>
                <th scope="col" class="num">Miss</th>
                <th scope="col" class="num">Expired</th>
                <th scope="col" class="num">Hit ratio</th>
              </tr>
            </thead>
            <tbody>
              {names.map((z) => {
                const r = obj(obj(zones[z]).responses);
                const hit = asNumber(r.hit);
                return (
                  <tr key={z}>
                    <th scope="row">{z}</th>
                    <td class="num">{num(hit)}</td>
                    <td class="num">{num(asNumber(r.miss))}</td>
                    <td class="num">{num(asNumber(r.expired))}</td>
                    <td class="num">{hitRatio(r.hit, r.miss, r.expired)}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </>
  );
}

function LimitZones(props: { raw: Record<string, unknown>; summary: Live["limitsSummary"] }) {
  const raw = obj(props.raw.limits);
  const rows: [string, string, Record<string, unknown>][] = [];
  for (const kind of ["limit_req", "limit_conn"]) {
    for (const [z, v] of Object.entries(obj(raw[kind]))) rows.push([kind, z, obj(v)]);
  }
  return (
    <>
      <KV
        rows={[
          ["Requests rejected", num(props.summary.limitReqRejected)],
          ["Connections rejected", num(props.summary.limitConnRejected)],
        ]}
      />
      {rows.length > 0 && (
        <div class="table-wrap">
          <table id="limit-zones">
            <thead>
              <tr>
                <th scope="col">Kind</th>
                <th scope="col">Zone</th>
                <th scope="col" class="num">Passed</th>
                <th scope="col" class="num">Rejected</th>
              </tr>
            </thead>
            <tbody>
              {rows.map(([kind, z, v]) => (
                <tr key={kind + z} class={asNumber(v.rejected) > 0 ? "row-failing" : ""}>
                  <td>{kind}</td>
                  <th scope="row">{z}</th>
                  <td class="num">{v.passed === undefined ? "–" : num(v.passed)}</td>
                  <td class="num">{num(v.rejected ?? 0)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </>
  );
}

// A count of the first key present (even when it holds null), as the
// agent reads bytes_in/received and bytes_out/sent of the connections.
function firstOf(v: Record<string, unknown>, keys: string[]): unknown {
  for (const k of keys) if (k in v) return v[k] ?? 0;
  return undefined;
}

// Server or location zones of the telemetry document's http object.
function Zones(props: { http: unknown; kind: "server_zones" | "location_zones"; label: string; id: string }) {
  const zones = obj(obj(props.http)[props.kind]);
  const names = Object.keys(zones).sort();
  if (names.length === 0) return <p class="muted">No {props.label.toLowerCase()}s.</p>;
  return (
    <div class="table-wrap">
      <table id={props.id}>
        <thead>
          <tr>
            <th scope="col">{props.label}</th>
            <th scope="col" class="num">Requests</th>
            <th scope="col" class="num">Bytes in</th>
            <th scope="col" class="num">Bytes out</th>
          </tr>
        </thead>
        <tbody>
          {names.map((z) => {
            const v = obj(zones[z]);
            const bin = firstOf(v, ["bytes_in", "received"]);
            const bout = firstOf(v, ["bytes_out", "sent"]);
            return (
              <tr key={z}>
                <th scope="row" class="path">{z}</th>
                <td class="num">{num(v.requests ?? "–")}</td>
                <td class="num">{bin === undefined ? "–" : num(bin)}</td>
                <td class="num">{bout === undefined ? "–" : num(bout)}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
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
