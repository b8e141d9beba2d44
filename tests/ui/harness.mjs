// Test support for the console's browser tests: an agent started from the
// built binary on a free loopback port with its own configuration, a fake
// nginx (telemetry, status tree, Prometheus text) on another port, copies of
// the log fixtures, and headless Chromium driven by playwright-core.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const fixtures = path.join(repo, "tests", "fixtures");
const require = createRequire(path.join(repo, "ui", "package.json"));
export const { chromium } = require("playwright-core");
export const esbuild = require("esbuild");

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function tempDir(prefix = "gw-ui-") {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function write(file, content, mode = 0o644) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content, { mode });
  fs.chmodSync(file, mode);
  return file;
}

// The nginx endpoints the agent reads, answered from the fixtures.
export async function fakeNginx() {
  const answers = {
    "/gatewarden/nginx/api/v1/status": ["application/json", fs.readFileSync(path.join(fixtures, "nginx", "telemetry.json"))],
    "/status/": ["application/json", fs.readFileSync(path.join(fixtures, "nginx", "status_tree.json"))],
    "/gatewarden/nginx/metrics": ["text/plain; version=0.0.4", fs.readFileSync(path.join(fixtures, "nginx", "metrics.prom"))],
  };
  const server = http.createServer((req, res) => {
    const a = answers[new URL(req.url, "http://x").pathname];
    if (!a) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("not found");
      return;
    }
    res.writeHead(200, { "Content-Type": a[0] });
    res.end(a[1]);
  });
  const port = await freePort();
  await new Promise((r) => server.listen(port, "127.0.0.1", r));
  return { port, close: () => new Promise((r) => server.close(r)) };
}

function namespacesWork() {
  return spawnSync("unshare", ["--mount", "--propagation", "private", "/bin/true"], { stdio: "ignore" }).status === 0;
}

