// The incidents as a dense table, repeats folded into their newest row.
import { Badge } from "../components";
import { severityName, when } from "../format";
import { onLinkClick } from "../router";
import { excludable, uriPath } from "../snippet";
import { FilterLink } from "./filters";
import { Card, Message } from "./types";
import { Column, Table } from "../table";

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

export function firstRule(c: Card): string {
  const ids = (c.ruleIds || []).filter(excludable);
  return ids[0] || (c.ruleIds || [])[0] || "";
}

export type Row = { card: Card; count: number };

// Cards of one page with their repeats folded into the newest: same first
// rule, same client, same path.
export function groupRepeats(cards: Card[]): Row[] {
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

// Who asked, from where.
function Client(props: { c: Card }) {
  const c = props.c;
  return (
    <>
      <FilterLink k="ip" v={c.client_ip} /> {c.geoip?.country_code && c.geoip.country_code !== "ZZ" && <FilterLink k="country" v={c.geoip.country_code} />}
    </>
  );
}

function Rules(props: { c: Card }) {
  const c = props.c;
  if ((c.ruleIds || []).length === 0) return <span class="muted">no rule</span>;
  const sev = severityName(c.severity);
  return (
    <>
      <FilterLink k="ruleId" v={firstRule(c)} /> {c.category && c.category !== "other" && <FilterLink k="category" v={c.category} />}
      {sev && <Badge level={sev}>{sev}</Badge>}
    </>
  );
}

export function IncidentTable(props: { rows: Row[]; fresh: Set<string>; selected: string; href: (id: string) => string }) {
  const columns: Column<Row>[] = [
    {
      header: "Time (UTC)",
      class: "nowrap",
      cell: ({ card: c }) => (
        <>
          <a href={props.href(c.id)} onClick={onLinkClick} aria-current={c.id === props.selected ? "true" : undefined}>
            {when(c.ts)}
          </a>
          {props.fresh.has(c.id) && <span class="badge new">new</span>}
        </>
      ),
    },
    { header: "Client", class: "nowrap", cell: ({ card: c }) => <Client c={c} /> },
    {
      header: "Request",
      class: "uri",
      cell: ({ card: c, count }) => (
        <>
          <span class="method">{c.method || ""}</span> {decodedURI(c.uri)}
          {count > 1 && (
            <span class="repeat" title="Repeats of this rule from this client on this path on this page">
              {" "}
              {count}× {firstRule(c)} from {c.client_ip} on {uriPath(c.uri || "")}
            </span>
          )}
        </>
      ),
    },
    {
      header: "Score",
      num: true,
      cell: ({ card: c }) => {
        const score = anomalyScore(c.messages);
        return score ? score.score : "–";
      },
    },
    { header: "Rule", class: "rules", cell: ({ card: c }) => <Rules c={c} /> },
    {
      header: "Action",
      class: "nowrap",
      cell: ({ card: c }) => {
        const ruleless = (c.ruleIds || []).length === 0;
        return (
          <>
            <Badge level={c.action}>{c.action === "blocked_or_interrupted" ? (ruleless ? "interrupted" : "blocked") : "detected"}</Badge> <FilterLink k="status" v={c.status} />
          </>
        );
      },
    },
  ];
  return (
    <Table
      id="incident-list"
      dense
      columns={columns}
      rows={props.rows}
      rowKey={(r) => r.card.id}
      row={({ card: c, count }) => ({
        class: "incident" + (props.fresh.has(c.id) ? " is-new" : "") + (c.id === props.selected ? " is-selected" : ""),
        "data-id": c.id,
        "data-count": count,
      })}
      empty="No incidents match."
    />
  );
}
