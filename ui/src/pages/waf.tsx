import { useEffect, useRef, useState } from "preact/hooks";
import { postJSON } from "../api";
import { Badge, errorText, FileStatus, fileUnavailable, Flag, KV, Loading, PendingNote, Panel, Pre, resultError, TopList, VerdictBadge } from "../components";
import { isObject, num, pct, severityName, sortedCounts } from "../format";
import { reportMode } from "../mode";
import { useJSON, useTick } from "../poll";
import { Ranged, rangeRefusal } from "../range";
import { RangeNote } from "../range_note";
import { RangePicker, ranged, usePageRange } from "../range_picker";
import { onLinkClick, pageHref } from "../router";
import { Column, Table } from "../table";

type WafStatus = {
  available: boolean;
  enabled: boolean;
  engine: string;
  mode: string;
  module: Record<string, unknown>;
  config: Record<string, unknown>;
  crs: Record<string, unknown>;
  audit: Record<string, unknown>;
  errors?: { source: string; message: string }[];
  modePending?: boolean;
  pendingFiles?: string[];
  rules?: {
    modsecurityOn: string[];
    crsIncluded: boolean;
    files: string[];
    modeContexts?: { context: string; mode: string; file: string; line: number }[];
    missing?: { step: string; message: string }[];
  };
};
type ModeDoc = { enabled: boolean; mode: string; overlayPath: string; writable: boolean; modePending?: boolean };
type SwitchResult = {
  applied?: boolean;
  validated?: boolean;
  enabled?: boolean;
  mode?: string;
  requestedMode?: string;
  nginxTestOutput?: string;
  nginxReloadOutput?: string;
  overlayPath?: string;
  error?: string;
  rolledBack?: boolean;
  rollbackError?: string;
};
type RuleTop = { ruleId: string; count: number; severity?: string; severityLabel?: string; category?: string; message?: string; tags?: string[] };
export type Dashboard = Ranged & {
  mode: string;
  enabled: boolean;
  blockingStatus: string;
  blockingEffective: boolean;
  blockingReady: boolean;
  blockingDriftWarning: boolean;
  crsSetupWarning: boolean;
  window: { eventsAnalyzed: number; detected: number; blocked: number; blockingNotEffective: number; totalRules: number };
  topRules: RuleTop[] | null;
  topAttackTypes: { key: string; count: number }[] | null;
  topCountries: Record<string, number> | null;
  topAsn: Record<string, number> | null;
  topClientIps: { key: string; count: number }[] | null;
  topUris: { key: string; count: number }[] | null;
};

// A configuration key as words: "setupExampleExists" → "Setup example exists".
// The CRS's "rulesCount" counts rule files, not rules.
const labels: Record<string, string> = { rulesCount: "Rule files", crsRulesCount: "CRS rule files" };