async function waitReady(url, child, log) {
  for (let i = 0; i < 300; i++) {
    if (child.exitCode !== null) throw new Error("agent exited with " + child.exitCode + ": " + fs.readFileSync(log, "utf8"));
    try {
      const r = await fetch(url);
      if (r.ok) return;
    } catch {
      /* not listening yet */
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("agent did not answer at " + url + ": " + fs.readFileSync(log, "utf8"));
}

// The agent's configuration file: the server and ui settings given, nginx's
// documents on a loopback port, the WAF files, the GeoIP databases and the
// two logs.
function agentYaml({ server, ui, nginxPort, waf, geoip, access, audit }) {
  const section = (name, entries) => [name + ":", ...Object.entries(entries).map(([k, v]) => `  ${k}: ${v}`)];
  const nginx = `http://127.0.0.1:${nginxPort}`;
  return [
    ...section("server", server),
    ...section("ui", ui),
    ...section("nginx", {
      statusUrl: `${nginx}/gatewarden/nginx/api/v1/status`,
      statusTreeUrl: `${nginx}/status/`,
      metricsUrl: `${nginx}/gatewarden/nginx/metrics`,
    }),
    ...section("waf", waf),
    ...section("geoip", geoip),
    "logs:",
    "  accessLogAnalytics:",
    `    path: ${access}`,
    "  wafAuditLogAnalytics:",
    `    path: ${audit}`,
    "",
  ].join("\n");
}

// Ends an agent started here: SIGTERM, then SIGKILL when it has not exited
// within 8 s.
async function stopChild(child) {
  if (child.exitCode !== null) return;
  child.kill("SIGTERM");
  await new Promise((r) => {
    const t = setTimeout(() => {
      child.kill("SIGKILL");
      r();
    }, 8000);
    child.once("exit", () => {
      clearTimeout(t);
      r();
    });
  });
}

// Starts an agent. With edge set: every source present (fake nginx, WAF
// files with a fake nginx program, GeoIP test databases, log copies) and
// the mode switch writable, inside a private mount namespace where the fake
// program stands at /usr/sbin/nginx and /var/lib is a scratch directory.
// Without: nothing is there (every source unavailable), read-only, and the
// API and the UI under other paths (/edge, /console/). With journal (a list
// of mode changes) the agent has a state directory whose mode journal
// holds them.
export async function startAgent({ agentBin, uiDir, edge, journal }) {
  const dir = tempDir();
  const port = await freePort();
  const state = path.join(dir, "state");
  fs.mkdirSync(state, { recursive: true });
  fs.mkdirSync(path.join(dir, "varlib"), { recursive: true });
  const result = { dir, port, origin: `http://127.0.0.1:${port}`, writable: false, nginx: null };
  const stateDir = journal ? path.join(dir, "agent-state") : null;
  if (journal) write(path.join(stateDir, "waf-mode-journal.jsonl"), journal.map((e) => JSON.stringify(e) + "\n").join(""));
  let yaml;
  let program = agentBin;
  const args = ["-config", path.join(dir, "agent.yaml"), "-listen", `127.0.0.1:${port}`];
  let programArgs = args;
  if (edge) {
    result.nginx = await fakeNginx();
    const np = result.nginx.port;
    write(path.join(state, "dump"), "load_module modules/ngx_http_modsecurity_module.so;\n");
    write(path.join(dir, "bin", "nginx"), fs.readFileSync(path.join(fixtures, "waf", "fake-nginx.sh")), 0o755);
    write(path.join(dir, "waf", "modsecurity.conf"), "SecRuleEngine On\nSecAuditLogFormat JSON\n");
    write(path.join(dir, "waf", "ngx_http_modsecurity_module.so"), "");
    fs.copyFileSync(path.join(fixtures, "logs", "access.jsonl"), path.join(dir, "access.jsonl"));
    fs.copyFileSync(path.join(fixtures, "logs", "audit.log"), path.join(dir, "audit.log"));
    const geo = path.join(fixtures, "geoip");
    const crs = "/usr/share/modsecurity-crs/rules";
    result.writable = namespacesWork() && fs.existsSync("/usr/sbin/nginx");
    yaml = agentYaml({
      server: { readOnly: result.writable ? "false" : "true", ...(stateDir ? { stateDir } : {}) },
      ui: { staticDir: uiDir },
      nginxPort: np,
      waf: {
        configPath: `${dir}/waf/modsecurity.conf`,
        modulePath: `${dir}/waf/ngx_http_modsecurity_module.so`,
        auditLogPath: `${dir}/audit.log`,
        crsRulesPath: fs.existsSync(crs) ? crs : dir + "/no-crs",
      },
      geoip: {
        dbDir: geo,
        countryDb: `${geo}/GeoLite2-Country-Test.mmdb`,
        cityDb: `${geo}/GeoLite2-City-Test.mmdb`,
        asnDb: `${geo}/GeoLite2-ASN-Test.mmdb`,
      },
      access: `${dir}/access.jsonl`,
      audit: `${dir}/audit.log`,
    });
    if (result.writable) {
      program = "unshare";
      programArgs = [
        "--mount",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        'mount --bind "$0/bin/nginx" /usr/sbin/nginx && mount --bind "$0/varlib" /var/lib && exec "$GW_AGENT_BIN" "$@"',
        dir,
        ...args,
      ];
    }
  } else {
    const dead = await freePort(); // nothing listens there
    yaml = agentYaml({
      server: { basePath: "/edge", ...(stateDir ? { stateDir } : {}) },
      ui: { path: "/console/", staticDir: uiDir },
      nginxPort: dead,
      waf: {
        configPath: `${dir}/none/modsecurity.conf`,
        modulePath: `${dir}/none/module.so`,
        auditLogPath: `${dir}/none/audit.log`,
        crsRulesPath: `${dir}/none/rules`,
      },
      geoip: { dbDir: `${dir}/none`, countryDb: `${dir}/none/Country.mmdb`, cityDb: `${dir}/none/City.mmdb`, asnDb: `${dir}/none/ASN.mmdb` },
      access: `${dir}/none/access.jsonl`,
      audit: `${dir}/none/audit.log`,
    });
  }
  write(path.join(dir, "agent.yaml"), yaml);
  const log = path.join(dir, "agent.log");
  const out = fs.openSync(log, "w");
  const child = spawn(program, programArgs, {
    stdio: ["ignore", out, out],
    env: {
      ...process.env,
      PATH: path.join(dir, "bin") + ":" + process.env.PATH,
      FAKE_NGINX_STATE: state,
      GW_AGENT_BIN: agentBin,
    },
  });
  fs.closeSync(out);
  result.child = child;
  result.log = log;
  result.base = edge ? "/gatewarden" : "/edge";
  result.ui = result.origin + (edge ? "/gatewarden/ui/" : "/console/");
  result.setState = (name, value) => write(path.join(state, name), value);
  result.appendAudit = (line) => fs.appendFileSync(path.join(dir, "audit.log"), line + "\n");
  result.stop = async () => {
    await stopChild(child);
    if (result.nginx) await result.nginx.close();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  await waitReady(result.origin + result.base + "/agent/healthz", child, log);
  return result;
}

// Starts the agent with a configuration file of someone else's making (the
// demo edge's), listening on a free loopback port, with pathPrefix first on
// its PATH.
export async function startAgentWithConfig({ agentBin, config, pathPrefix }) {
  const dir = tempDir();
  const port = await freePort();
  const log = path.join(dir, "agent.log");
  const out = fs.openSync(log, "w");
  const child = spawn(agentBin, ["-config", config, "-listen", `127.0.0.1:${port}`], {
    stdio: ["ignore", out, out],
    env: { ...process.env, PATH: pathPrefix + ":" + process.env.PATH },
  });
  fs.closeSync(out);
  const result = { dir, port, origin: `http://127.0.0.1:${port}`, ui: `http://127.0.0.1:${port}/gatewarden/ui/`, child, log };
  result.stop = async () => {
    await stopChild(child);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    await waitReady(result.origin + "/gatewarden/agent/healthz", child, log);
  } catch (e) {
    await result.stop();
    throw e;
  }
  return result;
}

// Why scripts/edge.sh cannot start a real edge here, or "".
export function edgeUnavailable() {
  for (const f of ["/usr/sbin/nginx", "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so",
    "/etc/modsecurity/crs/crs-setup.conf", "/usr/share/modsecurity-crs/rules"]) {
    if (!fs.existsSync(f)) return `${f} is missing (nginx-light, libnginx-mod-http-modsecurity, modsecurity-crs)`;
  }
  for (const cmd of ["python3", "curl"]) {
    if (spawnSync("sh", ["-c", `command -v ${cmd}`], { stdio: "ignore" }).status !== 0) return `${cmd} is needed`;
  }
  return "";
}

// The strict policy the page must work under: nothing inline, nothing from
// elsewhere.
export const strictCSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; " +
  "font-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// A browser context whose documents carry the strict policy, and which
// records policy violations, page errors, dialogs, script runs of log
// payloads and every request that leaves the agent's origin.
export async function newContext(browser, agent, options = {}) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 }, ...options });
  const record = { violations: [], pageErrors: [], consoleErrors: [], dialogs: [], foreign: [] };
  await ctx.addInitScript(() => {
    window.__xss = 0;
    window.alert = () => {
      window.__xss++;
    };
    window.__csp = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(e.violatedDirective + " " + e.blockedURI));
  });
  await ctx.route("**/*", async (route) => {
    const req = route.request();
    if (new URL(req.url()).origin !== agent.origin) {
      record.foreign.push(req.url());
      return route.abort();
    }
    if (req.resourceType() !== "document") return route.continue();
    const res = await route.fetch();
    return route.fulfill({ response: res, headers: { ...res.headers(), "content-security-policy": strictCSP } });
  });
  ctx.on("page", (page) => {
    page.on("pageerror", (e) => record.pageErrors.push(String(e)));
    page.on("console", (m) => {
      if (m.type() === "error") record.consoleErrors.push(m.text());
    });
    page.on("dialog", (d) => {
      record.dialogs.push(d.message());
      d.dismiss().catch(() => {});
    });
  });
  return { ctx, record };
}
