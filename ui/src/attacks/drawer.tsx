// One incident in the drawer beside the list: its score, request, messages,
// headers, the rule exclusion behind "mark as false positive", the raw event.
import { useEffect, useRef, useState } from "preact/hooks";
import { getJSON, Query } from "../api";
import { Badge, KV, Loading, Pre } from "../components";
import { isObject, severityName, when } from "../format";
import { useJSON } from "../poll";
import { onLinkClick, pageHref } from "../router";
import { excludable, exclusionSnippet, matchedTarget, uriPath } from "../snippet";
import { filterHref, FilterLink } from "./filters";
import { anomalyScore, decodedURI, firstRule } from "./incidents";
import { Column, Table } from "../table";
import { AuditPage, Card, Geo, IncidentPage, Message } from "./types";

function geoText(g: Geo | undefined): string {
  if (!g) return "";
  const place = [g.city, g.country_name || g.country_code].filter((x) => x && x !== "Unknown").join(", ");
  const as = g.asn ? `AS${g.asn} ${g.organization || ""}`.trim() : "";
  return [place, as].filter(Boolean).join(" · ");
}

// How often each excludable rule of the incident fired on the incident's path
// among the newest events of the window (or of the page's range) that carry
// that rule.
function useRepeats(card: Card | null, asked: boolean, range: Query): { ruleId: string; hits: number; message?: Message }[] | null {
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
        const r = await getJSON<AuditPage>("/api/v1/waf/audit/page", { ruleId, limit: 200, ...range });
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

function Snippets(props: { card: Card; range: Query }) {
  const [asked, setAsked] = useState(false);
  useEffect(() => setAsked(false), [props.card.id]);
  const rows = useRepeats(props.card, asked, props.range);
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

const messageColumns: Column<Message>[] = [
  {
    header: "Rule",
    rowHeader: true,
    cell: (m) => (
      <>
        <FilterLink k="ruleId" v={m.ruleId} />
        <div>
          <FilterLink k="category" v={m.category && m.category !== "other" ? m.category : undefined}>
            {m.category || ""}
          </FilterLink>
        </div>
      </>
    ),
  },
  { header: "Severity", cell: (m) => (severityName(m.severity) ? <Badge level={severityName(m.severity)}>{severityName(m.severity)}</Badge> : "–") },
  {
    header: "Message, payload and matched data",
    class: "msg",
    cell: (m) => (
      <>
        <div>{m.message || ""}</div>
        {m.data && <div class="matched">{m.data}</div>}
        {m.match && <div class="matched muted">{m.match}</div>}
        {(m.tags || []).length > 0 && <div class="tags muted small">{(m.tags || []).join(" ")}</div>}
      </>
    ),
  },
];

// The request headers of the raw audit record, when it has them.
function requestHeaders(raw: unknown): [string, string][] {
  const t = isObject(raw) && isObject(raw.transaction) ? raw.transaction : null;
  const req = t && isObject(t.request) ? t.request : null;
  const h = req && isObject(req.headers) ? req.headers : null;
  return h ? Object.entries(h).map(([k, v]) => [k, typeof v === "string" ? v : JSON.stringify(v)] as [string, string]).slice(0, 100) : [];
}

// query: the page's (its filters and range); range: the range alone.
export function Detail(props: { id: string; filters: Record<string, string>; cards: Card[]; closeHref: string; query: Query; range: Query }) {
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
      <Table class="messages" columns={messageColumns} rows={card.messages || []} empty="No rule messages." />
      {headers.length > 0 && (
        <details>
          <summary>Request headers</summary>
          <KV rows={headers} class="small" />
        </details>
      )}
      <h3>Rule exclusion</h3>
      <Snippets card={card} range={props.range} />
      <details>
        <summary>Raw event</summary>
        <Pre text={JSON.stringify(card.raw, null, 2)} label="Raw audit event" />
      </details>
    </section>
  );
}

