import { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { getJSON, Query } from "../api";
import { Badge, FileStatus, fileUnavailable, KV, Loading, PageInfo, Pager, Panel, Pre, resultError, TopList } from "../components";
import { TimelineChart, Bucket, bucketTime, Stack } from "../chart";
import { isObject, num, parseTime, severityChoices, severityName, sortedCounts, when } from "../format";

function bucketSeconds(bucket: string): number {
  return bucket === "day" ? 86400 : bucket === "hour" ? 3600 : 60;
}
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
const chipLabels: Record<string, string> = { ...filterLabels, at: "Time bucket" };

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
  severities?: Record<string, number> | null;
  attackTypes?: Record<string, number> | null;
};

const pageSize = 50;

function filtersOf(q: URLSearchParams): Record<string, string> {
  const f: Record<string, string> = {};
  for (const k of filterKeys) {
    const v = (q.get(k) || "").trim();
    if (v) f[k] = v;
  }
  return f;
}

// The page's URL with one filter set (or removed), back on the first page.
export function filterHref(key: string, value: string | null): string {
  const p = new URLSearchParams(location.search);
  if (value === null || value === "") p.delete(key);
  else p.set(key, value);
  p.delete("offset");
  p.delete("incident");
  return pageHref("attacks", p);
}

// A value that narrows the view when clicked: address, country, ASN, rule,
// category, status.
export function FilterLink(props: { k: (typeof filterKeys)[number]; v: string | number | undefined; children?: ComponentChildren; title?: string }) {
  const v = props.v === undefined ? "" : String(props.v);
  if (!v) return <>{props.children ?? "–"}</>;
  return (
    <a class="fl" href={filterHref(props.k, v)} onClick={onLinkClick} title={props.title || `Show only ${filterLabels[props.k].toLowerCase()} ${v}`}>
      {props.children ?? v}
    </a>
  );
}

// The active filters as chips, each removable.
function Chips(props: { filters: Record<string, string> }) {
  const entries = Object.entries(props.filters);
  if (entries.length === 0) return null;
  return (
    <ul class="chips" id="filter-chips" aria-label="Active filters">
      {entries.map(([k, v]) => (
        <li class="chip" key={k} data-key={k}>
          <span>
            {chipLabels[k]}: <strong>{k === "severity" ? severityName(v) || v : v}</strong>
          </span>
          <a href={filterHref(k, null)} onClick={onLinkClick} aria-label={`Remove the filter ${chipLabels[k]} ${v}`}>
            ×
          </a>
        </li>
      ))}
    </ul>
  );
}

// Category keys of the summary's attack types (tags such as "attack-sqli"
// and paths such as "platform/x" are no category).
function categoriesOf(sm: Summary | null): string[] {
  if (!sm || !isObject(sm.attackTypes)) return [];
  return Object.keys(sm.attackTypes)
    .filter((k) => !/attack-|\//.test(k))
    .sort();
}

function FilterForm(props: { filters: Record<string, string>; summary: Summary | null }) {
  const form = useRef<HTMLFormElement>(null);
  const [open, setOpen] = useState(() => window.innerWidth > 640 || Object.keys(props.filters).length > 0);
  const fkey = JSON.stringify(props.filters);
  const categories = categoriesOf(props.summary);
  if (props.filters.category && !categories.includes(props.filters.category)) categories.unshift(props.filters.category);
  const seen = new Set(Object.keys(isObject(props.summary?.severities) ? props.summary!.severities : {}));
  // The inputs follow the URL (back/forward, links from other pages).
  useEffect(() => {
    const f = form.current;
    if (!f) return;
    for (const k of filterKeys) {
      const el = f.elements.namedItem(k) as HTMLInputElement | HTMLSelectElement | null;
      if (el) el.value = props.filters[k] || "";
    }
  }, [fkey, categories.join(",")]);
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
    <details class="filter-fold" open={open} onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary>Edit filters</summary>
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
            ) : k === "severity" ? (
              <select name="severity" id="f-severity" defaultValue={props.filters[k] || ""}>
                <option value="">any</option>
                {severityChoices.map((c) => (
                  <option value={c.raw} key={c.raw}>
                    {c.raw} {c.name}
                    {seen.size && !seen.has(c.raw) ? " (none)" : ""}
                  </option>
                ))}
                {props.filters.severity && !/^[0-7]$/.test(props.filters.severity) && <option value={props.filters.severity}>{props.filters.severity}</option>}
              </select>
            ) : k === "category" ? (
              <select name="category" id="f-category" defaultValue={props.filters[k] || ""}>
                <option value="">any</option>
                {categories.map((c) => (
                  <option value={c} key={c}>
                    {c}
                  </option>
                ))}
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
                placeholder={k === "country" ? "e.g. US" : k === "ip" ? "e.g. 203.0.113.7" : ""}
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
    </details>
  );
}

