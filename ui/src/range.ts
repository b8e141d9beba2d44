// The console's clock: the time range a page answers for, as its address
// holds it (last=1h, since=switch, from=…&to=…) and as the log routes take
// it. Without a range in the address every log document is the agent's
// window of each log's tail, as it always was.
import { Query, Result } from "./api";
import { duration, isObject, parseTime, when } from "./format";

// The choices the picker offers besides "since the last switch" and a
// custom range; the address may name any other duration the agent reads.
export const presets = [
  { last: "5m", button: "5 min", span: "Last 5 min" },
  { last: "1h", button: "1 h", span: "Last hour" },
  { last: "24h", button: "24 h", span: "Last 24 h" },
  { last: "7d", button: "7 d", span: "Last 7 days" },
] as const;

export type Choice =
  | { kind: "window" } // no range: the newest events each log holds
  | { kind: "last"; last: string } // ends at the agent's clock
  | { kind: "switch"; since: string } // since the engine mode last changed ("switch")
  | { kind: "custom"; from: string; to: string }; // either end may be empty

// The address's parameters of a range: what a link carries from page to page.
export const rangeKeys = ["last", "since", "from", "to"] as const;

// "Right now": the last five minutes.
export const rightNow: Choice = { kind: "last", last: "5m" };

export function choiceOf(q: URLSearchParams): Choice {
  const get = (k: string) => (q.get(k) || "").trim();
  // Any other value of since goes to the agent as it is, which says what
  // it takes.
  if (get("since")) return { kind: "switch", since: get("since") };
  if (get("last")) return { kind: "last", last: get("last") };
  if (get("from") || get("to")) return { kind: "custom", from: get("from"), to: get("to") };
  return { kind: "window" };
}

// The address updates that make a choice the page's range (and leave the
// page's offset and a picked bucket, which belong to the old range).
export function choiceUpdates(c: Choice): Record<string, string | null> {
  const none = { last: null, since: null, from: null, to: null, offset: null, at: null };
  switch (c.kind) {
    case "window":
      return none;
    case "last":
      return { ...none, last: c.last };
    case "switch":
      return { ...none, since: c.since };
    case "custom":
      return { ...none, from: c.from || null, to: c.to || null };
  }
}

// Seconds of a duration as the agent reads it ("90s", "5m", "1h", "7d"),
// or null.
export function durationSeconds(text: string): number | null {
  const m = /^(\d{1,9})(s|m|h|d)$/.exec(text);
  if (!m) return null;
  return Number(m[1]) * { s: 1, m: 60, h: 3600, d: 86400 }[m[2] as "s" | "m" | "h" | "d"];
}

// A time as the address carries it: RFC 3339 or Unix seconds; null when
// it is neither.
export function urlTime(v: string | null): number | null {
  const t = (v || "").trim();
  if (!t) return null;
  if (/^\d{1,12}$/.test(t)) return Number(t);
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/i.test(t)) return null;
  const ms = Date.parse(t);
  return Number.isFinite(ms) ? ms / 1000 : null;
}

// Seconds as the address carries them: "2026-12-16T15:28:00Z".
export function urlTimeText(s: number): string {
  return new Date(s * 1000).toISOString().replace(/\.\d+Z$/, "Z");
}

// One change of the engine mode, as the agent's mode journal keeps it.
export type ModeChange = { at: string; mode: string; previous?: string; source?: string };
export type ModeHistory = { journal?: string | boolean; entries?: ModeChange[] | null; skippedLines?: number };

// The newest change of the history, or null.
export function lastSwitch(h: ModeHistory | null): ModeChange | null {
  const e = h && Array.isArray(h.entries) ? h.entries : [];
  return e.length ? e[e.length - 1] : null;
}

// Whether "since the last switch" has a start, and if not, why.
export function switchState(r: Result<ModeHistory> | null): { ok: boolean; why: string } {
  if (!r) return { ok: false, why: "" };
  if (!r.ok) return { ok: false, why: "the mode history cannot be read (" + r.error + ")" };
  if (!r.data.journal) return { ok: false, why: "needs the agent's mode journal (set server.stateDir)" };
  if (!lastSwitch(r.data)) return { ok: false, why: "no mode change recorded yet" };
  return { ok: true, why: "" };
}

// Which log a route reads: the audit routes take "since=switch"
// themselves, the access routes are given the switch's time.
export type LogKind = "access" | "audit";

