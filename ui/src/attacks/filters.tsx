// The attack filters: their names, the links that set one, the chips that
// show and remove them, and the form that edits them all.
import { ComponentChildren } from "preact";
import { FilterFold } from "../filter_fold";
import { isObject, severityChoices, severityName } from "../format";
import { onLinkClick, pageHref } from "../router";
import { Summary } from "./types";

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
const chipLabels: Record<string, string> = { ...filterLabels, at: "Time bucket", from: "From", to: "Until" };

export function filtersOf(q: URLSearchParams): Record<string, string> {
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
export function Chips(props: { filters: Record<string, string> }) {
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

export function FilterForm(props: { filters: Record<string, string>; summary: Summary | null }) {
  const categories = categoriesOf(props.summary);
  if (props.filters.category && !categories.includes(props.filters.category)) categories.unshift(props.filters.category);
  const seen = new Set(Object.keys(isObject(props.summary?.severities) ? props.summary!.severities : {}));
  return (
    <FilterFold
      id="attack-filters"
      label="Attack filters"
      apply="Apply filters"
      primary
      keys={filterKeys}
      filters={props.filters}
      reset={["offset", "incident"]}
      follow={[categories.join(",")]}
    >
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
    </FilterFold>
  );
}