function geoText(g: Geo | undefined): string {
  if (!g) return "";
  const place = [g.city, g.country_name || g.country_code].filter((x) => x && x !== "Unknown").join(", ");
  const as = g.asn ? `AS${g.asn} ${g.organization || ""}`.trim() : "";
  return [place, as].filter(Boolean).join(" · ");
}

// The URI as a person reads it: percent-escapes decoded where they form
// UTF-8, "+" left alone.
export function decodedURI(uri: string | undefined): string {
  if (!uri) return "";
  try {
    return decodeURI(uri.replace(/%(?![0-9A-Fa-f]{2})/g, "%25")).replace(/%([0-9A-Fa-f]{2})/g, (m, h) => {
      const c = parseInt(h, 16);
      return c >= 0x20 && c < 0x7f ? String.fromCharCode(c) : m;
    });
  } catch {
    return uri;
  }
}

// The anomaly score the blocking rule reported, and its threshold.
export function anomalyScore(messages: Message[] | undefined): { score: number; threshold: number | null } | null {
  for (const m of messages || []) {
    const total = /Total Score: (\d+)/.exec(m.message || "");
    if (!total) continue;
    const limit = /with parameter `(\d+)' against variable `TX:(?:BLOCKING_)?(?:INBOUND_)?ANOMALY_SCORE/.exec(m.match || "");
    return { score: Number(total[1]), threshold: limit ? Number(limit[1]) : null };
  }
  return null;
}

function firstRule(c: Card): string {
  const ids = (c.ruleIds || []).filter(excludable);
  return ids[0] || (c.ruleIds || [])[0] || "";
}

type Row = { card: Card; count: number };

// Cards of one page with their repeats folded into the newest: same first
// rule, same client, same path.
function groupRepeats(cards: Card[]): Row[] {
  const rows: Row[] = [];
  const at = new Map<string, Row>();
  for (const c of cards) {
    const key = [firstRule(c), c.client_ip || "", uriPath(c.uri || "")].join("\u0000");
    const r = at.get(key);
    if (r) r.count++;
    else {
      const row = { card: c, count: 1 };
      at.set(key, row);
      rows.push(row);
    }
  }
  return rows;
}