// The range parameters of one log request, or null while the request
// cannot be made yet (an access range since a switch whose time is still
// being read).
export function rangeQuery(c: Choice, log: LogKind, history: Result<ModeHistory> | null): Query | null {
  switch (c.kind) {
    case "window":
      return {};
    case "last":
      return { last: c.last };
    case "switch": {
      if (log === "audit" || c.since !== "switch") return { since: c.since };
      if (!history) return null;
      // Without a recorded switch the agent is asked as the address says,
      // and says why it cannot answer.
      const at = history.ok ? lastSwitch(history.data)?.at : undefined;
      return at ? { from: at } : { since: "switch" };
    }
    case "custom":
      return { from: c.from || undefined, to: c.to || undefined };
  }
}

const minute = (s: number) => when(new Date(s * 1000)).slice(0, 16);

// The words for a range, the same on every panel of a screen: they come
// from the range asked for, never from the events found.
export function spanLabel(c: Choice, history: ModeHistory | null): string {
  switch (c.kind) {
    case "window":
      return "Log window";
    case "last": {
      const p = presets.find((x) => x.last === c.last);
      if (p) return p.span;
      const s = durationSeconds(c.last);
      return "Last " + (s !== null ? duration(s) : c.last);
    }
    case "switch": {
      const sw = lastSwitch(history);
      return sw && parseTime(sw.at) ? `Since the last switch (${sw.mode}, ${minute(parseTime(sw.at)!.getTime() / 1000)} UTC)` : "Since the last switch";
    }
    case "custom": {
      const [f, t] = [urlTime(c.from), urlTime(c.to)];
      const from = f !== null ? minute(f) : c.from;
      const to = t !== null ? (f !== null && minute(f).slice(0, 10) === minute(t).slice(0, 10) ? minute(t).slice(11) : minute(t)) : c.to;
      if (from && to) return `${from} – ${to} UTC`;
      return from ? `From ${from} UTC` : `Until ${to} UTC`;
    }
  }
}

// The length of a range in seconds, where it is known before the agent
// answers.
export function spanSeconds(c: Choice, history: ModeHistory | null, now = Date.now() / 1000): number | null {
  if (c.kind === "last") return durationSeconds(c.last);
  if (c.kind === "custom") {
    const [f, t] = [urlTime(c.from), urlTime(c.to)];
    return f !== null && t !== null && t > f ? t - f : null;
  }
  if (c.kind === "switch") {
    const at = parseTime(lastSwitch(history)?.at);
    return at ? Math.max(0, now - at.getTime() / 1000) : null;
  }
  return null;
}

// The timeline bucket that suits a range of this length: minutes up to two
// hours, hours up to eight days, days beyond.
export function bucketFor(seconds: number | null): "minute" | "hour" | "day" {
  if (seconds === null || seconds <= 7200) return "minute";
  return seconds <= 8 * 86400 ? "hour" : "day";
}

// What a ranged document says it answered for ("range") and what it read
// ("coverage"); both absent from an answer for the log window.
export type Coverage = {
  from?: string;
  to?: string;
  events?: number;
  slackSeconds?: number;
  files?: { path: string; compressed?: boolean; bytesRead?: number; events?: number }[] | null;
  cuts?: { reason: string; message?: string }[] | null;
};
export type Ranged = { range?: { from?: string; to?: string } | null; coverage?: Coverage | null };

// The range a document answered for, in seconds, or null.
export function answeredSpan(doc: Ranged | null | undefined): [number, number] | null {
  const r = doc && isObject(doc.range) ? doc.range : null;
  const f = parseTime(r?.from);
  const t = parseTime(r?.to);
  return f && t && t >= f ? [f.getTime() / 1000, t.getTime() / 1000] : null;
}

// The first answer that refused the range, with the parameter it names.
const rangeParams = new Set<string>([...rangeKeys, "verdictSince"]);
export function rangeRefusal(results: (Result<unknown> | null)[]): { error: string; parameter: string } | null {
  for (const r of results) {
    if (!r || r.ok || r.status !== 400 || !isObject(r.data)) continue;
    const p = r.data.parameter;
    if (typeof p === "string" && rangeParams.has(p)) return { error: typeof r.data.error === "string" ? r.data.error : r.error, parameter: p };
  }
  return null;
}

// The first and last bucket starts a chart of one range draws: those of
// its data (first, last), reaching out to the buckets that hold the
// range's ends when a range is given. Buckets stay on the data's grid.
export function slotRange(first: number, last: number, step: number, span: [number, number] | null): [number, number] {
  if (!span || step <= 0) return [first, last];
  const back = Math.max(0, Math.ceil((first - span[0]) / step));
  const ahead = Math.max(0, Math.ceil((span[1] - last) / step) - 1);
  return [first - back * step, last + ahead * step];
}
