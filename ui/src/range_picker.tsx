// The range picker every page with log panels shows above them, and the
// hook that gives a page its range: the choice in the address, the mode
// history "since the last switch" starts from, the words for the range and
// the parameters of each log request.
import { useEffect, useRef, useState } from "preact/hooks";
import { Query, Result } from "./api";
import { useJSON } from "./poll";
import {
  Choice,
  choiceOf,
  choiceUpdates,
  lastSwitch,
  LogKind,
  ModeHistory,
  presets,
  rangeQuery,
  spanLabel,
  spanSeconds,
  switchState,
} from "./range";
import { when } from "./format";
import { setQuery } from "./router";

export type PageRange = {
  choice: Choice;
  history: Result<ModeHistory> | null;
  // The same words on every panel of the page.
  label: string;
  // The range's length where it is known before the agent answers.
  seconds: number | null;
  // The range parameters of a request to one log (of another choice, such
  // as "right now", when given); null while it cannot be asked yet.
  query: (log: LogKind, c?: Choice) => Query | null;
  // Reads the mode history again (after a switch made on the page).
  reloadHistory: () => void;
};

export function usePageRange(q: URLSearchParams, tick: number): PageRange {
  const choice = choiceOf(q);
  const history = useJSON<ModeHistory>("/api/v1/waf/mode/history", undefined, tick);
  const h = history.result && history.result.ok ? history.result.data : null;
  return {
    choice,
    history: history.result,
    label: spanLabel(choice, h),
    seconds: spanSeconds(choice, h),
    query: (log, c = choice) => rangeQuery(c, log, history.result),
    reloadHistory: history.reload,
  };
}

// A log request's path and query with the range added; no path while the
// range cannot be asked for yet.
export function ranged(path: string | null, base: Query, range: Query | null): [string | null, Query] {
  return [range && path ? path : null, { ...base, ...(range || {}) }];
}

export function RangePicker(props: { range: PageRange; refusal: { error: string; parameter: string } | null }) {
  const { choice, label } = props.range;
  const sw = switchState(props.range.history);
  const last = lastSwitch(props.range.history && props.range.history.ok ? props.range.history.data : null);
  const [customOpen, setCustomOpen] = useState(choice.kind === "custom");
  const form = useRef<HTMLFormElement>(null);
  const from = choice.kind === "custom" ? choice.from : "";
  const to = choice.kind === "custom" ? choice.to : "";
  // The custom fields follow the address (back and forward, a bar picked
  // on a chart).
  useEffect(() => {
    if (choice.kind === "custom") setCustomOpen(true);
    const f = form.current;
    if (!f) return;
    (f.elements.namedItem("from") as HTMLInputElement).value = from;
    (f.elements.namedItem("to") as HTMLInputElement).value = to;
  }, [choice.kind, from, to, customOpen]);
  const pick = (c: Choice) => {
    setCustomOpen(false);
    setQuery(choiceUpdates(c));
  };
  const apply = (e: Event) => {
    e.preventDefault();
    const f = form.current!;
    const value = (k: string) => ((f.elements.namedItem(k) as HTMLInputElement).value || "").trim();
    setQuery(choiceUpdates(value("from") || value("to") ? { kind: "custom", from: value("from"), to: value("to") } : { kind: "window" }));
  };
  const refusal = props.refusal;
  return (
    <section class="panel wide range-bar" id="range" aria-labelledby="range-h">
      <div class="range-row">
        <h2 id="range-h" class="range-title">
          Time range
        </h2>
        <div class="range-choices" role="group" aria-labelledby="range-h">
          <button type="button" data-range="window" aria-pressed={choice.kind === "window"} onClick={() => pick({ kind: "window" })} title="The newest events each log holds, with no time range">
            Log window
          </button>
          {presets.map((p) => (
            <button type="button" key={p.last} data-range={p.last} aria-pressed={choice.kind === "last" && choice.last === p.last} onClick={() => pick({ kind: "last", last: p.last })}>
              {p.button}
            </button>
          ))}
          <button
            type="button"
            data-range="switch"
            aria-pressed={choice.kind === "switch"}
            disabled={!sw.ok}
            aria-describedby={sw.why ? "range-switch-why" : undefined}
            title={last ? `From ${when(last.at)} UTC, when the engine went to ${last.mode}` : undefined}
            onClick={() => pick({ kind: "switch", since: "switch" })}
          >
            Since the last switch
          </button>
          <button type="button" data-range="custom" aria-pressed={choice.kind === "custom"} aria-expanded={customOpen} aria-controls="range-custom" onClick={() => setCustomOpen(!customOpen)}>
            Custom…
          </button>
        </div>
      </div>
      {sw.why && (
        <p class="muted small range-why" id="range-switch-why">
          Since the last switch: {sw.why}.
        </p>
      )}
      {customOpen && (
        <form class="range-custom" id="range-custom" ref={form} onSubmit={apply} aria-label="Custom time range">
          <label>
            <span>From (UTC)</span>
            <input name="from" id="range-from" defaultValue={from} placeholder="2026-12-16T15:28:00Z" maxLength={64} autoComplete="off" spellcheck={false} />
          </label>
          <label>
            <span>To (UTC)</span>
            <input name="to" id="range-to" defaultValue={to} placeholder="2026-12-16T16:00:00Z" maxLength={64} autoComplete="off" spellcheck={false} />
          </label>
          <button type="submit" class="primary">
            Apply
          </button>
        </form>
      )}
      <p class="muted small range-span" id="range-span">
        {choice.kind === "window" ? (
          "No time range: each log panel shows the newest events its log holds."
        ) : (
          <>
            Every log panel answers for <strong class="span-label">{label}</strong>.
          </>
        )}
      </p>
      {refusal && (
        <p class="bad-text range-error" id="range-error" role="alert">
          The agent refused this range: {refusal.error} (parameter {refusal.parameter}).
        </p>
      )}
    </section>
  );
}
