// The attack views: filters, the timeline, a summary, and the incidents
// with one of them open in a drawer beside the list.
import { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { Query } from "../api";
import { Detail } from "../attacks/drawer";
import { Chips, filterHref, FilterForm, filtersOf } from "../attacks/filters";
import { groupRepeats, IncidentTable } from "../attacks/incidents";
import { buckets, timeWindow, TimelinePanel } from "../attacks/timeline";
import { IncidentPage, Summary, Timeline } from "../attacks/types";
import { Stack } from "../chart";
import { fileUnavailable, KV, Loading, Pager, Panel, resultError, TopList } from "../components";
import { num, parseTime, sortedCounts } from "../format";
import { useJSON, useTick } from "../poll";
import { bucketFor, rangeRefusal } from "../range";
import { RangeNote } from "../range_note";
import { RangePicker, usePageRange } from "../range_picker";
import { onLinkClick, pageHref, setQuery } from "../router";

const pageSize = 50;

export function Attacks(props: { onUpdate: (d: Date | null) => void; query: URLSearchParams }) {
  const q = props.query;
  const filters = filtersOf(q);
  const fkey = JSON.stringify(filters);
  const tick = useTick();
  const range = usePageRange(q, tick);
  // The bucket the address names, else the one that fits the range.
  const fitting = bucketFor(range.seconds);
  const bucket: string = buckets.find((b) => b === q.get("bucket")) || fitting;
  const follow = q.get("follow") === "1";
  const offset = follow ? 0 : Math.max(0, parseInt(q.get("offset") || "0", 10) || 0);
  const incident = q.get("incident") || "";
  // Attack views show rule matches only; all=1 adds the records the audit
  // log keeps for their status alone.
  const all = q.get("all") === "1";
  const grouped = q.get("group") !== "0";
  const stack: Stack = q.get("stack") === "action" ? "action" : "category";
  // A bucket clicked on the timeline: its incidents, from the newest 1000.
  const at = q.get("at") || "";
  const win = timeWindow(q, bucket);
  const rq = range.query("audit") || {};
  const query: Query = { ...filters, rulesOnly: all ? undefined : "true", ...rq };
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
  const page = useJSON<IncidentPage>("/api/v1/waf/incidents/page", win ? { ...query, limit: 1000 } : { ...query, limit: pageSize, offset }, t);
  useEffect(() => props.onUpdate(page.at), [page.at]);
  // Only to count what the rule filter leaves out; asked once the page's own
  // documents are in, so it never holds them up.
  const everything = useJSON<Summary>(all || !summary.result || !page.result ? null : "/api/v1/waf/audit/summary", { ...filters, ...rq }, t);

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
    if (!win) return allCards;
    return allCards.filter((c) => {
      const d = parseTime(c.ts);
      return d !== null && d.getTime() / 1000 >= win.start && d.getTime() / 1000 < win.end;
    });
  }, [allCards, win?.start, win?.end]);
  const rows = useMemo(() => (grouped && !follow ? groupRepeats(cards) : cards.map((card) => ({ card, count: 1 }))), [cards, grouped, follow]);
  const pageWhy = resultError(page.result) || (page.result && page.result.ok ? fileUnavailable(page.result.data.file) : null);
  const sm = summary.result && summary.result.ok ? summary.result.data : null;
  const ev = everything.result && everything.result.ok ? everything.result.data : null;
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
      <RangePicker range={range} refusal={rangeRefusal([timeline.result, summary.result, page.result])} />
      <Panel title={`Filters${active ? " (" + active + " active)" : ""}`} id="at-filters" wide>
        <Chips filters={at ? { ...filters, at } : filters} />
        <FilterForm filters={filters} summary={sm} />
        <label class="inline">
          <input type="checkbox" id="show-all" checked={all} onChange={(e) => toggle("all", (e.target as HTMLInputElement).checked)} />{" "}
          <span>Include records without a rule match (upstream failures the audit log keeps for their status)</span>
        </label>
      </Panel>
      <TimelinePanel result={timeline.result} bucket={bucket} fitting={fitting} stack={stack} range={range} />
      <Panel title="Summary" id="at-summary" wide unavailable={resultError(summary.result) || (sm ? fileUnavailable(sm.file) : null)}>
        {!sm ? (
          <Loading />
        ) : (
          <>
            {range.choice.kind !== "window" && <RangeNote id="at-summary-range" choice={range.choice} label={range.label} doc={sm} />}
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
          {range.choice.kind !== "window" && <RangeNote id="at-incidents-range" choice={range.choice} label={range.label} doc={page.result && page.result.ok ? page.result.data : null} />}
          {!page.result ? <Loading /> : <IncidentTable rows={rows} fresh={fresh} selected={incident} href={cardHref} />}
          {win && (
            <p class="muted small" id="bucket-pick">
              Incidents of the bucket {at} (among the newest 1,000): {cards.length}.
            </p>
          )}
          {page.result && page.result.ok && !follow && !win && (
            <Pager page={page.result.data.page} what="Incident" where={range.choice.kind === "window" ? "window" : "range"} onOffset={(o) => setQuery({ offset: o ? String(o) : null, incident: null })} />
          )}
        </Panel>
        {incident && <Detail id={incident} filters={filters} cards={cards} closeHref={closeHref} query={query} range={rq} />}
      </div>
    </div>
  );
}
