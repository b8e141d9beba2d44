// What the console shows of nginx's sources beside the telemetry document:
// a source switched off in the settings ("off") is said to be not
// configured, never unavailable; nginx's stub_status counters; the state of
// every nginx source at a glance; and the overview's nginx card, which
// falls back to stub_status when the telemetry document is switched off.
import { ComponentChildren } from "preact";
import { Badge, Classes, errorText, ErrorItem, KV, Loading, Panel } from "./components";
import { bytes, hitRatio, num } from "./format";
import { onLinkClick, pageHref } from "./router";
import { Table } from "./table";

// A source URL setting that switches the source off (any case, blanks around).
export function isOff(url: unknown): boolean {
  return typeof url === "string" && url.trim().toLowerCase() === "off";
}

// nginx's stub_status counters as the agent serves them (the stub-status
// route, and nginxStubStatus of the overview).
export type StubStatus = {
  available: boolean;
  sourceUrl: string;
  active: number | string;
  accepted: number | string;
  handled: number | string;
  requests: number | string;
  reading: number | string;
  writing: number | string;
  waiting: number | string;
  errors?: ErrorItem[];
};

export function NotConfigured(props: { children: ComponentChildren }) {
  return (
    <p class="not-configured" role="status">
      <Badge level="neutral">not configured</Badge> <span class="muted">{props.children}</span>
    </p>
  );
}

// The counters of a stub_status page that was read.
export function StubCounters(props: { s: StubStatus }) {
  const s = props.s;
  return (
    <>
      <KV
        rows={[
          ["Active connections", num(s.active)],
          ["Accepted", num(s.accepted)],
          ["Handled", num(s.handled)],
          ["Requests", num(s.requests)],
          ["Reading / writing / waiting", `${num(s.reading)} / ${num(s.writing)} / ${num(s.waiting)}`],
        ]}
      />
      <p class="muted stub-note">The requests counter includes the agent's own reads of the stub_status page.</p>
    </>
  );
}

// The stub_status panel of the NGINX page: the document, or the error of
// its route.
export function StubPanel(props: { stub: StubStatus | null; error: string | null }) {
  const s = props.stub;
  const why = props.error || (s && !s.available ? errorText(s.errors) || "stub_status unavailable" : null);
  return (
    <Panel title="Connections (stub_status)" id="ng-stub" unavailable={why}>
      {s && <StubCounters s={s} />}
    </Panel>
  );
}

// ---- every nginx source at a glance (from the health checks) ----

type Check = { name: string; status: string; message?: string };
export type HealthDoc = { status: string; checks: Check[] };

const sources: [string, string, string][] = [
  ["nginx_api", "Telemetry document", "nginx.statusUrl"],
  ["nginx_status_tree", "Status tree", "nginx.statusTreeUrl"],
  ["nginx_prometheus", "Prometheus endpoint", "nginx.metricsUrl"],
  ["nginx_stub_status", "stub_status", "nginx.stubStatusUrl"],
];

function SourceState(props: { check: Check | undefined; setting: string }) {
  const c = props.check;
  // The stub_status check is listed only when its URL is set.
  if (!c) return <NotConfigured>{props.setting} is empty</NotConfigured>;
  if (c.status === "not_configured") return <NotConfigured>{props.setting}: off</NotConfigured>;
  if (c.status === "ok") return <Badge level="ok">ok</Badge>;
  return (
    <>
      <Badge level="warning">unavailable</Badge> <span class="src-why">{c.message || ""}</span>
    </>
  );
}

export function SourcesPanel(props: { health: HealthDoc | null; error: string | null }) {
  const h = props.health;
  return (
    <Panel title="Sources" id="ng-sources" unavailable={props.error}>
      {!h ? (
        <Loading />
      ) : (
        <Table
          id="nginx-sources"
          columns={[
            { header: "Source", cell: ([, label]) => label, rowHeader: true },
            { header: "State", cell: ([name, , setting]) => <SourceState check={(h.checks || []).find((c) => c.name === name)} setting={setting} /> },
          ]}
          rows={sources}
          rowKey={([name]) => name}
          row={([name]) => ({ "data-source": name })}
        />
      )}
    </Panel>
  );
}

// ---- the overview's nginx card ----

// The part of the overview document the nginx card reads (the overview page
// extends it with the rest).
export type OverviewNginx = {
  nginx: {
    available: boolean;
    configured?: boolean;
    nginxVersion?: string;
    moduleVersion?: string;
    requestsTotal: number | string;
    activeRequests: number;
    responses: Record<string, number>;
    bytesIn: number;
    bytesOut: number;
    errors?: ErrorItem[];
  };
  nginxStubStatus?: StubStatus;
  upstreams: { groups: number; peers: number; down: number; fails: number };
  cache: { hit: number; miss: number; expired: number };
  limits: { limitReqRejected: number; limitConnRejected: number };
};

function DetailsLink() {
  return (
    <p>
      <a href={pageHref("nginx")} onClick={onLinkClick}>
        NGINX details →
      </a>
    </p>
  );
}

export function NginxCard(props: { d: OverviewNginx }) {
  const { nginx: n, nginxStubStatus: stub } = props.d;
  const d = props.d;
  if (n.configured === false) {
    // No telemetry document: nginx is seen through stub_status, if at all.
    const why = stub && !stub.available ? errorText(stub.errors) || "stub_status unavailable" : null;
    return (
      <Panel title="NGINX" id="ov-nginx" unavailable={why}>
        {stub ? <StubCounters s={stub} /> : <NotConfigured>no nginx counters: nginx.statusUrl is off and nginx.stubStatusUrl is empty</NotConfigured>}
        <DetailsLink />
      </Panel>
    );
  }
  return (
    <Panel title="NGINX" id="ov-nginx" unavailable={n.available ? null : errorText(n.errors) || "telemetry unavailable"}>
      <KV
        rows={[
          ["Requests", num(n.requestsTotal)],
          ["Active requests", num(n.activeRequests)],
          ["Bytes in / out", `${bytes(n.bytesIn)} / ${bytes(n.bytesOut)}`],
          ["nginx / module", `${n.nginxVersion || "–"} / ${n.moduleVersion || "–"}`],
          ["Upstream peers", `${num(d.upstreams.peers)} in ${num(d.upstreams.groups)} groups, ${num(d.upstreams.down)} down, ${num(d.upstreams.fails)} fails`],
          ["Cache hit ratio", hitRatio(d.cache.hit, d.cache.miss, d.cache.expired)],
          ["Limit rejections", `${num(d.limits.limitReqRejected)} req / ${num(d.limits.limitConnRejected)} conn`],
          ...(stub
            ? ([["Connections (stub_status)", stub.available ? `${num(stub.active)} active, ${num(stub.accepted)} accepted` : errorText(stub.errors) || "unavailable"]] as [string, string][])
            : []),
        ]}
      />
      <Classes classes={n.responses} />
      <DetailsLink />
    </Panel>
  );
}
