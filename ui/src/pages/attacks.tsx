import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { getJSON } from "../api";
import { Badge, FileStatus, fileUnavailable, KV, Loading, PageInfo, Pager, Panel, Pre, resultError, TopList } from "../components";
import { TimelineChart, Bucket } from "../chart";
import { num, sortedCounts } from "../format";
import { useJSON, useTick } from "../poll";
import { onLinkClick, pageHref, setQuery } from "../router";
import { excludable, exclusionSnippet, matchedTarget, uriPath } from "../snippet";

// The nine filters, in the agent's query parameter names.
export const filterKeys = ["ip", "country", "asn", "action", "ruleId", "category", "severity", "status", "q"] as const;
const filterLabels: Record<(typeof filterKeys)[number], string> = {
  ip: "Client address",
  country: "Country",
  asn: "ASN",
  action: "Action",
  ruleId: "Rule id",
  category: "Category",
  severity: "Severity",
  status: "HTTP status",
  q: "Free text",
};

type Geo = { country_code?: string; country_name?: string; city?: string; asn?: number; organization?: string; source?: string };
type Message = {
  message?: string;
  ruleId?: string;
  severity?: string;
  severityLabel?: string;
  severityName?: string;
  category?: string;
  tags?: string[];
  data?: string;
  file?: string;
  line?: number;
  match?: string;
};
export type Card = {
  id: string;
  ts?: string;
  title: string;
  summary: string;
  severity?: string;
  severityLabel?: string;
  category?: string;
  action: string;
  status: number;
  client_ip?: string;
  geoip: Geo;
  method?: string;
  uri?: string;
  ruleIds?: string[];
  messages?: Message[];
  raw: unknown;
};
type IncidentPage = { file: FileStatus; count: number; page: PageInfo; cards: Card[] };
type AuditEvent = { uri?: string; ruleIds?: string[] };
type AuditPage = { file: FileStatus; page: PageInfo; events: AuditEvent[] | null };
type Timeline = { file: FileStatus; bucket: string; count: number; items: (Bucket & Record<string, unknown>)[] };
type Summary = {
  file: FileStatus;
  eventsAnalyzed: number;
  detected: number;
  blocked: number;
  blockingNotEffective?: number;
  topRules: { ruleId: string; count: number }[] | null;
  topAttackTypes: { key: string; count: number }[] | null;
  topClientIps: { key: string; count: number }[] | null;
  countries: Record<string, number> | null;
};

const pageSize = 10;

function filtersOf(q: URLSearchParams): Record<string, string> {
  const f: Record<string, string> = {};
  for (const k of filterKeys) {
    const v = (q.get(k) || "").trim();
    if (v) f[k] = v;
  }
  return f;
}

function FilterForm(props: { filters: Record<string, string> }) {
  const form = useRef<HTMLFormElement>(null);
  // The inputs follow the URL (back/forward, links from other pages).
  useEffect(() => {
    const f = form.current;
    if (!f) return;
    for (const k of filterKeys) {
      const el = f.elements.namedItem(k) as HTMLInputElement | HTMLSelectElement | null;
      if (el) el.value = props.filters[k] || "";
    }
  }, [JSON.stringify(props.filters)]);
  const submit = (e: Event) => {
    e.preventDefault();
    const f = form.current!;
    const updates: Record<string, string | null> = { offset: null, incident: null };
    for (const k of filterKeys) updates[k] = ((f.elements.namedItem(k) as HTMLInputElement).value || "").trim() || null;
    setQuery(updates);
  };
  const clear = () => {
    const updates: Record<string, null> = { offset: null, incident: null };
    for (const k of filterKeys) updates[k] = null;
    setQuery(updates);
  };
  return (
    <form class="filters" ref={form} onSubmit={submit} aria-label="Attack filters" id="attack-filters">
      {filterKeys.map((k) => (
        <label key={k}>
          <span>{filterLabels[k]}</span>
          {k === "action" ? (
            <select name="action" id={"f-" + k} defaultValue={props.filters[k] || ""}>
              <option value="">any</option>
              <option value="blocked_or_interrupted">blocked</option>
              <option value="detected">detected</option>
            </select>
          ) : (
            <input
              name={k}
              id={"f-" + k}
              type={k === "q" ? "search" : "text"}
              defaultValue={props.filters[k] || ""}
              inputMode={k === "status" || k === "ruleId" ? "numeric" : undefined}
              maxLength={200}
              autoComplete="off"
              spellcheck={false}
              placeholder={k === "severity" ? "e.g. CRITICAL or 2" : k === "country" ? "e.g. US" : ""}
            />
          )}
        </label>
      ))}
      <div class="actions">
        <button type="submit" class="primary">
          Apply filters
        </button>
        <button type="button" onClick={clear}>
          Clear
        </button>
      </div>
    </form>
  );
}

