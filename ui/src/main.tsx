import { render } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import "./style.css";
import { getJSON } from "./api";
import { clock, duration } from "./format";
import { Attacks } from "./pages/attacks";
import { AccessLog } from "./pages/access";
import { GeoIP } from "./pages/geoip";
import { Nginx } from "./pages/nginx";
import { askOverviewEarly, Overview } from "./pages/overview";
import { Waf } from "./pages/waf";
import { forgetEarly, refreshChoices, setRefresh, useRefresh, useStale } from "./poll";
import { useWafMode } from "./mode";
import { currentPage, onLinkClick, pageHref, pages, useLocation } from "./router";
import { Theme, applyTheme, readTheme, saveTheme } from "./theme";

type Healthz = { status: string; uptimeSeconds: number; version: string };

function AgentBadge() {
  const [h, setH] = useState<{ text: string; ok: boolean }>({ text: "connecting…", ok: true });
  const { seconds, paused } = useRefresh();
  useEffect(() => {
    let stop = false;
    const load = async () => {
      const r = await getJSON<Healthz>("/agent/healthz");
      if (stop) return;
      // A network failure already reads "agent unreachable (…)"; an HTTP
      // error is prefixed once.
      setH(r.ok ? { text: `agent ${r.data.version} · up ${duration(r.data.uptimeSeconds)}`, ok: true } : { text: r.status === 0 ? r.error : "agent: " + r.error, ok: false });
    };
    load();
    if (paused) return () => void (stop = true);
    const t = window.setInterval(load, Math.max(seconds, 10) * 1000);
    return () => {
      stop = true;
      window.clearInterval(t);
    };
  }, [seconds, paused]);
  return (
    <span class={"agent " + (h.ok ? "" : "bad")} id="agent-state">
      {h.text}
    </span>
  );
}

function RefreshControl(props: { lastUpdate: Date | null }) {
  const { seconds, paused } = useRefresh();
  const stale = useStale();
  return (
    <div class="refresh" role="group" aria-label="Auto-refresh">
      <label>
        <span>Refresh every</span>{" "}
        <select id="refresh-interval" value={String(seconds)} onChange={(e) => setRefresh({ seconds: Number((e.target as HTMLSelectElement).value) })}>
          {refreshChoices.map((s) => (
            <option value={String(s)} key={s}>
              {s} s
            </option>
          ))}
        </select>
      </label>
      <button type="button" id="refresh-pause" aria-pressed={paused} onClick={() => setRefresh({ paused: !paused })}>
        {paused ? "Resume" : "Pause"}
      </button>
      <span class="muted refresh-state" aria-live="off">
        {paused ? "paused" : `every ${seconds} s`} · updated {clock(props.lastUpdate)} UTC
      </span>
      {stale && (
        <span class="stale" id="stale" title={stale}>
          stale: the last refresh failed ({stale})
        </span>
      )}
    </div>
  );
}

// DetectionOnly means nothing is blocked: said in red on every page.
function ModeBanner(props: { pageKey: string }) {
  const { seconds } = useRefresh();
  const every = Math.max(seconds, 60) * 1000;
  // The overview and the WAF page load the mode themselves: no request of
  // the banner's own holds them up.
  const reports = props.pageKey === "" || props.pageKey === "waf";
  const mode = useWafMode(props.pageKey, every, reports ? every : 0);
  if (mode !== "DetectionOnly") return null;
  return (
    <div class="mode-banner" id="mode-banner" role="alert">
      <strong>WAF in DetectionOnly:</strong> attacks are logged but not blocked.{" "}
      <a href={pageHref("waf")} onClick={onLinkClick}>
        WAF page →
      </a>
    </div>
  );
}

function ThemeToggle() {
  const [theme, setTheme] = useState<Theme>(readTheme());
  const next: Record<Theme, Theme> = { auto: "light", light: "dark", dark: "auto" };
  return (
    <button
      type="button"
      id="theme"
      title="Colour scheme"
      onClick={() => {
        const t = next[theme];
        setTheme(t);
        saveTheme(t);
        applyTheme(t);
      }}
    >
      Theme: {theme}
    </button>
  );
}

function App() {
  const loc = useLocation();
  const main = useRef<HTMLElement>(null);
  const [lastUpdate, setLastUpdate] = useState<Date | null>(null);
  const page = pages.find((p) => p.id === loc.page);
  useEffect(() => {
    document.title = (page ? page.title : "Not found") + " · Quorix GateWarden";
  }, [page]);
  // After the first render's pages took their early answers (their effects
  // run before this one of their parent's).
  useEffect(forgetEarly, []);
  const onUpdate = (d: Date | null) => setLastUpdate(d);
  let content;
  switch (loc.page) {
    case "":
      content = <Overview onUpdate={onUpdate} query={loc.query} />;
      break;
    case "nginx":
      content = <Nginx onUpdate={onUpdate} />;
      break;
    case "waf":
      content = <Waf onUpdate={onUpdate} query={loc.query} />;
      break;
    case "attacks":
      content = <Attacks onUpdate={onUpdate} query={loc.query} />;
      break;
    case "access":
      content = <AccessLog onUpdate={onUpdate} query={loc.query} />;
      break;
    case "geoip":
      content = <GeoIP onUpdate={onUpdate} query={loc.query} />;
      break;
    default:
      content = (
        <section class="panel">
          <h2>Page not found</h2>
          <p>
            There is no such page in the console. <a href={pageHref("")} onClick={onLinkClick}>Go to the overview</a>.
          </p>
        </section>
      );
  }
  return (
    <>
      <button type="button" class="skip" onClick={() => main.current?.focus()}>
        Skip to content
      </button>
      <header class="top">
        <div class="brand">
          <img class="logo" src="favicon.svg" alt="" width={20} height={20} />
          <span>Quorix GateWarden</span>
        </div>
        <nav class="nav" aria-label="Pages">
          {pages.map((p) => (
            <a key={p.id} href={pageHref(p.id)} onClick={onLinkClick} aria-current={p.id === loc.page ? "page" : undefined}>
              {p.title}
            </a>
          ))}
        </nav>
        <div class="top-tools">
          <AgentBadge />
          <RefreshControl lastUpdate={lastUpdate} />
          <ThemeToggle />
        </div>
      </header>
      <ModeBanner pageKey={loc.page ?? "none"} />
      <main id="main" ref={main} tabIndex={-1}>
        <h1 class="page-title">{page ? page.title : "Not found"}</h1>
        {content}
      </main>
    </>
  );
}

applyTheme(readTheme());
const root = document.getElementById("app");
if (root) {
  if (currentPage() === "") askOverviewEarly();
  root.textContent = "";
  render(<App />, root);
}
