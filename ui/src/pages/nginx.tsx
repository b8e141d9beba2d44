import { useEffect } from "preact/hooks";
import { Badge, Classes, errorText, KV, Loading, Panel, resultError } from "../components";
import { asNumber, bytes, hitRatio, isObject, num } from "../format";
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
              const failing = fails > 0 || busy > 0 || five > 0;
              const name = String(peer.peer ?? peer.server ?? peer.name ?? "peer " + (i + 1));
              return (
                <tr key={g + i} class={down ? "row-down" : failing ? "row-failing" : ""}>
                  <th scope="row">{i === 0 ? g : ""}</th>
                  <td class="path">{name}</td>
                  <td>{down ? <Badge level="critical">down</Badge> : failing ? <Badge level="warning">failing</Badge> : <Badge level="ok">up</Badge>}</td>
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

function ServerZones(props: { http: unknown }) {
  const zones = obj(obj(props.http).server_zones);
  const names = Object.keys(zones).sort();
  if (names.length === 0) return <p class="muted">No server zones.</p>;
  return (
    <div class="table-wrap">
      <table>
        <thead>
          <tr>
            <th scope="col">Server zone</th>
            <th scope="col" class="num">Requests</th>
            <th scope="col" class="num">Bytes out</th>
          </tr>
        </thead>
        <tbody>
          {names.map((z) => {
            const v = obj(zones[z]);
            return (
              <tr key={z}>
                <th scope="row">{z}</th>
                <td class="num">{num(v.requests ?? "–")}</td>
                <td class="num">{v.bytes_out === undefined ? "–" : num(v.bytes_out)}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

export function Nginx(props: { onUpdate: (d: Date | null) => void }) {
  const tick = useTick();
  const live = useJSON<Live>("/api/v1/nginx/live", undefined, tick);
  useEffect(() => props.onUpdate(live.at), [live.at]);
  if (!live.result) return <Loading />;
  const err = resultError(live.result);
  const l = live.result.ok ? live.result.data : null;
  const why = err || (l && !l.available ? errorText(l.errors) || "telemetry unavailable" : null);
  if (!l || why) {
    return (
      <div class="grid" id="nginx" data-ready="true">
        {["Live counters", "Upstreams", "Cache zones", "Limit zones"].map((t) => (
          <Panel title={t} key={t} unavailable={why} />
        ))}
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
        <ServerZones http={l.http} />
      </Panel>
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
    </div>
  );
}