function geoText(g: Geo | undefined): string {
  if (!g) return "";
  const place = [g.city, g.country_name || g.country_code].filter((x) => x && x !== "Unknown").join(", ");
  const as = g.asn ? `AS${g.asn} ${g.organization || ""}`.trim() : "";
  return [place, as].filter(Boolean).join(" · ");
}

function CardView(props: { card: Card; isNew: boolean; selected: boolean; href: string }) {
  const c = props.card;
  return (
    <li class={"incident" + (props.isNew ? " is-new" : "") + (props.selected ? " is-selected" : "")} data-id={c.id}>
      <a href={props.href} onClick={onLinkClick} aria-current={props.selected ? "true" : undefined}>
        <span class="incident-head">
          <Badge level={c.action}>{c.action === "blocked_or_interrupted" ? "blocked" : "detected"}</Badge>
          {c.severityLabel && <Badge level={c.severityLabel}>{c.severityLabel}</Badge>}
          {props.isNew && <span class="badge new">new</span>}
          <span class="incident-title">{c.title}</span>
        </span>
        <span class="incident-summary">{c.summary || "(no message)"}</span>
        <span class="incident-meta muted">
          {c.ts || "no time"} · {c.client_ip || "no address"} {geoText(c.geoip) ? "(" + geoText(c.geoip) + ")" : ""} · {c.method || ""} <span class="uri">{c.uri || ""}</span> · {c.status}
        </span>
      </a>
    </li>
  );
}

// How often each excludable rule of the incident fired on the incident's path
// among the newest events of the window that carry that rule.
function useRepeats(card: Card | null): { ruleId: string; hits: number; message?: Message }[] | null {
  const [rows, setRows] = useState<{ ruleId: string; hits: number; message?: Message }[] | null>(null);
  const key = card ? card.id : "";
  useEffect(() => {
    setRows(null);
    if (!card) return;
    let stop = false;
    const path = uriPath(card.uri || "");
    const rules = [...new Set((card.ruleIds || []).filter(excludable))].slice(0, 6);
    Promise.all(
      rules.map(async (ruleId) => {
        const r = await getJSON<AuditPage>("/api/v1/waf/audit/page", { ruleId, limit: 200 });
        const events = r.ok ? r.data.events || [] : [];
        const hits = events.filter((e) => uriPath(e.uri || "") === path).length;
        return { ruleId, hits, message: (card.messages || []).find((m) => m.ruleId === ruleId) };
      }),
    ).then((res) => {
      if (!stop) setRows(res);
    });
    return () => void (stop = true);
  }, [key]);
  return rows;
}

function Snippets(props: { card: Card }) {
  const rows = useRepeats(props.card);
  const [copied, setCopied] = useState("");
  if (!rows) return <p class="muted">Looking for rules that fire on this path again and again…</p>;
  const path = uriPath(props.card.uri || "");
  const repeated = rows.filter((r) => r.hits >= 2);
  if (repeated.length === 0)
    return <p class="muted">No rule of this incident fired more than once on {path} in the window: no exclusion suggested.</p>;
  return (
    <div class="snippets">
      {repeated.map((r) => {
        const text = exclusionSnippet({
          ruleId: r.ruleId,
          path,
          hits: r.hits,
          target: matchedTarget(r.message?.data, r.message?.match),
          message: r.message?.message,
        });
        return (
          <div class="snippet" key={r.ruleId}>
            <p>
              Rule <strong>{r.ruleId}</strong> fired {r.hits} times on <code>{path}</code>. If these are false positives, this exclusion stops it there
              only:
            </p>
            <Pre text={text} label={"Exclusion for rule " + r.ruleId} />
            <button
              type="button"
              onClick={async () => {
                try {
                  await navigator.clipboard.writeText(text);
                  setCopied(r.ruleId);
                } catch {
                  setCopied("");
                }
              }}
            >
              {copied === r.ruleId ? "Copied" : "Copy snippet"}
            </button>
          </div>
        );
      })}
      <p class="muted small">Text to review and copy; the agent never applies it.</p>
    </div>
  );
}