function IncidentRow(props: { row: Row; isNew: boolean; selected: boolean; href: string }) {
  const c = props.row.card;
  const score = anomalyScore(c.messages);
  const rule = firstRule(c);
  const blocked = c.action === "blocked_or_interrupted";
  const ruleless = (c.ruleIds || []).length === 0;
  const sev = severityName(c.severity);
  return (
    <tr class={"incident" + (props.isNew ? " is-new" : "") + (props.selected ? " is-selected" : "")} data-id={c.id} data-count={props.row.count}>
      <td class="nowrap">
        <a href={props.href} onClick={onLinkClick} aria-current={props.selected ? "true" : undefined}>
          {when(c.ts)}
        </a>
        {props.isNew && <span class="badge new">new</span>}
      </td>
      <td class="nowrap">
        <FilterLink k="ip" v={c.client_ip} /> {c.geoip?.country_code && c.geoip.country_code !== "ZZ" && <FilterLink k="country" v={c.geoip.country_code} />}
      </td>
      <td class="uri">
        <span class="method">{c.method || ""}</span> {decodedURI(c.uri)}
        {props.row.count > 1 && (
          <span class="repeat" title="Repeats of this rule from this client on this path on this page">
            {" "}
            {props.row.count}× {rule} from {c.client_ip} on {uriPath(c.uri || "")}
          </span>
        )}
      </td>
      <td class="num">{score ? score.score : "–"}</td>
      <td class="rules">
        {ruleless ? (
          <span class="muted">no rule</span>
        ) : (
          <>
            <FilterLink k="ruleId" v={rule} /> {c.category && c.category !== "other" && <FilterLink k="category" v={c.category} />}
            {sev && <Badge level={sev}>{sev}</Badge>}
          </>
        )}
      </td>
      <td class="nowrap">
        <Badge level={c.action}>{blocked ? (ruleless ? "interrupted" : "blocked") : "detected"}</Badge> <FilterLink k="status" v={c.status} />
      </td>
    </tr>
  );
}