export function plainLabel(key: string): string {
  if (key in labels) return labels[key];
  const words = key
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .replace(/([A-Z]+)([A-Z][a-z])/g, "$1 $2")
    .replace(/[_.-]+/g, " ")
    .trim()
    .toLowerCase()
    .replace(/\b(crs|waf|url|uri|id|sha256|json|nginx)\b/g, (w) => (w === "nginx" ? w : w.toUpperCase()));
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// The scalar fields of a record as rows (nested records and lists as text).
function fields(o: Record<string, unknown> | undefined): [string, string][] {
  if (!isObject(o)) return [];
  return Object.entries(o)
    .filter(([k]) => k !== "errors")
    .map(([k, v]) => [plainLabel(k), typeof v === "boolean" ? (v ? "yes" : "no") : Array.isArray(v) ? v.map(String).join(", ") : isObject(v) ? JSON.stringify(v) : String(v ?? "")]);
}

export function attacksHref(filter: Record<string, string>): string {
  return pageHref("attacks", filter);
}

const ruleColumns: Column<RuleTop>[] = [
  {
    header: "Rule",
    rowHeader: true,
    cell: (r) => (
      <a href={attacksHref({ ruleId: r.ruleId })} onClick={onLinkClick}>
        {r.ruleId}
      </a>
    ),
  },
  { header: "Hits", num: true, cell: (r) => num(r.count) },
  { header: "Severity", cell: (r) => (severityName(r.severity) ? <Badge level={severityName(r.severity)}>{severityName(r.severity)}</Badge> : "–") },
  { header: "Category", cell: (r) => r.category || "–" },
  { header: "Message", class: "msg", cell: (r) => r.message || "" },
];

function ModeSwitch(props: { doc: ModeDoc; onDone: () => void }) {
  const dialog = useRef<HTMLDialogElement>(null);
  const [target, setTarget] = useState<"On" | "DetectionOnly">("On");
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ status: number; doc: SwitchResult } | null>(null);
  const ask = (m: "On" | "DetectionOnly") => {
    setTarget(m);
    dialog.current?.showModal();
  };
  const confirm = async () => {
    dialog.current?.close();
    setBusy(true);
    const r = await postJSON<SwitchResult>("/api/v1/waf/mode", { mode: target });
    setBusy(false);
    const doc = (r.ok ? r.data : (r.data as SwitchResult)) || { error: r.ok ? "" : r.error };
    if (!r.ok && !doc.error) doc.error = r.error;
    setResult({ status: r.status, doc });
    props.onDone();
  };
  const d = result?.doc;
  let verdict = null;
  if (d) {
    if (d.applied) verdict = <p class="result ok" role="status">Switched: the engine now runs in {d.mode || d.requestedMode} (nginx -t passed, nginx reloaded).</p>;
    else if (d.validated === false)
      verdict = (
        <p class="result bad" role="alert">
          Rolled back: nginx -t rejected the configuration with {d.requestedMode}; the previous overlay was restored. {d.error}
        </p>
      );
    else if (d.validated === true)
      verdict = (
        <p class="result bad" role="alert">
          {d.rolledBack
            ? <>Reload failed: nginx could not be told to reload, so it keeps the mode it had; the previous overlay was restored. {d.error}</>
            : <>Reload failed, and the previous overlay could not be restored: the files name {d.requestedMode}, nginx still runs the old mode. {d.error} {d.rollbackError}</>}
        </p>
      );
    else verdict = <p class="result bad" role="alert">Switch refused: {d.error}</p>;
  }
  return (
    <div class="mode-switch">
      <div class="actions">
        {(["On", "DetectionOnly"] as const).map((m) => (
          <button type="button" key={m} id={"mode-" + m} disabled={busy || props.doc.mode === m} onClick={() => ask(m)}>
            {m === "On" ? "Switch to blocking (On)" : "Switch to DetectionOnly"}
          </button>
        ))}
      </div>
      {busy && <p class="muted" role="status">Switching… (nginx -t, then reload)</p>}
      <dialog ref={dialog} id="mode-confirm" aria-labelledby="mode-confirm-h">
        <h3 id="mode-confirm-h">Switch the WAF engine to {target}?</h3>
        <p>
          {target === "On"
            ? "Requests that reach the blocking score will be rejected."
            : "Attacks will be logged but no longer blocked."}{" "}
          The agent writes its overlay, runs nginx -t, rolls back if the test fails, then reloads nginx.
        </p>
        <div class="actions">
          <button type="button" onClick={() => dialog.current?.close()}>
            Cancel
          </button>
          <button type="button" class="primary" id="mode-confirm-ok" onClick={confirm}>
            Switch to {target}
          </button>
        </div>
      </dialog>
      {d && (
        <div class="switch-result" id="mode-result">
          {verdict}
          {d.nginxTestOutput !== undefined && (
            <>
              <h4>nginx -t</h4>
              <Pre text={d.nginxTestOutput || "(no output)"} label="nginx test output" />
            </>
          )}
          {d.nginxReloadOutput !== undefined && (
            <>
              <h4>nginx -s reload</h4>
              <Pre text={d.nginxReloadOutput || "(no output)"} label="nginx reload output" />
            </>
          )}
        </div>
      )}
    </div>
  );
}