function Detail(props: { id: string; filters: Record<string, string>; cards: Card[]; closeHref: string }) {
  const local = props.cards.find((c) => c.id === props.id) || null;
  // A shared link may name an incident that is not on the current page.
  const far = useJSON<IncidentPage>(local ? null : "/api/v1/waf/incidents/page", { ...props.filters, limit: 200 });
  const card = local || (far.result && far.result.ok ? far.result.data.cards.find((c) => c.id === props.id) || null : null);
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), [props.id]);
  if (!card)
    return (
      <Panel title="Incident" id="incident-detail" wide>
        {far.result || local ? <p>This incident is no longer in the log window.</p> : <Loading />}
      </Panel>
    );
  return (
    <section class="panel wide" id="incident-detail" aria-labelledby="incident-h">
      <header class="panel-head">
        <h2 id="incident-h" tabIndex={-1} ref={heading}>
          {card.title}
        </h2>
        <a href={props.closeHref} onClick={onLinkClick} class="close">
          Close
        </a>
      </header>
      <KV
        rows={[
          ["Id", card.id],
          ["Time", card.ts],
          ["Action", <Badge level={card.action}>{card.action}</Badge>],
          ["HTTP status", String(card.status)],
          ["Client", `${card.client_ip || "–"} ${geoText(card.geoip)}`],
          ["Request", <span class="uri">{`${card.method || ""} ${card.uri || ""}`}</span>],
          ["Rules", (card.ruleIds || []).join(", ")],
        ]}
      />
      <h3>Messages</h3>
      <div class="table-wrap">
        <table class="messages">
          <thead>
            <tr>
              <th scope="col">Rule</th>
              <th scope="col">Severity</th>
              <th scope="col">Category</th>
              <th scope="col">Message and matched data</th>
              <th scope="col">Tags</th>
            </tr>
          </thead>
          <tbody>
            {(card.messages || []).map((m, i) => (
              <tr key={i}>
                <th scope="row">{m.ruleId || "–"}</th>
                <td>{m.severityLabel ? <Badge level={m.severityName || m.severityLabel}>{m.severityLabel}</Badge> : "–"}</td>
                <td>{m.category || "–"}</td>
                <td class="msg">
                  <div>{m.message || ""}</div>
                  {m.data && <div class="matched">{m.data}</div>}
                  {m.match && <div class="matched muted">{m.match}</div>}
                </td>
                <td class="tags">{(m.tags || []).join(" ")}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <h3>Rule exclusion</h3>
      <Snippets card={card} />
      <details>
        <summary>Raw event</summary>
        <Pre text={JSON.stringify(card.raw, null, 2)} label="Raw audit event" />
      </details>
    </section>
  );
}

export function Attacks(props: { onUpdate: (d: Date | null) => void; query: URLSearchParams }) {
  const q = props.query;
  const filters = filtersOf(q);
  const fkey = JSON.stringify(filters);
  const bucket = ["minute", "hour", "day"].includes(q.get("bucket") || "") ? (q.get("bucket") as string) : "minute";
  const follow = q.get("follow") === "1";
  const offset = follow ? 0 : Math.max(0, parseInt(q.get("offset") || "0", 10) || 0);
  const incident = q.get("incident") || "";
  const tick = useTick();
  // Follow mode polls the newest incidents every 5 s, whatever the page's
  // refresh setting.
  const [followTick, setFollowTick] = useState(0);
  useEffect(() => {
    if (!follow) return;
    const t = window.setInterval(() => setFollowTick((n) => n + 1), 5000);
    return () => window.clearInterval(t);
  }, [follow]);
  const t = tick + followTick;
  const timeline = useJSON<Timeline>("/api/v1/waf/timeline", { ...filters, bucket }, t);
  const summary = useJSON<Summary>("/api/v1/waf/audit/summary", filters, t);
  const page = useJSON<IncidentPage>("/api/v1/waf/incidents/page", { ...filters, limit: pageSize, offset }, t);
  useEffect(() => props.onUpdate(page.at), [page.at]);

  // Follow mode: a card that was not on the previous poll's page has
  // arrived since and is marked new until it leaves the page. Only the ids of
  // one page are kept, so a console left following all day stays small.
  const seen = useRef<Set<string> | null>(null);
  const [fresh, setFresh] = useState<Set<string>>(new Set());
  const [announce, setAnnounce] = useState("");
  useEffect(() => {
    seen.current = null;
    setFresh(new Set());
  }, [follow, fkey]);
  useEffect(() => {
    if (!follow || !page.result || !page.result.ok) return;
    const ids = page.result.data.cards.map((c) => c.id);
    const before = seen.current;
    seen.current = new Set(ids);
    if (before === null) return;
    const added = ids.filter((id) => !before.has(id));
    setFresh((old) => new Set(ids.filter((id) => old.has(id) || added.includes(id))));
    if (added.length) setAnnounce(`${added.length} new incident${added.length > 1 ? "s" : ""}`);
  }, [page.result, follow]);

  const cards = page.result && page.result.ok ? page.result.data.cards : [];
  const pageWhy = resultError(page.result) || (page.result && page.result.ok ? fileUnavailable(page.result.data.file) : null);
  const tl = timeline.result && timeline.result.ok ? timeline.result.data : null;
  const sm = summary.result && summary.result.ok ? summary.result.data : null;
  const unknown = useMemo(() => (tl ? tl.items.filter((b) => !/^\d{4}-/.test(b.bucket)).reduce((a, b) => a + b.total, 0) : 0), [tl]);
  const cardHref = (id: string) => {
    const p = new URLSearchParams(location.search);
    p.set("incident", id);
    return pageHref("attacks", p);
  };
  const closeHref = (() => {
    const p = new URLSearchParams(location.search);
    p.delete("incident");
    return pageHref("attacks", p);
  })();
  const active = Object.keys(filters).length;

  return (
    <div class="grid" id="attacks" data-ready={page.result ? "true" : "false"}>
      <Panel title={`Filters${active ? " (" + active + " active)" : ""}`} id="at-filters" wide>
        <FilterForm filters={filters} />
      </Panel>
      <Panel
        title="Timeline"
        id="at-timeline"
        wide
        unavailable={resultError(timeline.result) || (tl ? fileUnavailable(tl.file) : null)}
        actions={
          <label class="inline">
            <span>Bucket</span>{" "}
            <select id="bucket" value={bucket} onChange={(e) => setQuery({ bucket: (e.target as HTMLSelectElement).value === "minute" ? null : (e.target as HTMLSelectElement).value })}>
              <option value="minute">minute</option>
              <option value="hour">hour</option>
              <option value="day">day</option>
            </select>
          </label>
        }
      >
        {!tl ? (
          <Loading />
        ) : tl.items.length === 0 ? (
          <p class="muted">No attacks match in the window.</p>
        ) : (
          <>
            <TimelineChart items={tl.items} bucket={bucket} />
            <p class="legend">
              <span class="swatch blocked" aria-hidden="true" /> blocked <span class="swatch detected" aria-hidden="true" /> detected · {tl.count} buckets
              {unknown ? ` · ${unknown} events without a time` : ""}
            </p>
            <details>
              <summary>Buckets as a table</summary>
              <div class="table-wrap">
                <table id="timeline-table">
                  <thead>
                    <tr>
                      <th scope="col">Bucket</th>
                      <th scope="col" class="num">Blocked</th>
                      <th scope="col" class="num">Detected</th>
                      <th scope="col" class="num">Total</th>
                    </tr>
                  </thead>
                  <tbody>
                    {tl.items.map((b) => (
                      <tr key={b.bucket}>
                        <th scope="row">{b.bucket}</th>
                        <td class="num">{num(b.blocked)}</td>
                        <td class="num">{num(b.detected)}</td>
                        <td class="num">{num(b.total)}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            </details>
          </>
        )}
      </Panel>
      <Panel title="Summary" id="at-summary" unavailable={resultError(summary.result) || (sm ? fileUnavailable(sm.file) : null)}>
        {!sm ? (
          <Loading />
        ) : (
          <>
            <KV
              rows={[
                ["Events", num(sm.eventsAnalyzed)],
                ["Blocked", num(sm.blocked)],
                ["Detected", num(sm.detected)],
                ["Not blocked despite the score", num(sm.blockingNotEffective || 0)],
              ]}
            />
            <h3>Attack types</h3>
            <TopList items={sm.topAttackTypes} label="Attack types" />
            <h3>Countries</h3>
            <TopList items={sortedCounts(sm.countries)} label="Countries" />
          </>
        )}
      </Panel>
      <Panel
        title="Incidents"
        id="at-incidents"
        span2
        unavailable={pageWhy}
        actions={
          <label class="inline follow">
            <input type="checkbox" id="follow" checked={follow} onChange={(e) => setQuery({ follow: (e.target as HTMLInputElement).checked ? "1" : null, offset: null })} />{" "}
            <span>Follow</span>
          </label>
        }
      >
        <p class="sr-only" aria-live="polite">
          {announce}
        </p>
        {follow && <p class="muted small">Following: the newest incidents are checked every 5 s; new ones are marked.</p>}
        {!page.result ? (
          <Loading />
        ) : cards.length === 0 ? (
          <p class="muted">No incidents match.</p>
        ) : (
          <ol class="incidents" id="incident-list">
            {cards.map((c) => (
              <CardView key={c.id} card={c} isNew={fresh.has(c.id)} selected={c.id === incident} href={cardHref(c.id)} />
            ))}
          </ol>
        )}
        {page.result && page.result.ok && !follow && <Pager page={page.result.data.page} what="Incident" onOffset={(o) => setQuery({ offset: o ? String(o) : null, incident: null })} />}
      </Panel>
      {incident && <Detail id={incident} filters={filters} cards={cards} closeHref={closeHref} />}
    </div>
  );
}