// How often each excludable rule of the incident fired on the incident's path
// among the newest events of the window that carry that rule.
function useRepeats(card: Card | null, asked: boolean): { ruleId: string; hits: number; message?: Message }[] | null {
  const [rows, setRows] = useState<{ ruleId: string; hits: number; message?: Message }[] | null>(null);
  const key = card && asked ? card.id : "";
  useEffect(() => {
    setRows(null);
    if (!card || !asked) return;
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

// Categories that are no attack signature of their own.
const generic = new Set(["", "other", "anomaly", "generic", "protocol", "scanner"]);

// The attack categories the request's messages name, besides the generic ones.
export function attackCategories(card: Card): string[] {
  return [...new Set((card.messages || []).map((m) => (m.category || "").trim()).filter((c) => !generic.has(c.toLowerCase())))];
}

function Snippets(props: { card: Card }) {
  const [asked, setAsked] = useState(false);
  useEffect(() => setAsked(false), [props.card.id]);
  const rows = useRepeats(props.card, asked);
  const [copied, setCopied] = useState("");
  const cats = attackCategories(props.card);
  if ((props.card.ruleIds || []).filter(excludable).length === 0) return <p class="muted">No rule of this request can be excluded.</p>;
  if (cats.length > 1)
    return (
      <p class="muted" id="no-fp">
        Not offered: this request carries signatures of several attack categories ({cats.join(", ")}), so it is unlikely to be a false positive.
      </p>
    );
  if (!asked)
    return (
      <button type="button" id="mark-fp" onClick={() => setAsked(true)}>
        Mark as false positive…
      </button>
    );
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

// The request headers of the raw audit record, when it has them.
function requestHeaders(raw: unknown): [string, string][] {
  const t = isObject(raw) && isObject(raw.transaction) ? raw.transaction : null;
  const req = t && isObject(t.request) ? t.request : null;
  const h = req && isObject(req.headers) ? req.headers : null;
  return h ? Object.entries(h).map(([k, v]) => [k, typeof v === "string" ? v : JSON.stringify(v)] as [string, string]).slice(0, 100) : [];
}

function Detail(props: { id: string; filters: Record<string, string>; cards: Card[]; closeHref: string; query: Query }) {
  const local = props.cards.find((c) => c.id === props.id) || null;
  // A shared link may name an incident that is not on the current page.
  const far = useJSON<IncidentPage>(local ? null : "/api/v1/waf/incidents/page", { ...props.query, limit: 1000 });
  const card = local || (far.result && far.result.ok ? far.result.data.cards.find((c) => c.id === props.id) || null : null);
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), [props.id]);
  if (!card)
    return (
      <section class="panel drawer" id="incident-detail" aria-label="Incident">
        <header class="panel-head">
          <h2>Incident</h2>
          <a href={props.closeHref} onClick={onLinkClick} class="close">
            Close
          </a>
        </header>
        {far.result || local ? <p>This incident is no longer in the log window.</p> : <Loading />}
      </section>
    );
  const score = anomalyScore(card.messages);
  const headers = requestHeaders(card.raw);
  const ua = headers.find(([k]) => k.toLowerCase() === "user-agent")?.[1];
  const rule = firstRule(card);
  return (
    <section class="panel drawer" id="incident-detail" aria-labelledby="incident-h">
      <header class="panel-head">
        <h2 id="incident-h" tabIndex={-1} ref={heading}>
          {card.title}
        </h2>
        <a href={props.closeHref} onClick={onLinkClick} class="close">
          Close
        </a>
      </header>
      <p class="score" id="incident-score">
        {score ? (
          <>
            Anomaly score <strong>{score.score}</strong>
            {score.threshold !== null && <> against the threshold {score.threshold}</>}
            {score.threshold !== null && score.score >= score.threshold ? " (reached)" : ""}
          </>
        ) : (card.ruleIds || []).length === 0 ? (
          <>No rule matched: the audit log kept this record for its status ({card.status}), for example an upstream's failure.</>
        ) : (
          <>No anomaly score reported.</>
        )}
      </p>
      <KV
        rows={[
          ["Time (UTC)", when(card.ts)],
          ["Action", <Badge level={card.action}>{card.action === "blocked_or_interrupted" ? "blocked" : card.action}</Badge>],
          ["HTTP status", <FilterLink k="status" v={card.status} />],
          ["Client", <><FilterLink k="ip" v={card.client_ip} /> {geoText(card.geoip)}</>],
          ["Request", <span class="uri">{`${card.method || ""} ${decodedURI(card.uri)}`}</span>],
          ["User agent", ua || "–"],
          ["Rules", (card.ruleIds || []).join(", ")],
          ["Id", card.id],
        ]}
      />
      <p class="related">
        Same{" "}
        <a href={filterHref("ip", card.client_ip || null)} onClick={onLinkClick} id="same-client">
          client
        </a>{" "}
        ·{" "}
        <a href={(() => { const p = new URLSearchParams(); p.set("q", uriPath(card.uri || "")); return pageHref("attacks", p); })()} onClick={onLinkClick} id="same-path">
          path
        </a>
        {rule && (
          <>
            {" "}
            ·{" "}
            <a href={pageHref("attacks", { ruleId: rule })} onClick={onLinkClick} id="same-rule">
              rule {rule}
            </a>
          </>
        )}
      </p>
      <h3>Messages</h3>
      <div class="table-wrap">
        <table class="messages">
          <thead>
            <tr>
              <th scope="col">Rule</th>
              <th scope="col">Severity</th>
              <th scope="col">Message, payload and matched data</th>
            </tr>
          </thead>
          <tbody>
            {(card.messages || []).map((m, i) => (
              <tr key={i}>
                <th scope="row">
                  <FilterLink k="ruleId" v={m.ruleId} />
                  <div>
                    <FilterLink k="category" v={m.category && m.category !== "other" ? m.category : undefined}>{m.category || ""}</FilterLink>
                  </div>
                </th>
                <td>{severityName(m.severity) ? <Badge level={severityName(m.severity)}>{severityName(m.severity)}</Badge> : "–"}</td>
                <td class="msg">
                  <div>{m.message || ""}</div>
                  {m.data && <div class="matched">{m.data}</div>}
                  {m.match && <div class="matched muted">{m.match}</div>}
                  {(m.tags || []).length > 0 && <div class="tags muted small">{(m.tags || []).join(" ")}</div>}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {headers.length > 0 && (
        <details>
          <summary>Request headers</summary>
          <KV rows={headers} class="small" />
        </details>
      )}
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
  // Attack views show rule matches only; all=1 adds the records the audit
  // log keeps for their status alone.
  const all = q.get("all") === "1";
  const grouped = q.get("group") !== "0";
  const stack: Stack = q.get("stack") === "action" ? "action" : "category";
  // A bucket picked on the timeline: its incidents, from the newest 1000.
  const at = q.get("at") || "";
  const atStart = at ? bucketTime(at) : null;
  const query: Query = { ...filters, rulesOnly: all ? undefined : "true" };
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
  const timeline = useJSON<Timeline>("/api/v1/waf/timeline", { ...query, bucket }, t);
  const summary = useJSON<Summary>("/api/v1/waf/audit/summary", query, t);
  const page = useJSON<IncidentPage>("/api/v1/waf/incidents/page", atStart !== null ? { ...query, limit: 1000 } : { ...query, limit: pageSize, offset }, t);
  useEffect(() => props.onUpdate(page.at), [page.at]);
  // Only to count what the rule filter leaves out; asked once the page's own
  // documents are in, so it never holds them up.
  const everything = useJSON<Summary>(all || !summary.result || !page.result ? null : "/api/v1/waf/audit/summary", filters, t);

  // Follow mode: a card that was not on the previous poll's page has
  // arrived since and is marked new until it leaves the page. Only the ids of
  // one page are kept, so a console left following all day stays small.
  const seen = useRef<Set<string> | null>(null);
  const [fresh, setFresh] = useState<Set<string>>(new Set());
  const [announce, setAnnounce] = useState("");
  useEffect(() => {
    seen.current = null;
    setFresh(new Set());
  }, [follow, fkey, all]);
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

  const allCards = page.result && page.result.ok ? page.result.data.cards : [];
  const cards = useMemo(() => {
    if (atStart === null) return allCards;
    const end = atStart + bucketSeconds(bucket);
    return allCards.filter((c) => {
      const d = parseTime(c.ts);
      return d !== null && d.getTime() / 1000 >= atStart && d.getTime() / 1000 < end;
    });
  }, [allCards, atStart, bucket]);
  const rows = useMemo(() => (grouped && !follow ? groupRepeats(cards) : cards.map((card) => ({ card, count: 1 }))), [cards, grouped, follow]);
  const pageWhy = resultError(page.result) || (page.result && page.result.ok ? fileUnavailable(page.result.data.file) : null);
  const tl = timeline.result && timeline.result.ok ? timeline.result.data : null;
  const sm = summary.result && summary.result.ok ? summary.result.data : null;
  const ev = everything.result && everything.result.ok ? everything.result.data : null;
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
  const toggle = (key: string, on: boolean, value = "1") => setQuery({ [key]: on ? value : null, offset: null, incident: null });

  return (
    <div class="grid" id="attacks" data-ready={page.result ? "true" : "false"}>
      <Panel title={`Filters${active ? " (" + active + " active)" : ""}`} id="at-filters" wide>
        <Chips filters={at ? { ...filters, at } : filters} />
        <FilterForm filters={filters} summary={sm} />
        <label class="inline">
          <input type="checkbox" id="show-all" checked={all} onChange={(e) => toggle("all", (e.target as HTMLInputElement).checked)} />{" "}
          <span>Include records without a rule match (upstream failures the audit log keeps for their status)</span>
        </label>
      </Panel>
      <Panel
        title="Timeline"
        id="at-timeline"
        wide
        unavailable={resultError(timeline.result) || (tl ? fileUnavailable(tl.file) : null)}
        actions={
          <span class="panel-tools">
          <label class="inline">
            <span>Stack by</span>{" "}
            <select id="stack" value={stack} onChange={(e) => setQuery({ stack: (e.target as HTMLSelectElement).value === "category" ? null : (e.target as HTMLSelectElement).value })}>
              <option value="category">category</option>
              <option value="action">blocked / detected</option>
            </select>
          </label>
          <label class="inline">
            <span>Bucket</span>{" "}
            <select id="bucket" value={bucket} onChange={(e) => setQuery({ bucket: (e.target as HTMLSelectElement).value === "minute" ? null : (e.target as HTMLSelectElement).value })}>
              <option value="minute">minute</option>
              <option value="hour">hour</option>
              <option value="day">day</option>
            </select>
          </label>
          </span>
        }
      >
        {!tl ? (
          <Loading />
        ) : tl.items.length === 0 ? (
          <p class="muted">No attacks match in the window.</p>
        ) : (
          <>
            <TimelineChart items={tl.items} bucket={bucket} stack={stack} onPick={(b) => setQuery({ at: b, offset: null, incident: null })} />
            <p class="legend">
              {tl.count} buckets{unknown ? ` · ${unknown} events without a time` : ""} · click a bar to list its incidents
            </p>
            <details>
              <summary>Buckets as a table</summary>
              <div class="table-wrap">
                <table id="timeline-table">
                  <thead>
                    <tr>
                      <th scope="col">Bucket (UTC)</th>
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
      <Panel title="Summary" id="at-summary" wide unavailable={resultError(summary.result) || (sm ? fileUnavailable(sm.file) : null)}>
        {!sm ? (
          <Loading />
        ) : (
          <>
            <div class="summary-cols">
            <div>
            <KV
              rows={[
                ["Events", num(sm.eventsAnalyzed)],
                [all ? "Blocked or interrupted" : "Blocked by a rule", num(sm.blocked)],
                ["Detected", num(sm.detected)],
                ["Not blocked despite the score", num(sm.blockingNotEffective || 0)],
                ...(!all && ev
                  ? ([["Interrupted without a rule", <span id="ruleless">{num(Math.max(0, ev.blocked - sm.blocked))}</span>]] as [string, ComponentChildren][])
                  : []),
              ]}
            />
            <p class="muted small" id="counts-what">
              {all
                ? "Counts every record of the audit log, those without a rule match (an upstream's 5xx) among them."
                : "Counts rule matches only; records the audit log keeps for their status alone (an upstream's 5xx) are counted apart."}
            </p>
            </div>
            <div>
            <h3>Attack types</h3>
            <TopList items={sm.topAttackTypes} label="Attack types" href={(k) => filterHref(/attack-|\//.test(k) ? "q" : "category", k)} onLink={onLinkClick} />
            </div>
            <div>
            <h3>Countries</h3>
            <TopList items={sortedCounts(sm.countries)} label="Countries" href={(k) => filterHref("country", k)} onLink={onLinkClick} />
            </div>
            </div>
          </>
        )}
      </Panel>
      <div class={"incidents-layout" + (incident ? " has-detail" : "")}>
        <Panel
          title="Incidents"
          id="at-incidents"
          unavailable={pageWhy}
          actions={
            <span class="panel-tools">
              <label class="inline">
                <input type="checkbox" id="group" checked={grouped} onChange={(e) => toggle("group", !(e.target as HTMLInputElement).checked, "0")} /> <span>Group repeats</span>
              </label>{" "}
              <label class="inline follow">
                <input type="checkbox" id="follow" checked={follow} onChange={(e) => setQuery({ follow: (e.target as HTMLInputElement).checked ? "1" : null, offset: null })} />{" "}
                <span>Follow</span>
              </label>
            </span>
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
            <div class="table-wrap">
              <table id="incident-list" class="dense">
                <thead>
                  <tr>
                    <th scope="col">Time (UTC)</th>
                    <th scope="col">Client</th>
                    <th scope="col">Request</th>
                    <th scope="col" class="num">Score</th>
                    <th scope="col">Rule</th>
                    <th scope="col">Action</th>
                  </tr>
                </thead>
                <tbody>
                  {rows.map((r) => (
                    <IncidentRow key={r.card.id} row={r} isNew={fresh.has(r.card.id)} selected={r.card.id === incident} href={cardHref(r.card.id)} />
                  ))}
                </tbody>
              </table>
            </div>
          )}
          {at && (
            <p class="muted small" id="bucket-pick">
              Incidents of the bucket {at} (among the newest 1,000): {cards.length}.
            </p>
          )}
          {page.result && page.result.ok && !follow && !at && <Pager page={page.result.data.page} what="Incident" onOffset={(o) => setQuery({ offset: o ? String(o) : null, incident: null })} />}
        </Panel>
        {incident && <Detail id={incident} filters={filters} cards={cards} closeHref={closeHref} query={query} />}
      </div>
    </div>
  );
}