export function Waf(props: { onUpdate: (d: Date | null) => void; query: URLSearchParams }) {
  const tick = useTick();
  const range = usePageRange(props.query, tick);
  const rq = range.query("audit");
  const status = useJSON<WafStatus>("/api/v1/waf/status", undefined, tick);
  const mode = useJSON<ModeDoc>("/api/v1/waf/mode", undefined, tick);
  const dash = useJSON<Dashboard>(...ranged("/api/v1/waf/dashboard", {}, rq), tick);
  // The audit log's file state: one event is enough.
  const audit = useJSON<{ file: FileStatus }>(...ranged("/api/v1/waf/audit/summary", { limit: 1 }, rq), tick);
  useEffect(() => props.onUpdate(status.at), [status.at]);
  const s = status.result && status.result.ok ? status.result.data : null;
  useEffect(() => reportMode(s?.mode), [s?.mode]);
  if (!status.result) return <Loading />;
  const statusWhy = resultError(status.result) || (s && !s.available ? errorText(s.errors) || "no ModSecurity module or configuration found" : null);
  const m = mode.result && mode.result.ok ? mode.result.data : null;
  const db = dash.result && dash.result.ok ? dash.result.data : null;
  const auditWhy = resultError(dash.result) || (audit.result && audit.result.ok ? fileUnavailable(audit.result.data.file) : resultError(audit.result));
  const link = (key: string) => (k: string) => attacksHref({ [key]: k });
  const inRange = range.choice.kind !== "window";
  return (
    <div class="grid" id="waf" data-ready="true">
      <RangePicker range={range} refusal={rangeRefusal([dash.result, audit.result])} />
      <Panel title="Blocking verdict" id="waf-verdict" span2 unavailable={resultError(dash.result)}>
        {!db && <Loading />}
        {db && (
          <>
            <p class="big">
              <VerdictBadge status={db.blockingStatus} drift={db.blockingDriftWarning} />
            </p>
            {inRange ? (
              <RangeNote id="waf-range" choice={range.choice} label={range.label} doc={db}>
                {num(db.window.eventsAnalyzed)} audit events, every record the audit log holds (those without a rule match among them).
              </RangeNote>
            ) : (
              <p class="muted small">Over the newest {num(db.window.eventsAnalyzed)} audit events of the window, every record the audit log holds (those without a rule match among them).</p>
            )}
            <KV
              rows={[
                ["Mode", <><strong class="mode">{db.mode}</strong>{s?.modePending && <PendingNote />}</>],
                ["Events analysed", num(db.window.eventsAnalyzed)],
                ["Blocked", `${num(db.window.blocked)} (${pct(db.window.blocked, db.window.eventsAnalyzed)})`],
                ["Detected, not blocked", `${num(db.window.detected)} (${pct(db.window.detected, db.window.eventsAnalyzed)})`],
                ["Not blocked despite a blocking score", num(db.window.blockingNotEffective)],
                ["Rule matches", num(db.window.totalRules)],
                ["Blocking ready", <Flag on={db.blockingReady} />],
                ["CRS setup warning (rule 901001)", db.crsSetupWarning ? <Badge level="warning">setup file not loaded</Badge> : "no"],
              ]}
            />
            {s?.rules?.missing && (
              <ul class="missing-steps" id="waf-missing">
                {s.rules.missing.map((m) => (
                  <li key={m.step}>
                    <Badge level="warning">missing</Badge> {m.message}
                  </li>
                ))}
              </ul>
            )}
            {s?.rules?.modeContexts && (
              <ul class="missing-steps" id="waf-mode-contexts">
                {s.rules.modeContexts.map((c) => (
                  <li key={c.context}>
                    <Badge level="warning">{c.mode}</Badge> <span class="path">{c.context}</span> ({c.file}:{c.line})
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
      </Panel>
      <Panel title="Engine mode" id="waf-mode" unavailable={resultError(mode.result)}>
        {!m ? (
          <Loading />
        ) : (
          <>
            <KV
              rows={[
                ["Current mode", <><strong class="mode" id="mode-current">{m.mode}</strong>{m.modePending && <PendingNote />}</>],
                ["Overlay", <span class="path">{m.overlayPath}</span>],
                ["Switching", m.writable ? "allowed" : "read-only agent (server.readOnly)"],
              ]}
            />
            {m.writable && (
              <ModeSwitch
                doc={m}
                onDone={() => {
                  mode.reload();
                  status.reload();
                  dash.reload();
                  range.reloadHistory();
                }}
              />
            )}
          </>
        )}
      </Panel>
      <Panel title="Top rules" id="waf-rules" wide unavailable={auditWhy}>
        {!db && <Loading />}
        {db && (
          <Table columns={ruleColumns} rows={db.topRules || []} rowKey={(r) => r.ruleId} empty={inRange ? `No rule matches: ${range.label}.` : "No rule matches in the window."} />
        )}
      </Panel>
      {(
        [
          ["Attack types", "category", db?.topAttackTypes],
          ["Countries", "country", sortedCounts(db?.topCountries)],
          ["ASNs", "asn", sortedCounts(db?.topAsn)],
          ["Client addresses", "ip", db?.topClientIps],
          ["URIs", "q", db?.topUris],
        ] as const
      ).map(([title, key, items]) => (
        <Panel title={title} key={title} unavailable={auditWhy}>
          {!db && <Loading />}
          {db && <TopList items={items as { key: string; count: number }[]} href={key === "asn" ? (k) => attacksHref({ asn: k.split(" ")[0] }) : key === "category" ? (k) => attacksHref(/attack-|\//.test(k) ? { q: k } : { category: k }) : link(key)} onLink={onLinkClick} label={title} />}
        </Panel>
      ))}
      <section class="panel wide setup" id="waf-setup">
        <details>
          <summary>
            <h2 class="inline-h">Setup</h2> <span class="muted">engine, Core Rule Set, module, configuration and audit log files</span>
          </summary>
          <div class="grid">
      <Panel title="Status" id="waf-status" unavailable={statusWhy}>
        {s && (
          <>
            <KV
              rows={[
                ["Engine", s.engine],
                ["Mode", <><strong class="mode">{s.mode}</strong>{s.modePending && <PendingNote />}</>],
                ["Enabled", <Flag on={s.enabled} />],
              ]}
            />
            {s.errors && s.errors.length > 0 && <p class="warn-text">{errorText(s.errors)}</p>}
          </>
        )}
      </Panel>
      <Panel title="Core Rule Set" id="waf-crs" unavailable={statusWhy}>
        {s && <KV rows={fields(s.crs)} class="small" />}
      </Panel>
      <Panel title="Module, configuration and audit log" id="waf-files" unavailable={statusWhy}>
        {s && (
          <>
            <h3>Module</h3>
            <KV rows={fields(s.module)} class="small" />
            <h3>Configuration</h3>
            <KV rows={fields(s.config)} class="small" />
            <h3>Audit log</h3>
            <KV rows={fields(s.audit)} class="small" />
          </>
        )}
      </Panel>
          </div>
        </details>
      </section>
    </div>
  );
}
