#!/usr/bin/env node
// Browser tests of the web console: headless Chromium (the system's, never a
// downloaded one) against the built agent serving the built UI, fed by the
// log and nginx fixtures.
//
//   node tests/ui/e2e.mjs AGENT_BINARY BUILT_UI_DIR OUT_DIR [name-filter]
//
// Writes a screenshot of each page to OUT_DIR/ui-screenshots/. Exits 1 when a
// test fails.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { spawnSync } from "node:child_process";
import {
  chromium,
  edgeUnavailable,
  esbuild,
  newContext,
  repo,
  startAgent,
  startAgentWithConfig,
  tempDir,
} from "./harness.mjs";

const [agentArg, uiArg, outDir, only] = process.argv.slice(2);
if (!agentArg || !uiArg || !outDir) {
  console.error("usage: node tests/ui/e2e.mjs AGENT_BINARY BUILT_UI_DIR OUT_DIR [name-filter]");
  process.exit(2);
}
const agentBin = path.resolve(agentArg);
const uiDir = path.resolve(uiArg);
const shots = path.join(outDir, "ui-screenshots");
fs.mkdirSync(shots, { recursive: true });
const wait = { timeout: 20000 };

const tests = [];
// needs: "ranges" for a test of what the agent answers for a time range
// (its documents' "range" and "coverage"); it is skipped, and says so, where
// the agent answers for its log windows only.
const test = (name, fn, needs) => tests.push({ name, fn, needs });

let browser, edge, bare, journaled;
// Whether the agent answers for time ranges.
let ranges = false;

// The mode journal of the agent that has one: the engine on before the
// fixtures' log, switched to DetectionOnly within their first minute of
// rule matches (15:28) and back on by hand within their second (15:29).
const journal = [
  { at: "2026-12-10T00:00:00Z", mode: "On", previous: "", source: "agent" },
  { at: "2026-12-16T15:28:30Z", mode: "DetectionOnly", previous: "On", source: "agent" },
  { at: "2026-12-16T15:29:30Z", mode: "On", previous: "DetectionOnly", source: "configuration" },
];

// An agent with every source and a state directory holding that journal,
// started by the first test that asks for it.
async function journaledAgent() {
  journaled ??= await startAgent({ agentBin, uiDir, edge: true, journal });
  return journaled;
}

async function open(agent, route = "", options = {}) {
  const { ctx, record } = await newContext(browser, agent, options);
  const page = await ctx.newPage();
  await page.goto(agent.ui + route);
  return { ctx, page, record };
}

// Opens a route and waits for the selector: the page is there.
async function openFor(selector, agent, route = "", options = {}) {
  const opened = await open(agent, route, options);
  await opened.page.waitForSelector(selector, wait);
  return opened;
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(shots, name + ".png"), fullPage: true });
}

// Nothing the page did broke the policy, failed or reached another origin.
async function clean(page, record) {
  const csp = await page.evaluate(() => window.__csp);
  assert.deepEqual(csp, [], "content-security-policy violations");
  assert.deepEqual(record.pageErrors, [], "page errors");
  assert.deepEqual(record.foreign, [], "requests to other origins");
  assert.equal(await page.evaluate(() => window.__xss), 0, "a payload ran");
  assert.deepEqual(record.dialogs, [], "dialogs opened by the page");
}

// The test's end: the page was clean, and its context closes.
async function finish(ctx, page, record) {
  await clean(page, record);
  await ctx.close();
}

const params = (page) => new URL(page.url()).searchParams;

// ModSecurity's time stamp of a moment: "Thu Dec 17 20:16:44 2026".
const auditStamp = (d = new Date()) =>
  d.toUTCString().replace(/^(\w+), (\d+) (\w+) (\d+) ([\d:]+) GMT$/, (_m, wd, day, mo, y, t) => `${wd} ${mo} ${day} ${t} ${y}`);

// ------------------------------------------------------------ the pages

test("overview shows status, alerts, nginx counters, WAF, GeoIP and log sources", async () => {
  const { ctx, page, record } = await openFor("#overview[data-ready=true]", edge);
  const text = await page.textContent("#overview");
  assert.match(await page.textContent("#ov-status .badge"), /^(OK|WARNING|CRITICAL)$/);
  assert.ok((await page.$$("#ov-alerts .alert")).length > 0, "alerts listed");
  assert.match(await page.textContent("#ov-nginx"), /123,456,789,012,345,678/, "exact request counter");
  assert.match(await page.textContent("#ov-nginx .classes"), /2xx\s*880/);
  assert.match(await page.textContent("#ov-nginx"), /Cache hit ratio\s*74\.3 %/);
  assert.match(await page.textContent("#ov-waf"), /Engine mode\s*On/);
  await page.waitForSelector("#ov-verdict", wait);
  assert.match(await page.textContent("#ov-verdict"), /^(Blocking effective|Blocking ready|Drift detected|Detection only)$/);
  assert.match(await page.textContent("#ov-geoip"), /local_mmdb/);
  assert.match(await page.textContent("#ov-logs"), /nginx access.*present/s);
  assert.match(text, /WAF audit/);
  await shot(page, "overview");
  await finish(ctx, page, record);
});

test("overview refreshes on its interval, which can be changed and paused", async () => {
  const { ctx, page, record } = await openFor("#overview[data-ready=true]", edge);
  await page.selectOption("#refresh-interval", "5");
  await page.waitForSelector(".refresh-state >> text=every 5 s");
  // A second load of the overview document comes by itself.
  await page.waitForRequest((r) => r.url().endsWith("/gatewarden/api/v1/overview"), wait);
  await page.click("#refresh-pause");
  assert.equal(await page.getAttribute("#refresh-pause", "aria-pressed"), "true");
  assert.match(await page.textContent(".refresh-state"), /paused/);
  await page.click("#refresh-pause");
  assert.match(await page.textContent(".refresh-state"), /every 5 s/);
  await finish(ctx, page, record);
});

test("NGINX page: counters, peers with the down one marked, cache hit ratios, limit zones", async () => {
  const { ctx, page, record } = await openFor("#nginx[data-ready=true]", edge, "nginx");
  const down = await page.textContent("#upstream-peers tr.row-down");
  assert.match(down, /10\.0\.0\.2:8080.*down/s);
  const failing = await page.$$eval("#upstream-peers tr.row-failing", (rows) => rows.map((r) => r.textContent));
  assert.ok(failing.some((t) => t.includes("10.0.0.1:8080")), "a peer with 5xx answers is marked failing");
  assert.match(await page.textContent("#cache-zones"), /assets.*76\.9 %/s);
  assert.match(await page.textContent("#cache-zones"), /api\s*50\s*50\s*0\s*50\.0 %/);
  assert.match(await page.textContent("#ng-cache"), /Overall hit ratio\s*74\.3 %/, "the same ratio as the overview's");
  assert.match(await page.textContent("#limit-zones"), /login\s*1,000\s*12/);
  assert.match(await page.textContent("#ng-live"), /123,456,789,012,345,678/);
  await shot(page, "nginx");
  await finish(ctx, page, record);
});

test("NGINX page: zones with their bytes, location zones, one word for peers in trouble, the sources", async () => {
  const { ctx, page, record } = await openFor("#nginx[data-ready=true]", edge, "nginx");
  assert.match(await page.textContent("#server-zones"), /www\.example\.com\s*900\s*–\s*12,345,678,901,234,567,890/);
  assert.match(await page.textContent("#location-zones"), /\/api\/\s*400/);
  // The summary line and the peers' badges say the same word, and count alike.
  const summary = await page.textContent("#ng-upstreams .summary-line");
  const troubled = await page.$$eval("#upstream-peers tr.row-failing", (rows) => rows.map((r) => r.cells[2].textContent));
  assert.ok(troubled.length > 0);
  assert.ok(troubled.every((t) => t === "degraded"), troubled.join());
  // Degraded: fails, busy or 5xx answers (a peer that is down as well shows "down").
  const withTrouble = await page.$$eval("#upstream-peers tbody tr", (rows) =>
    rows.filter((r) => [4, 5, 6].some((i) => Number(r.cells[i]?.textContent.replace(/,/g, "")) > 0)).length);
  assert.match(summary, new RegExp(`\\b${withTrouble} degraded`));
  assert.doesNotMatch(await page.textContent("#nginx"), /failing/);
  // This edge has the telemetry module's three sources and no stub_status.
  await page.waitForSelector("#nginx-sources", wait);
  const state = Object.fromEntries(await page.$$eval("#nginx-sources tbody tr", (rows) => rows.map((r) => [r.dataset.source, r.cells[1].textContent])));
  assert.deepEqual(state, {
    nginx_api: "ok",
    nginx_status_tree: "ok",
    nginx_prometheus: "ok",
    nginx_stub_status: "not configured nginx.stubStatusUrl is empty",
  });
  assert.equal(await page.$("#ng-stub"), null, "no stub_status panel without its URL");
  await finish(ctx, page, record);
});

test("WAF page: status, CRS, dashboard lists, and the mode switch with confirmation, output and rollback", async () => {
  const { ctx, page, record } = await openFor("#waf[data-ready=true]", edge, "waf");
  assert.match(await page.textContent("#waf-status"), /Mode\s*On/);
  await page.waitForSelector("#waf-rules table", wait);
  assert.match(await page.textContent("#waf-rules"), /949110/);
  assert.match(await page.textContent("#waf-verdict"), /Blocking effective|Drift detected|Blocking ready/);
  const clientLists = await page.textContent("#waf");
  assert.match(clientLists, /216\.160\.83\.56/, "client addresses listed");
  if (!edge.writable) {
    console.log("   (mode switch not tested: private mount namespaces are not available here)");
    assert.equal(await page.$("#mode-On"), null, "no switch on a read-only agent");
    await ctx.close();
    return;
  }
  await shot(page, "waf");
  // Cancel leaves everything alone.
  await page.click("#mode-DetectionOnly");
  await page.waitForSelector("#mode-confirm[open]");
  await page.click("#mode-confirm >> text=Cancel");
  assert.equal(await page.$("#mode-result"), null);

  const posted = page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/gatewarden/api/v1/waf/mode"));
  await page.click("#mode-DetectionOnly");
  await page.waitForSelector("#mode-confirm[open]");
  await page.click("#mode-confirm-ok");
  assert.deepEqual(JSON.parse((await posted).postData()), { mode: "DetectionOnly" });
  await page.waitForSelector("#mode-result .result.ok", wait);
  assert.match(await page.textContent("#mode-result"), /syntax is ok/);
  await page.waitForFunction(() => document.querySelector("#mode-current")?.textContent === "DetectionOnly", null, wait);

  // nginx -t fails: the agent rolls back and the page says so.
  edge.setState("test_rc", "1");
  await page.click("#mode-On");
  await page.click("#mode-confirm-ok");
  await page.waitForSelector("#mode-result .result.bad", wait);
  const failed = await page.textContent("#mode-result");
  assert.match(failed, /Rolled back/);
  assert.match(failed, /\[emerg\] unknown directive/);
  assert.equal(await page.textContent("#mode-current"), "DetectionOnly");
  fs.rmSync(path.join(edge.dir, "state", "test_rc"));
  await shot(page, "waf-mode-rollback");
  await finish(ctx, page, record);
});

test("attacks: timeline chart, summary, incidents and detail render", async () => {
  const { ctx, page, record } = await openFor("#incident-list .incident", edge, "attacks");
  await page.waitForSelector("#at-timeline .chart canvas", wait);
  // Rule matches only by default: the two 502s of a dead upstream are
  // counted apart, and the grouped rows hold every one of the 20 incidents.
  await page.waitForSelector("#ruleless", wait);
  assert.match(await page.textContent("#at-summary"), /Events\s*20(?!\d)/);
  assert.match(await page.textContent("#at-summary"), /Interrupted without a rule\s*2(?!\d)/);
  const counts = await page.$$eval("#incident-list .incident", (rows) => rows.map((r) => Number(r.dataset.count)));
  assert.equal(counts.reduce((a, b) => a + b, 0), 20, "every incident in a row or a group");
  assert.ok(counts.length < 20 && counts.some((n) => n > 1), "repeats grouped: " + counts);
  assert.match(await page.textContent("#incident-list"), /\d+× \d+ from \S+ on \//, "a group says what repeats");
  await page.click("#at-timeline details summary");
  assert.match(await page.textContent("#timeline-table"), /\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:00Z/);
  await page.selectOption("#bucket", "hour");
  await page.waitForFunction(() => new URL(location.href).searchParams.get("bucket") === "hour");
  await page.waitForFunction(() => /T\d{2}:00:00Z/.test(document.querySelector("#timeline-table")?.textContent || ""), null, wait);
  await shot(page, "attacks");
  await finish(ctx, page, record);
});

test("attacks: the nine filters go into the URL and narrow timeline, incidents and summary", async () => {
  const { ctx, page, record } = await openFor("#incident-list .incident", edge, "attacks");
  await page.fill("#f-ruleId", "942100");
  await page.selectOption("#f-action", "blocked_or_interrupted");
  await page.fill("#f-q", "items");
  await page.click("#attack-filters button[type=submit]");
  await page.waitForFunction(() => new URL(location.href).searchParams.get("ruleId") === "942100");
  const p = params(page);
  assert.equal(p.get("action"), "blocked_or_interrupted");
  assert.equal(p.get("q"), "items");
  await page.waitForFunction(() => /Events\s*3(?!\d)/.test(document.querySelector("#at-summary")?.textContent || ""), null, wait);
  await page.waitForFunction(() => document.querySelectorAll("#incident-list .incident").length === 3, null, wait);
  for (const t of await page.$$eval("#incident-list .incident", (els) => els.map((e) => e.textContent))) {
    assert.match(t, /blocked/);
    assert.match(t, /\/api\/items/);
  }
  await page.click("#at-timeline details summary");
  const total = await page.$$eval("#timeline-table tbody tr td:last-child", (tds) => tds.reduce((a, td) => a + Number(td.textContent), 0));
  assert.equal(total, 3, "the timeline counts the filtered events");

  // Each of the nine filters, from a shared URL: it fills its field and
  // narrows the summary, the incidents and the timeline alike.
  const cases = [
    ["ip", "216.160.83.56", 2],
    ["country", "SE", 2],
    ["asn", "29518", 2],
    ["action", "detected", 10],
    ["ruleId", "930120", 4],
    ["category", "XSS", 4],
    ["severity", "WARNING", 20],
    ["severity", "2", 20],
    ["status", "502", 2],
    ["q", "passwd", 2],
  ];
  for (const [key, value, events] of cases) {
    await page.goto(edge.ui + "attacks?" + new URLSearchParams({ [key]: value, group: "0", ...(key === "status" ? { all: "1" } : {}) }));
    await page.waitForSelector("#incident-list .incident", wait);
    assert.equal(await page.inputValue("#f-" + key), value, key);
    await page.waitForFunction((n) => new RegExp("Events\\s*" + n + "(?!\\d)").test(document.querySelector("#at-summary")?.textContent || ""), events, wait);
    assert.equal((await page.$$("#incident-list .incident")).length, Math.min(events, 50), key + " incidents");
    await page.click("#at-timeline details summary");
    const sum = await page.$$eval("#timeline-table tbody tr td:last-child", (tds) => tds.reduce((a, td) => a + Number(td.textContent), 0));
    assert.equal(sum, events, key + " timeline");
  }
  await page.click("#attack-filters >> text=Clear");
  await page.waitForFunction(() => location.search === "?group=0");
  await page.waitForFunction(() => /Events\s*20(?!\d)/.test(document.querySelector("#at-summary")?.textContent || ""), null, wait);
  await finish(ctx, page, record);
});

test("attacks: paging through incidents keeps the offset in the URL", async () => {
  // 45 more rule matches from one scanner on as many paths: 65 incidents,
  // two pages of 50.
  const stamp = auditStamp();
  for (let i = 0; i < 45; i++) {
    edge.appendAudit(
      JSON.stringify({
        transaction: {
          client_ip: "192.0.2.10",
          time_stamp: stamp,
          unique_id: "e2e-page-" + i,
          request: { method: "GET", uri: "/probe/" + i, headers: { Host: "203.0.113.1" } },
          response: { http_code: 200 },
          messages: [{ message: "Host header is a numeric IP address", details: { ruleId: "920350", severity: "4", data: "203.0.113.1", tags: ["attack-protocol"] } }],
        },
      }),
    );
  }
  const { ctx, page, record } = await openFor("#incident-list .incident", edge, "attacks");
  const first = await page.$$eval("#incident-list .incident", (els) => els.map((e) => e.dataset.id));
  assert.equal(first.length, 50, "a page of 50 rows");
  await page.click("#at-incidents >> text=Older →");
  await page.waitForFunction(() => new URL(location.href).searchParams.get("offset") === "50");
  await page.waitForFunction((old) => document.querySelector("#incident-list .incident")?.dataset.id !== old, first[0], wait);
  const second = await page.$$eval("#incident-list .incident", (els) => els.map((e) => e.dataset.id));
  const counts = await page.$$eval("#incident-list .incident", (els) => els.map((e) => Number(e.dataset.count)));
  assert.equal(counts.reduce((a, b) => a + b, 0), 15, "the rest on the second page");
  assert.ok(second.every((id) => !first.includes(id)), "the second page holds other incidents");
  assert.ok(await page.isDisabled("#at-incidents >> text=Older →"));
  await page.goBack();
  await page.waitForFunction(() => !new URL(location.href).searchParams.has("offset"));
  await finish(ctx, page, record);
});

test("attacks: incident detail with messages, raw event and a rule-exclusion snippet; payloads stay text", async () => {
  const { ctx, page, record } = await openFor("#incident-list .incident", edge, "attacks?q=" + encodeURIComponent("<script>") + "&action=blocked_or_interrupted");
  await page.click("#incident-list .incident a");
  await page.waitForFunction(() => new URL(location.href).searchParams.has("incident"));
  await page.waitForSelector("#incident-detail table.messages", wait);
  const detail = await page.textContent("#incident-detail");
  // The payload is shown as it was logged, as text, and nothing ran.
  assert.ok(detail.includes("<script>alert(document.cookie)</script>"), "payload shown as text");
  assert.equal(await page.$$eval("#incident-detail script, #incident-detail img, #incident-list img", (e) => e.length), 0);
  assert.match(detail, /941100/);
  await page.click("#incident-detail details summary");
  assert.match(await page.textContent("#incident-detail details .pre"), /"unique_id"/);
  // Rule 941100 fired on /search four times: the snippet, behind "mark as
  // false positive", scopes it there.
  assert.equal(await page.$("#incident-detail .snippet"), null, "no snippet before it is asked for");
  await page.click("#mark-fp");
  await page.waitForSelector("#incident-detail .snippet", wait);
  const snippets = await page.$$eval("#incident-detail .snippet .pre", (els) => els.map((e) => e.textContent));
  const s = snippets.find((t) => t.includes("ruleRemoveTargetById=941100;ARGS:q"));
  assert.ok(s, "a target exclusion for 941100: " + snippets.join("\n"));
  assert.match(s, /SecRule REQUEST_FILENAME "@streq \/search"/);
  assert.ok(!snippets.some((t) => /=949110/.test(t)), "never an exclusion of the blocking rule");
  // The detail is addressable: reload the URL and it is there again.
  await page.reload();
  await page.waitForSelector("#incident-detail table.messages", wait);
  await shot(page, "attacks-incident");
  await finish(ctx, page, record);
});

test("attacks: follow mode marks incidents that arrive, and a raw markup payload stays text", async () => {
  const { ctx, page, record } = await openFor("#incident-list .incident", edge, "attacks?follow=1");
  assert.equal(await page.isChecked("#follow"), true);
  const id = "e2e-follow-" + Date.now();
  const payload = '<img src=x onerror="alert(1)"><script>alert(2)</script>';
  const now = new Date();
  const stamp = auditStamp(now);
  edge.appendAudit(
    JSON.stringify({
      transaction: {
        client_ip: "89.160.20.112",
        time_stamp: stamp,
        unique_id: id,
        request: { method: "GET", uri: "/login?next=" + payload, headers: { Host: "edge.test" } },
        response: { http_code: 403 },
        messages: [{ message: "XSS Attack Detected " + payload, details: { ruleId: "941100", severity: "2", data: "Matched Data: " + payload + " found within ARGS:next", tags: ["attack-xss"] } }],
      },
    }),
  );
  await page.waitForSelector(`#incident-list .incident.is-new[data-id="${id}"]`, { timeout: 30000 });
  assert.equal((await page.$$("#incident-list .incident.is-new")).length, 1, "only the new incident is marked");
  const text = await page.textContent(`#incident-list .incident[data-id="${id}"]`);
  assert.ok(text.includes(payload), "the markup is shown as text");
  await shot(page, "attacks-follow");
  await page.click(`#incident-list .incident[data-id="${id}"] a`);
  await page.waitForSelector("#incident-detail table.messages", wait);
  assert.ok((await page.textContent("#incident-detail")).includes(payload));
  assert.equal(await page.$$eval("main img, main script", (e) => e.filter((x) => !x.classList.contains("logo")).length), 0);
  await finish(ctx, page, record);
});

test("access log: paged events and the summary", async () => {
  const { ctx, page, record } = await openFor("#access-events tbody tr", edge, "access");
  assert.equal((await page.$$("#access-events tbody tr")).length, 25);
  assert.match(await page.textContent("#acc-summary"), /Requests analysed\s*40/);
  assert.match(await page.textContent("#acc-summary"), /GET/);
  assert.ok((await page.$$("#acc-uas li")).length > 0, "user agents listed");
  assert.ok((await page.$$("#acc-ips li")).length > 0, "client addresses listed");
  await shot(page, "access");
  await page.click("#acc-events >> text=Older →");
  await page.waitForFunction(() => new URL(location.href).searchParams.get("offset") === "25");
  await page.waitForFunction(() => document.querySelectorAll("#access-events tbody tr").length === 15, null, wait);
  await page.click("#acc-events >> text=← Newer");
  await page.waitForFunction(() => !new URL(location.href).searchParams.has("offset"));
  await finish(ctx, page, record);
});

test("GeoIP: database status and an address lookup kept in the URL", async () => {
  const { ctx, page, record } = await openFor("#geo-dbs", edge, "geoip");
  assert.match(await page.textContent("#geo-dbs"), /country.*valid/s);
  await page.fill("#lookup-ip", "216.160.83.56");
  await page.press("#lookup-ip", "Enter");
  await page.waitForFunction(() => new URL(location.href).searchParams.get("ip") === "216.160.83.56");
  await page.waitForSelector("#lookup-result", wait);
  const r = await page.textContent("#lookup-result");
  assert.match(r, /United States \(US\)/);
  assert.match(r, /Milton/);
  await shot(page, "geoip");
  await page.fill("#lookup-ip", "not-an-address");
  await page.press("#lookup-ip", "Enter");
  await page.waitForSelector("#lookup-result >> text=Not a valid IP address", wait);
  await finish(ctx, page, record);
});

test("GeoIP: an invalid address is an error, not a place; a looked-up address links to its events", async () => {
  const { ctx, page, record } = await openFor("#lookup-error", edge, "geoip?ip=not-an-address");
  const text = await page.textContent("#lookup-result");
  assert.match(text, /Not a valid IP address: not-an-address/);
  assert.doesNotMatch(text, /Unknown|0, 0/);
  await page.fill("#lookup-ip", "216.160.83.56");
  await page.press("#lookup-ip", "Enter");
  await page.waitForSelector("#lookup-events", wait);
  await page.click("#lookup-events");
  await page.waitForFunction(() => location.pathname.endsWith("/attacks") && new URL(location.href).searchParams.get("ip") === "216.160.83.56");
  await page.waitForSelector("#incident-list .incident", wait);
  await finish(ctx, page, record);
});

test("rule-exclusion snippets stay one well-formed rule whatever the log holds", async () => {
  const code = esbuild.buildSync({ entryPoints: [path.join(repo, "ui", "src", "snippet.ts")], bundle: true, format: "esm", write: false }).outputFiles[0].text;
  const m = await import("data:text/javascript;base64," + Buffer.from(code).toString("base64"));
  const cases = [
    // path as logged, matched data, expected rule line, expected action
    ["/search", "Matched Data: x found within ARGS:q: <script>", '"@streq /search"', "ctl:ruleRemoveTargetById=941100;ARGS:q"],
    ['/a"b\nc d', "found within ARGS:a b: y", '"@streq /a%22b%0Ac%20d"', "ctl:ruleRemoveById=941100"],
    ["/x\n\"id:1,deny\"", "found within REQUEST_HEADERS:User-Agent: z", '"@streq /x%0A%22id:1,deny%22"', "ctl:ruleRemoveTargetById=941100;REQUEST_HEADERS:User-Agent"],
    ["/caf\u00e9", "", '"@streq /caf%C3%A9"', "ctl:ruleRemoveById=941100"],
  ];
  for (const [p, data, rule, action] of cases) {
    const text = m.exclusionSnippet({ ruleId: "941100", path: m.uriPath(p + "?q=1"), hits: 3, target: m.matchedTarget(data), message: "evil\nSecRuleEngine Off" });
    const lines = text.trimEnd().split("\n");
    assert.equal(lines.length, 5, text);
    assert.ok(lines.slice(0, 3).every((l) => l.startsWith("# ")), text);
    assert.equal(lines[3], `SecRule REQUEST_FILENAME ${rule} \\`);
    assert.equal(lines[4], `    "id:51100,phase:1,pass,t:none,nolog,${action}"`);
  }
  assert.equal(m.excludable("949110"), false, "the blocking rule is never excluded");
  assert.equal(m.excludable("942100"), true);
  assert.equal(m.excludable("1 ; x"), false);
});

test("console numbers: the hand-made en-US form equals toLocaleString's", async () => {
  const code = esbuild.buildSync({ entryPoints: [path.join(repo, "ui", "src", "format.ts")], bundle: true, format: "esm", write: false }).outputFiles[0].text;
  const m = await import("data:text/javascript;base64," + Buffer.from(code).toString("base64"));
  const fixed = [0, -0, 1, -1, 999, 1000, -1234567, 0.5, 0.0005, 1.0005, 2.675, 9.9995, 999.9995, -0.0004, 1e-7, 123456.789, 1e21, 2 ** 53 + 2, 3.14159, 12.25, 99.95, 0.1 + 0.2];
  let seed = 42;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
  const drawn = Array.from({ length: 2000 }, (_, i) => (random() - 0.5) * 10 ** (i % 12) * (i % 3 === 0 ? 1 : random()));
  for (const n of [...fixed, ...drawn]) {
    for (const digits of [0, 1, 2, 3]) {
      assert.equal(m.decimal(n, digits), n.toLocaleString("en-US", { maximumFractionDigits: digits }), `${n} with ${digits} decimals`);
    }
    assert.equal(m.num(n), n.toLocaleString("en-US"), String(n));
  }
  assert.equal(m.num(NaN), "–");
  assert.equal(m.num("12345678901234567890"), "12,345,678,901,234,567,890", "exact digits beyond 2^53");
});

test("attacks: severity 2 reads CRITICAL, and the severity pick-list sends the raw value", async () => {
  const { ctx, page, record } = await openFor("#incident-list .incident", edge, "attacks?ruleId=942100&group=0");
  // The CRS's SQL injection rules log severity 2: ModSecurity's CRITICAL.
  const sev = await page.$$eval("#incident-list .incident .rules .badge", (els) => els.map((e) => e.textContent));
  assert.ok(sev.length > 0 && sev.every((t) => t === "CRITICAL"), "severities: " + sev);
  await page.click("#incident-list .incident a");
  await page.waitForSelector("#incident-detail table.messages", wait);
  assert.match(await page.textContent("#incident-detail table.messages"), /942100.*CRITICAL/s);
  await page.selectOption("#f-severity", "2");
  assert.match(await page.$eval("#f-severity", (el) => el.selectedOptions[0].textContent), /^2 CRITICAL/);
  await page.click("#attack-filters button[type=submit]");
  await page.waitForFunction(() => new URL(location.href).searchParams.get("severity") === "2");
  await page.waitForSelector("#filter-chips >> text=CRITICAL", wait);
  await finish(ctx, page, record);
});

test("attacks: clicking an address adds a removable chip that narrows the URL and the results", async () => {
  const { ctx, page, record } = await openFor('#incident-list a.fl[href*="ip=216.160.83.56"]', edge, "attacks?group=0");
  await page.click('#incident-list a.fl[href*="ip=216.160.83.56"]');
  await page.waitForFunction(() => new URL(location.href).searchParams.get("ip") === "216.160.83.56");
  await page.waitForSelector('#filter-chips .chip[data-key="ip"]', wait);
  await page.waitForFunction(() => /Events\s*2(?!\d)/.test(document.querySelector("#at-summary")?.textContent || ""), null, wait);
  await page.waitForFunction(() => document.querySelectorAll("#incident-list .incident").length === 2, null, wait);
  // A country in the summary narrows further; removing the address chip keeps it.
  await page.click('#at-summary a[href*="country=US"]');
  await page.waitForFunction(() => new URL(location.href).searchParams.get("country") === "US");
  await page.click('#filter-chips .chip[data-key="ip"] a');
  await page.waitForFunction(() => !new URL(location.href).searchParams.has("ip") && new URL(location.href).searchParams.get("country") === "US");
  await page.waitForFunction(() => document.querySelectorAll("#filter-chips .chip").length === 1, null, wait);
  await finish(ctx, page, record);
});

test("attacks: the detail opens in a drawer beside the list; a rule-less 502 is left out and counted apart", async () => {
  const { ctx, page, record } = await openFor("#incident-list .incident", edge, "attacks?action=blocked_or_interrupted", { viewport: { width: 1440, height: 900 } });
  await page.waitForSelector("#ruleless", wait);
  assert.equal(await page.textContent("#ruleless"), "2");
  assert.doesNotMatch(await page.textContent("#incident-list"), /\/broken\/upstream/, "no upstream failure among the attacks");
  // A row with an anomaly score (events appended by other tests may have none).
  const scored = await page.$$eval("#incident-list .incident", (rows) => rows.find((r) => /^\d+$/.test(r.querySelector("td.num")?.textContent || ""))?.dataset.id);
  assert.ok(scored, "a scored incident");
  await page.click(`#incident-list .incident[data-id="${scored}"] a`);
  await page.waitForSelector("#incident-detail table.messages", wait);
  const list = await page.$eval("#at-incidents", (e) => e.getBoundingClientRect().toJSON());
  const drawer = await page.$eval("#incident-detail", (e) => e.getBoundingClientRect().toJSON());
  assert.ok(drawer.left >= list.right - 1, `the drawer (${drawer.left}) is right of the list (${list.right})`);
  assert.ok(drawer.top < list.top + 200, `the drawer starts beside the list's top (${drawer.top} vs ${list.top})`);
  assert.match(await page.textContent("#incident-score"), /Anomaly score \d+ against the threshold \d+/);
  assert.ok(await page.$("#same-client"), "same client link");
  await shot(page, "attacks-drawer-1440");
  // Asked for, the records without a rule come back, marked as such.
  await page.click("#show-all");
  await page.waitForFunction(() => new URL(location.href).searchParams.get("all") === "1");
  await page.waitForFunction(() => /\/broken\/upstream/.test(document.querySelector("#incident-list")?.textContent || ""), null, wait);
  const row = await page.$$eval("#incident-list .incident", (rows) => rows.filter((r) => r.textContent.includes("/broken/upstream")).map((r) => r.textContent));
  assert.ok(row.every((t) => /no rule/.test(t) && /interrupted/.test(t)), row.join("\n"));
  await finish(ctx, page, record);
});

test("attacks: a chart hover shows the API's bucket, and a click lists that bucket's incidents", async () => {
  const { ctx, page, record } = await openFor("#at-timeline .chart canvas", edge, "attacks?group=0", { viewport: { width: 1440, height: 900 } });
  const api = await page.evaluate(async (base) => (await (await fetch(base + "/api/v1/waf/timeline?rulesOnly=true&bucket=minute")).json()).items, edge.base);
  const over = await page.$eval("#at-timeline .u-over", (e) => e.getBoundingClientRect().toJSON());
  let shown = null;
  for (let x = over.left + 2; x < over.right && !shown; x += 4) {
    await page.mouse.move(x, over.top + over.height - 5);
    shown = await page.evaluate(() => {
      const t = document.querySelector("#chart-tip");
      return t && !t.hidden ? { bucket: t.querySelector("strong").textContent, total: t.querySelector('[data-key="total"]').textContent } : null;
    });
  }
  assert.ok(shown, "hovering a bar shows its values");
  const bucket = api.find((b) => b.bucket === shown.bucket);
  assert.ok(bucket, "the hovered bucket is one of the API's: " + shown.bucket);
  assert.equal(shown.total, "total: " + bucket.total);
  for (const [k, v] of Object.entries(bucket.categories || {})) {
    assert.equal(await page.textContent(`#chart-tip [data-key="${k}"]`), `${k}: ${v}`);
  }
  await page.mouse.down();
  await page.mouse.up();
  await page.waitForFunction((b) => new URL(location.href).searchParams.get("at") === b, shown.bucket);
  await page.waitForFunction((n) => document.querySelectorAll("#incident-list .incident").length === n, bucket.total, wait);
  await page.selectOption("#stack", "action");
  await page.waitForFunction(() => new URL(location.href).searchParams.get("stack") === "action");
  assert.match(await page.textContent("#at-timeline .legend"), /blocked.*detected/s);
  await finish(ctx, page, record);
});

test("400 px: no element wider than the screen, the active tab whole, filters folded; screenshots of every page", async () => {
  for (const [scheme, width, suffix] of [["light", 400, "400"], ["dark", 400, "400-dark"], ["dark", 1440, "1440-dark"], ["light", 1440, "1440"]]) {
    const { ctx, page, record } = await open(edge, "", { viewport: { width, height: 900 }, colorScheme: scheme });
    for (const route of ["", "nginx", "waf", "attacks", "access", "geoip"]) {
      await page.goto(edge.ui + route);
      await page.waitForSelector("main [data-ready=true]", wait);
      await page.waitForFunction(() => !document.querySelector("main")?.textContent?.includes("loading…"), null, wait).catch(() => {});
      await page.waitForTimeout(300);
      if (width === 400) {
        const wide = await tooWide(page);
        assert.deepEqual(wide, [], `${route || "overview"} at 400 px (${scheme})`);
        const tab = await page.$eval('nav.nav a[aria-current="page"]', (a) => a.getBoundingClientRect().right <= window.innerWidth && a.scrollWidth <= a.clientWidth + 1);
        assert.ok(tab, `the active tab is whole on ${route || "overview"}`);
        if (route === "attacks") assert.equal(await page.$eval(".filter-fold", (d) => d.open), false, "filters folded at 400 px");
      }
      await shot(page, `${route || "overview"}-${suffix}`);
    }
    await finish(ctx, page, record);
  }
});

test("header: an unreachable agent is said once; a failed refresh keeps the values, marked stale, and the time of the last good one", async () => {
  const { ctx, page, record } = await openFor("#overview[data-ready=true]", edge);
  await page.selectOption("#refresh-interval", "5");
  const before = await page.textContent(".refresh-state");
  await ctx.route("**/api/v1/**", (route) => route.abort("connectionrefused"));
  await ctx.route("**/agent/healthz", (route) => route.abort("connectionrefused"));
  await page.waitForSelector("#stale", { timeout: 30000 });
  assert.equal(await page.textContent(".refresh-state"), before, "the update time stays at the last good refresh");
  assert.match(await page.textContent("#ov-nginx"), /123,456,789,012,345,678/, "the last values stay");
  await page.waitForFunction(() => /unreachable/.test(document.querySelector("#agent-state")?.textContent || ""), null, { timeout: 30000 });
  const agentText = await page.textContent("#agent-state");
  assert.equal((agentText.match(/unreachable/g) || []).length, 1, agentText);
  await finish(ctx, page, record);
});

test("DetectionOnly shows as a red banner on every page", async () => {
  const { ctx, page, record } = await open(bare, "");
  await page.route("**/api/v1/waf/mode", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ mode: "DetectionOnly", enabled: true }) }));
  for (const route of ["attacks", "access", "geoip"]) {
    await page.goto(bare.ui + route);
    await page.waitForSelector("#mode-banner", wait);
    assert.match(await page.textContent("#mode-banner"), /DetectionOnly.*not blocked/);
    const bg = await page.$eval("#mode-banner", (e) => getComputedStyle(e).backgroundColor);
    const [r, g, b] = bg.match(/\d+/g).map(Number);
    assert.ok(r > g && r > b, "red: " + bg);
  }
  await finish(ctx, page, record);
});

// ------------------------------------------------- no source at all

test("with no source present every page says unavailable with the collector's error", async () => {
  // This agent has the API under /edge and the UI under /console/: the page
  // takes both from what the agent filled in.
  const { ctx, page, record } = await open(bare, "");
  const api = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (r.resourceType() === "fetch") api.push(u.pathname);
  });
  await page.waitForSelector("#overview[data-ready=true]", wait);
  assert.match(await page.textContent("#ov-nginx .unavailable"), /unavailable.*nginx\.status.*refused/is);
  assert.match(await page.textContent("#ov-waf .unavailable"), /unavailable.*not installed/is);
  assert.match(await page.textContent("#ov-geoip .unavailable"), /unavailable.*database is not available/is);
  assert.match(await page.textContent("#ov-status"), /CRITICAL/);
  await shot(page, "overview-unavailable");
  const expected = {
    nginx: ["#nginx", /nginx\.status.*refused/i],
    waf: ["#waf", /unavailable/],
    attacks: ["#attacks", /logs\.waf|no file at/],
    access: ["#access", /logs\.nginx|no file at/],
    geoip: ["#geoip", /No valid database/],
  };
  for (const [route, [sel, why]] of Object.entries(expected)) {
    await page.click(`nav.nav >> text=${route === "waf" ? "WAF" : route === "nginx" ? "NGINX" : route === "attacks" ? "Attacks" : route === "access" ? "Access log" : "GeoIP"}`);
    await page.waitForSelector(`${sel}[data-ready=true]`, wait);
    await page.waitForFunction((s) => !document.querySelector(s)?.textContent?.includes("loading…"), sel, wait);
    const text = await page.textContent(sel);
    assert.match(text, why, route);
    if (route !== "geoip") assert.ok((await page.$$(sel + " .unavailable")).length > 0, route + " shows unavailable panels");
    await shot(page, route + "-unavailable");
  }
  assert.equal(await page.$("#mode-On"), null, "no switch on a read-only agent");
  assert.ok(api.length > 5, "the pages loaded their documents");
  assert.deepEqual(api.filter((p) => !p.startsWith("/edge/api/v1/") && p !== "/edge/agent/healthz"), [], "API calls outside /edge");
  assert.ok(new URL(page.url()).pathname.startsWith("/console/"), page.url());
  await finish(ctx, page, record);
});

// ---------------------------------------- screens, schemes, keyboard

// The elements under scope that reach past the viewport's right edge (at
// most eight, named by tag, class and right edge).
async function tooWide(page, scope = "body") {
  return page.evaluate((scope) => {
    const out = [];
    for (const el of document.querySelectorAll(`${scope} *`)) {
      const r = el.getBoundingClientRect();
      if (r.width > window.innerWidth + 1 || r.right > window.innerWidth + 1) out.push(`${el.tagName}.${el.getAttribute("class")} ${Math.round(r.right)}`);
    }
    return out.slice(0, 8);
  }, scope);
}

// WCAG contrast of every visible text against its effective background.
async function lowContrast(page) {
  return page.evaluate(() => {
    const parse = (c) => {
      const m = c.match(/rgba?\(([^)]+)\)/);
      if (!m) return null;
      const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return { r, g, b, a };
    };
    const lum = ({ r, g, b }) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const bgOf = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const c = parse(getComputedStyle(e).backgroundColor);
        if (c && c.a > 0.5) return c;
      }
      return parse(getComputedStyle(document.documentElement).backgroundColor) || { r: 255, g: 255, b: 255, a: 1 };
    };
    const bad = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || !n.textContent.trim() || el.closest(".sr-only, .skip, option, .u-legend, .u-axis")) continue;
      const st = getComputedStyle(el);
      if (st.visibility === "hidden" || st.display === "none" || el.getClientRects().length === 0) continue;
      if (el.closest("button:disabled")) continue;
      const fg = parse(st.color);
      const bg = bgOf(el);
      const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
      const ratio = (a + 0.05) / (b + 0.05);
      if (ratio < 4.5) bad.push(`${ratio.toFixed(2)} "${n.textContent.trim().slice(0, 30)}" (${el.className || el.tagName})`);
    }
    return [...new Set(bad)];
  });
}

test("narrow screen in the dark scheme: no sideways scrolling, readable contrast", async () => {
  const { ctx, page, record } = await openFor("#overview[data-ready=true]", edge, "", { viewport: { width: 375, height: 812 }, colorScheme: "dark" });
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(bg, "rgb(13, 17, 23)", "dark background");
  for (const route of ["", "attacks", "nginx", "access"]) {
    await page.goto(edge.ui + route);
    await page.waitForSelector("main [data-ready=true]", wait);
    await page.waitForTimeout(300);
    const over = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(over <= 1, `${route || "overview"} is ${over}px wider than the screen`);
    assert.deepEqual(await lowContrast(page), [], `contrast on ${route || "overview"} (dark)`);
  }
  await page.goto(edge.ui);
  await page.waitForSelector("#overview[data-ready=true]", wait);
  await shot(page, "overview-narrow-dark");
  await page.goto(edge.ui + "attacks");
  await page.waitForSelector("#incident-list .incident", wait);
  await shot(page, "attacks-narrow-dark");
  await finish(ctx, page, record);
});

test("light scheme contrast on every page", async () => {
  const { ctx, page, record } = await open(edge, "", { colorScheme: "light" });
  for (const route of ["", "nginx", "waf", "attacks", "access", "geoip"]) {
    await page.goto(edge.ui + route);
    await page.waitForSelector("main [data-ready=true]", wait);
    await page.waitForTimeout(300);
    assert.deepEqual(await lowContrast(page), [], `contrast on ${route || "overview"} (light)`);
  }
  await finish(ctx, page, record);
});

test("keyboard: the navigation, filters and incidents work without a mouse", async () => {
  const { ctx, page, record } = await openFor("#overview[data-ready=true]", edge);
  // Tab from the top of the page reaches the navigation.
  let reached = false;
  for (let i = 0; i < 12 && !reached; i++) {
    await page.keyboard.press("Tab");
    reached = await page.evaluate(() => document.activeElement?.textContent === "Attacks");
  }
  assert.ok(reached, "the Attacks link is reachable with Tab");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => location.pathname.endsWith("/attacks"));
  await page.waitForSelector("#incident-list .incident", wait);
  await page.focus("#f-ruleId");
  await page.keyboard.type("930120");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => new URL(location.href).searchParams.get("ruleId") === "930120");
  // Four incidents, repeats grouped into rows.
  await page.waitForFunction(() => [...document.querySelectorAll("#incident-list .incident")].reduce((a, r) => a + Number(r.dataset.count), 0) === 4, null, wait);
  await page.focus("#incident-list .incident a");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#incident-detail table.messages", wait);
  assert.equal(await page.evaluate(() => document.activeElement?.id), "incident-h", "focus moves to the detail");
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.notEqual(outline, "none", "focus is visible");
  await finish(ctx, page, record);
});

test("client-side routes load directly and unknown ones say so", async () => {
  const { ctx, page, record } = await open(edge, "access?offset=25");
  await page.waitForFunction(() => document.querySelectorAll("#access-events tbody tr").length === 15, null, wait);
  await page.goto(edge.ui + "no/such/page");
  await page.waitForSelector("text=Page not found");
  await page.click("text=Go to the overview");
  await page.waitForSelector("#overview[data-ready=true]", wait);
  await finish(ctx, page, record);
});

// ------------------------------------------------------------- the demo

// Runs body with a real loopback edge that scripts/edge.sh starts (with the
// arguments given) in a scratch directory. startReadOnly starts an agent
// with the edge's agent.yaml, the mode switch off as the demo has it outside
// its private namespace; that agent and the edge stop at the end.
async function withRealEdge(prefix, args, body) {
  const dir = tempDir(prefix);
  const edgeDir = path.join(dir, "edge");
  const edgeSh = path.join(repo, "scripts", "edge.sh");
  const config = path.join(edgeDir, "agent.yaml");
  let agent;
  const startReadOnly = async () => {
    fs.appendFileSync(config, "server:\n  readOnly: true\n");
    agent = await startAgentWithConfig({ agentBin, config, pathPrefix: path.join(edgeDir, "bin") });
    return agent;
  };
  try {
    const start = spawnSync("bash", [edgeSh, "start", edgeDir, ...args], {
      encoding: "utf8",
      env: { ...process.env, GW_BUILD_DIR: path.dirname(uiDir), EDGE_OWNER_PID: String(process.pid) },
    });
    assert.equal(start.status, 0, ["edge.sh start", ...args].join(" ") + ": " + start.stdout + start.stderr);
    await body({ edgeDir, edgeSh, config, startReadOnly });
  } finally {
    await agent?.stop();
    spawnSync("bash", [edgeSh, "stop", edgeDir], { stdio: "ignore" });
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The demo's own configuration (written by scripts/edge.sh for a real
// loopback edge) serves this build's console, and the console loads and
// fills its overview from that edge.
test("the demo's configuration serves the built console, which loads", async () => {
  const why = edgeUnavailable();
  if (why) {
    console.log(`skip the demo's configuration: no real edge here: ${why}`);
    return;
  }
  await withRealEdge("gw-ui-demo-", [], async ({ edgeDir, edgeSh, config, startReadOnly }) => {
    const yaml = fs.readFileSync(config, "utf8");
    const dirs = [...yaml.matchAll(/^ {2}staticDir: (.*)$/gm)].map((m) => m[1]);
    assert.equal(dirs.at(-1), uiDir, "the console the demo serves");
    const agent = await startReadOnly();
    const { ctx, page, record } = await openFor("#overview[data-ready=true]", agent);
    assert.match(await page.textContent("#ov-status .badge"), /^(OK|WARNING|CRITICAL)$/);
    assert.match(await page.textContent("#ov-waf"), /Engine mode\s*On/);
    await shot(page, "demo-overview");
    // Its telemetry stand-in counts zones' bytes as received/sent.
    spawnSync("bash", [edgeSh, "traffic", edgeDir], { stdio: "ignore" });
    await page.goto(agent.ui + "nginx");
    await page.waitForSelector("#server-zones tbody tr", wait);
    const zones = await page.$$eval("#server-zones tbody tr", (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
    assert.ok(zones.some((z) => Number(z[3].replace(/,/g, "")) > 0), "bytes out of " + zones.join(" / "));
    assert.ok((await page.$$("#location-zones tbody tr")).length > 0, "location zones listed");
    await finish(ctx, page, record);
  });
});

// ------------------------------------------------------- a stock edge

// A stock Debian edge (scripts/edge.sh --stock: stub_status, the combined
// access log, ModSecurity's native audit log, no telemetry) read with
// agent.debian.yaml as the edge adapts it: every page has data, a source
// switched off reads "not configured", and nothing reads "unavailable".
test("stock edge: every page shows data or says not configured, never unavailable", async () => {
  const why = edgeUnavailable() || (fs.existsSync("/etc/nginx/modsecurity.conf") ? "" : "/etc/nginx/modsecurity.conf is missing (libnginx-mod-http-modsecurity)");
  if (why) {
    console.log(`skip the stock edge: no real edge here: ${why}`);
    return;
  }
  await withRealEdge("gw-ui-stock-", ["On", "--stock"], async ({ edgeDir, edgeSh, config, startReadOnly }) => {
    const traffic = spawnSync("bash", [edgeSh, "traffic", edgeDir], { encoding: "utf8" });
    assert.equal(traffic.status, 0, traffic.stderr);
    assert.match(traffic.stdout, /^403 \/api\/items\?id=1/m, "the edge blocked the SQL injection: " + traffic.stdout);
    const yaml = fs.readFileSync(config, "utf8");
    assert.match(yaml, /statusUrl: "off"/, "agent.debian.yaml's stock sources");
    const agent = await startReadOnly();
    const api = async (p) => (await fetch(agent.origin + "/gatewarden/api/v1" + p)).json();
    const stub = await api("/nginx/stub-status");
    assert.equal(stub.available, true, JSON.stringify(stub));
    const { ctx, page, record } = await open(agent);

    // Every page: loaded, no panel unavailable, no error.
    const pages = { "": "#overview", nginx: "#nginx", waf: "#waf", attacks: "#attacks", access: "#access", geoip: "#geoip" };
    for (const [route, sel] of Object.entries(pages)) {
      await page.goto(agent.ui + route);
      await page.waitForSelector(`${sel}[data-ready=true]`, wait);
      await page.waitForFunction(() => !document.querySelector("main")?.textContent?.includes("loading…"), null, wait);
      const main = await page.textContent("main");
      assert.equal((await page.$$("main .unavailable")).length, 0, `${route || "overview"}: a panel is unavailable: ${main.slice(0, 1500)}`);
      assert.doesNotMatch(main, /unavailable|unreachable|HTTP [45]\d\d:/i, `${route || "overview"} says unavailable or shows an error`);
      await shot(page, "stock-" + (route || "overview"));
    }

    // The overview: nginx through stub_status, both logs read.
    await page.goto(agent.ui);
    await page.waitForSelector("#overview[data-ready=true]", wait);
    assert.match(await page.textContent("#ov-status .badge"), /^OK$/);
    assert.match(await page.textContent("#ov-nginx"), /Active connections\s*[\d,]+.*Requests\s*[1-9][\d,]*/s);
    assert.match(await page.textContent("#ov-nginx"), /agent's own reads/);
    const logRows = await page.$$eval("#ov-logs tbody tr", (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
    assert.equal(logRows.length, 2);
    for (const r of logRows) assert.ok(Number(r.at(-1).replace(/,/g, "")) >= 6, "events analysed: " + r.join(" | "));

    // The NGINX page: stub_status's counters, the telemetry not configured,
    // the state of each source.
    await page.goto(agent.ui + "nginx");
    await page.waitForSelector("#ng-stub", wait);
    const counters = await page.textContent("#ng-stub");
    for (const k of ["Active connections", "Accepted", "Handled", "Requests", "Reading / writing / waiting"]) assert.ok(counters.includes(k), k);
    const shown = Number(/Requests\s*([\d,]+)/.exec(counters)[1].replace(/,/g, ""));
    assert.ok(shown >= Number(stub.requests), `requests ${shown} < ${stub.requests}`);
    assert.match(counters, /includes the agent's own reads/);
    assert.match(await page.textContent("#ng-telemetry"), /not configured.*nginx\.statusUrl is off/s);
    await page.waitForSelector("#nginx-sources", wait);
    const state = Object.fromEntries(await page.$$eval("#nginx-sources tbody tr", (rows) => rows.map((r) => [r.dataset.source, r.cells[1].textContent])));
    assert.match(state.nginx_api, /not configured/);
    assert.match(state.nginx_status_tree, /not configured/);
    assert.match(state.nginx_prometheus, /not configured/);
    assert.match(state.nginx_stub_status, /^ok$/);

    // Both logs' events: the blocked attacks from the native audit log, the
    // requests from the combined access log.
    await page.goto(agent.ui + "attacks");
    await page.waitForSelector("#incident-list .incident", wait);
    const incidents = await page.textContent("#incident-list");
    assert.match(incidents, /SQLi|942\d{3}/, "the SQL injection");
    assert.match(incidents, /XSS|941\d{3}/, "the cross-site scripting");
    await page.goto(agent.ui + "access");
    await page.waitForSelector("#access-events tbody tr", wait);
    const access = await page.textContent("#access-events");
    assert.match(access, /\/static\/app\.js/);
    assert.match(access, /\/api\/items/);
    await finish(ctx, page, record);
  });
});

// ------------------------------------- timeline range and one palette

// Where each bucket of the timeline is drawn: hovering along the bars' foot,
// the tip names the bucket nearest the pointer; the middle of the stretch
// where it names a bucket lies on that bucket's bar.
async function bucketSpots(page) {
  // A page with a range has more above the chart: bring it into view first.
  await page.$eval("#at-timeline .u-over", (e) => e.scrollIntoView({ block: "center" }));
  const over = await page.$eval("#at-timeline .u-over", (e) => e.getBoundingClientRect().toJSON());
  const y = over.top + over.height - 5;
  const seen = new Map();
  for (let x = over.left + 1; x < over.right; x += 4) {
    await page.mouse.move(x, y);
    const b = await page.evaluate(() => {
      const t = document.querySelector("#chart-tip");
      return t && !t.hidden ? t.querySelector("strong").textContent : null;
    });
    if (b) seen.set(b, [...(seen.get(b) || []), x]);
  }
  return { y, at: (b) => (seen.has(b) ? (Math.min(...seen.get(b)) + Math.max(...seen.get(b))) / 2 : null) };
}

async function drag(page, y, x0, x1) {
  await page.mouse.move(x0, y);
  await page.mouse.down();
  await page.mouse.move(x1, y, { steps: 6 });
  await page.mouse.up();
}

test("attacks: dragging across the timeline makes the buckets it covers the page's range; a click picks one bucket within it", async () => {
  // The fixture's rule matches from 127.0.0.1 fall in two adjacent minutes;
  // what other tests append comes from other addresses.
  const route = "attacks?ip=127.0.0.1&group=0";
  const { ctx, page, record } = await openFor("#at-timeline .chart canvas", edge, route, { viewport: { width: 1440, height: 900 } });
  await page.waitForSelector("#incident-list .incident", wait);
  const api = await page.evaluate(async (base) => (await (await fetch(base + "/api/v1/waf/timeline?rulesOnly=true&bucket=minute&ip=127.0.0.1")).json()).items, edge.base);
  const timed = api.filter((b) => /^\d{4}-/.test(b.bucket)).sort((a, b) => (a.bucket < b.bucket ? -1 : 1));
  assert.ok(timed.length >= 2, "two buckets at least: " + JSON.stringify(api));
  const [first, second] = timed;
  // A range of whole minutes ends at the last second of the last one (the
  // agent's ranges include their end).
  const minute = (b, n) => new Date(Date.parse(b) + n * 60000 - 1000).toISOString().replace(/\.\d+Z$/, "Z");
  const rows = (n) => page.waitForFunction((n) => document.querySelectorAll("#incident-list .incident").length === n, n, wait);
  let spots = await bucketSpots(page);
  const x0 = spots.at(first.bucket);
  assert.ok(x0 !== null && spots.at(second.bucket) - x0 > 20, `bars found: ${x0}, ${spots.at(second.bucket)}`);

  // A short drag on the first bar: its minute alone is the page's range,
  // which the picker shows.
  await drag(page, spots.y, x0 - 8, x0 + 8);
  await page.waitForFunction((f) => new URL(location.href).searchParams.get("from") === f, first.bucket, wait);
  assert.equal(params(page).get("to"), minute(first.bucket, 1));
  assert.equal(params(page).get("at"), null);
  assert.equal(await page.getAttribute('#range [data-range="custom"]', "aria-pressed"), "true");
  assert.equal(await page.inputValue("#range-from"), first.bucket);
  assert.equal(await page.inputValue("#range-to"), minute(first.bucket, 1));
  await rows(first.total);

  // From the log window again, a drag from the first bar to the second:
  // both minutes, and only those.
  await page.goto(edge.ui + route);
  await page.waitForSelector("#at-timeline .u-over", wait);
  spots = await bucketSpots(page);
  await drag(page, spots.y, spots.at(first.bucket), spots.at(second.bucket));
  await page.waitForFunction((t) => new URL(location.href).searchParams.get("to") === t, minute(second.bucket, 1), wait);
  assert.equal(params(page).get("from"), first.bucket);
  await rows(first.total + second.total);
  const times = await page.$$eval("#incident-list .incident td:first-child a", (as) => as.map((a) => a.textContent));
  assert.ok(times.every((t) => t.includes(first.bucket.slice(11, 16)) || t.includes(second.bucket.slice(11, 16))), times.join());

  // The range is a link: loaded afresh it lists the same incidents.
  await page.goto(page.url());
  await rows(first.total + second.total);
  await page.waitForSelector("#at-timeline .u-over", wait);

  // A click on a bar picks that bucket within the range, which stays.
  const again = await bucketSpots(page);
  await page.mouse.click(again.at(second.bucket), again.y);
  await page.waitForFunction((b) => new URL(location.href).searchParams.get("at") === b, second.bucket, wait);
  assert.equal(params(page).get("from"), first.bucket);
  assert.equal(params(page).get("to"), minute(second.bucket, 1));
  await rows(second.total);
  await shot(page, "attacks-range");
  await finish(ctx, page, record);
}, "ranges");

test("one dark palette: the same colours whether the system asks for dark or it is chosen, and light when chosen on a dark system", async () => {
  const colours = (page) =>
    page.evaluate(() => [document.body, document.querySelector(".panel"), document.querySelector(".panel h2")].map((e) => {
      const s = getComputedStyle(e);
      return s.backgroundColor + " / " + s.color;
    }));
  const choose = async (page, theme) => {
    for (let i = 0; i < 3 && (await page.textContent("#theme")) !== "Theme: " + theme; i++) await page.click("#theme");
    assert.equal(await page.textContent("#theme"), "Theme: " + theme);
  };
  const system = {};
  for (const scheme of ["dark", "light"]) {
    const { ctx, page, record } = await openFor("#overview[data-ready=true]", edge, "", { colorScheme: scheme });
    system[scheme] = await colours(page);
    await finish(ctx, page, record);
  }
  assert.match(system.dark[0], /^rgb\(13, 17, 23\)/, "dark background");
  assert.notDeepEqual(system.dark, system.light);
  const chosen = [
    ["light", "dark"],
    ["dark", "light"],
  ];
  for (const [scheme, theme] of chosen) {
    const { ctx, page, record } = await openFor("#overview[data-ready=true]", edge, "", { colorScheme: scheme });
    await choose(page, theme);
    assert.deepEqual(await colours(page), system[theme], `${theme} chosen on a ${scheme} system`);
    // The choice lasts: a new page of the console opens in it.
    await page.reload();
    await page.waitForSelector("#overview[data-ready=true]", wait);
    assert.deepEqual(await colours(page), system[theme], `${theme} after a reload`);
    assert.deepEqual(await lowContrast(page), [], `contrast with ${theme} chosen`);
    await finish(ctx, page, record);
  }
});

// ------------------------------------------------ the live overview

// The documents of the overview as the API gives them: the traffic of the
// access window, the attacks right now (the last five minutes).
async function liveDocs(page, agent) {
  return page.evaluate(async (base) => {
    const get = async (p) => (await fetch(base + p)).json();
    return {
      traffic: await get("/api/v1/nginx/logs/traffic?top=1"),
      timeline: await get("/api/v1/waf/timeline?rulesOnly=true&bucket=minute&last=5m"),
      sum: await get("/api/v1/waf/audit/summary?rulesOnly=true&last=5m"),
    };
  }, agent.base);
}

// Every bucket a sparkline shows under the mouse, swept from left to right:
// [bucket start in seconds, value shown].
async function sweep(page, sel) {
  await page.$eval(sel + " svg", (e) => e.scrollIntoView({ block: "center" }));
  const box = await page.$eval(sel + " svg", (e) => e.getBoundingClientRect().toJSON());
  const seen = new Map();
  for (let x = box.left + 1; x < box.right; x += 3) {
    await page.mouse.move(x, box.top + box.height / 2);
    const tip = await page.$eval(sel + " .spark-tip", (t) => [t.dataset.t, t.dataset.value, t.textContent]);
    if (tip[0] !== undefined) seen.set(Number(tip[0]), [Number(tip[1]), tip[2]]);
  }
  await page.mouse.move(0, 0);
  seen.steps = Math.ceil((box.right - box.left - 1) / 3);
  return seen;
}

const hhmm = (iso) => new Date(iso).toISOString().slice(11, 16);
// A window as the overview words it: times alone within one UTC day, dates
// and times when it crosses midnight.
const span = (a, b) => {
  const [x, y] = [new Date(a).toISOString(), new Date(b).toISOString()];
  return x.slice(0, 10) === y.slice(0, 10) ? `${x.slice(11, 16)}–${y.slice(11, 16)}` : `${x.slice(0, 10)} ${x.slice(11, 16)} – ${y.slice(0, 10)} ${y.slice(11, 16)}`;
};

test("live overview: requests/s, status classes, attack counts and window labels equal the API's; sparkline hovers show its buckets", async () => {
  // A rule match of a moment ago: the attacks right now have one at least.
  edge.appendAudit(
    JSON.stringify({
      transaction: {
        client_ip: "192.0.2.77",
        time_stamp: auditStamp(),
        unique_id: "e2e-now-" + Date.now(),
        request: { method: "GET", uri: "/now", headers: { Host: "203.0.113.1" } },
        response: { http_code: 200 },
        messages: [{ message: "Host header is a numeric IP address", details: { ruleId: "920350", severity: "4", data: "203.0.113.1", tags: ["attack-protocol"] } }],
      },
    }),
  );
  const { ctx, page, record } = await open(edge, "", { viewport: { width: 1440, height: 900 } });
  await page.waitForSelector("#overview[data-complete=true]", wait);
  const { traffic, timeline, sum } = await liveDocs(page, edge);
  assert.ok(traffic.totals.requests > 0 && timeline.items.length > 0, "the fixtures have traffic and attacks");

  // Traffic over the whole access window.
  const rps = Number((await page.textContent("#ov-rps")).replace(/,/g, ""));
  assert.ok(Math.abs(rps - traffic.totals.requestsPerSecond) < 0.01, `requests/s ${rps} vs ${traffic.totals.requestsPerSecond}`);
  const classes = await page.$$eval("#ov-classes [data-class]", (li) => li.map((l) => [l.dataset.class, l.querySelector(".class-count").textContent]));
  assert.deepEqual(classes.map(([k]) => k), ["1xx", "2xx", "3xx", "4xx", "5xx"]);
  for (const [k, shown] of classes) assert.equal(Number(shown.replace(/,/g, "")), traffic.statusClasses[k] ?? 0, k);
  const trafficNote = await page.textContent("#ov-traffic-window");
  assert.match(trafficNote, new RegExp(`${traffic.totals.requests} requests, window ${span(traffic.span.first, traffic.span.last)} UTC`));

  // The WAF's audit events with a rule match of the last five minutes.
  const count = async (id) => Number((await page.textContent(`#${id} .live-value`)).replace(/,/g, ""));
  assert.equal(await count("ov-blocked"), sum.blocked);
  assert.equal(await count("ov-detected"), sum.detected);
  assert.equal(await count("ov-not-blocked"), sum.blockingNotEffective ?? 0);
  assert.match(await page.textContent("#ov-top-client"), new RegExp(`^${sum.topClientIps[0].key.replace(/\./g, "\\.")} \\(${sum.topClientIps[0].count} events\\)`));
  const topRule = sum.topRules.find((r) => r.category !== "anomaly") || sum.topRules[0];
  // The verdict as the WAF dashboard words it for the same events.
  const dash = await page.evaluate(async (base) => (await fetch(base + "/api/v1/waf/dashboard?rulesOnly=true&last=5m")).json(), edge.base);
  assert.equal(await page.textContent("#ov-verdict"), dash.blockingStatus);
  assert.equal(await page.textContent("#ov-top-rule a"), topRule.ruleId);
  assert.equal(new URL(await page.getAttribute("#ov-top-rule a", "href"), edge.ui).searchParams.get("ruleId"), topRule.ruleId);
  // The range's words, the times the agent answered for, then the count.
  assert.equal(await page.textContent("#ov-attacks h2"), "Attacks right now");
  const attacksNote = await page.textContent("#ov-attacks-window");
  const times = ranges ? " \\([^)]+ UTC\\)" : "";
  assert.match(attacksNote, new RegExp(`^Last 5 min${times}: ${sum.eventsAnalyzed} audit events with a rule match; per minute\\.$`));

  // Hovering a sparkline shows the API's bucket: requests and 4xx from the
  // traffic series, blocked and detected from the timeline; a bucket the
  // API left out reads 0.
  const points = new Map(traffic.series.points.map((p) => [Date.parse(p.t) / 1000, p]));
  const requests = (p) => ["1xx", "2xx", "3xx", "4xx", "5xx"].reduce((s, k) => s + (p[k] || 0), 0);
  const buckets = new Map(timeline.items.map((b) => [Date.parse(b.bucket) / 1000, b]));
  const sweeps = [
    ["#spark-requests", points, requests, traffic.series.bucketSeconds],
    ["#spark-4xx", points, (p) => p["4xx"] || 0, traffic.series.bucketSeconds],
    ["#spark-blocked", buckets, (b) => b.blocked, 60],
    ["#spark-detected", buckets, (b) => b.detected, 60],
  ];
  for (const [sel, api, pick, seconds] of sweeps) {
    const seen = await sweep(page, sel);
    assert.ok(seen.size > 0, sel + ": hovering shows values");
    // Where the mouse passes over every bucket of the window (a short one;
    // other tests append events of today to the fixtures' log), each of the
    // API's buckets shows.
    const keys = [...api.keys()];
    const window = (Math.max(...keys) - Math.min(...keys)) / seconds + 1;
    if (window <= seen.steps) assert.ok(keys.every((t) => seen.has(t)), `${sel}: every bucket of the API can be hovered (${[...seen.keys()]} vs ${keys})`);
    for (const [t, [v, text]] of seen) {
      assert.equal(v, api.has(t) ? pick(api.get(t)) : 0, `${sel} at ${new Date(t * 1000).toISOString()}`);
      assert.match(text, new RegExp(`^${new Date(t * 1000).toISOString().slice(11, 16)} · ${v}$`));
    }
  }
  await shot(page, "overview-live");
  await clean(page, record);
  await ctx.close();
});

test("live overview: asks for only the four documents it shows (and the mode history of its range picker), all at once, and draws each panel when its own arrives", async () => {
  const { ctx, record } = await newContext(browser, edge);
  // A refresh interval longer than the test: every request is the first load's.
  await ctx.addInitScript(() => {
    if (location.protocol === "http:") localStorage.setItem("gatewarden.refresh", JSON.stringify({ seconds: 60, paused: false }));
  });
  const page = await ctx.newPage();
  const events = [];
  page.on("request", (r) => {
    if (r.resourceType() === "fetch") events.push(["sent", new URL(r.url()).pathname.replace(edge.base, "")]);
  });
  page.on("response", (r) => {
    if (r.request().resourceType() === "fetch") events.push(["answered", new URL(r.url()).pathname.replace(edge.base, "")]);
  });
  // The overview document (every source collected) is held back until the
  // other panels are drawn.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route("**/api/v1/overview", async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(edge.ui);
  await page.waitForSelector("#ov-traffic #ov-rps", wait);
  await page.waitForSelector("#ov-attacks #ov-blocked", wait);
  await page.waitForSelector("#spark-blocked svg", wait);
  assert.match(await page.textContent("#ov-nginx"), /loading…/, "the nginx card waits for its own document only");
  await page.waitForSelector("#ov-verdict", wait); // the verdict comes with the audit summary
  assert.equal(await page.$("#overview[data-complete=true]"), null);
  release();
  await page.waitForSelector("#overview[data-complete=true]", wait);
  await page.waitForSelector("#ov-nginx .classes", wait);
  const sent = events.filter(([e]) => e === "sent").map(([, p]) => p);
  assert.deepEqual([...new Set(sent)].sort(), ["/agent/healthz", "/api/v1/nginx/logs/traffic", "/api/v1/overview", "/api/v1/waf/audit/summary", "/api/v1/waf/mode/history", "/api/v1/waf/timeline"]);
  assert.equal(sent.length, new Set(sent).size, "each document once: " + sent.join(", "));
  // In parallel: every API document was asked for before the first answer.
  const firstAnswer = events.findIndex(([e, p]) => e === "answered" && p.startsWith("/api/"));
  const lastApiSent = events.findLastIndex(([e, p]) => e === "sent" && p.startsWith("/api/"));
  assert.ok(lastApiSent < firstAnswer, "asked in series: " + events.map((e) => e.join(" ")).join("; "));
  await clean(page, record);
  await ctx.close();
});

test("the overview's documents are asked for at start only when the console starts on it; a later visit asks afresh", async () => {
  const { ctx, record } = await newContext(browser, edge);
  const page = await ctx.newPage();
  const sent = [];
  page.on("request", (r) => {
    if (r.resourceType() === "fetch") {
      const u = new URL(r.url());
      sent.push(u.pathname.replace(edge.base, "") + u.search);
    }
  });
  await page.goto(edge.ui + "attacks");
  await page.waitForSelector("#incident-list .incident", wait);
  assert.ok(!sent.some((p) => p.startsWith("/api/v1/overview") || p.startsWith("/api/v1/nginx/logs/traffic")), "asked on the attacks page: " + sent.join(", "));
  const before = sent.length;
  await page.click('nav a[href$="/ui/"]');
  await page.waitForSelector("#overview[data-complete=true]", wait);
  const later = sent.slice(before);
  // The overview's own documents (the attacks page asks others of the same
  // routes, and may still be refreshing them).
  const docs = ["/api/v1/overview", "/api/v1/nginx/logs/traffic?top=1", "/api/v1/waf/timeline?rulesOnly=true&bucket=minute&last=5m", "/api/v1/waf/audit/summary?rulesOnly=true&verdict=true&last=5m"];
  for (const doc of docs) {
    assert.equal(later.filter((p) => p === doc).length, 1, doc + " once: " + later.join(", "));
  }
  await finish(ctx, page, record);
});

test("live overview at 400 px and in both schemes: nothing wider than the screen, readable, hover works", async () => {
  for (const scheme of ["light", "dark"]) {
    const { ctx, page, record } = await open(edge, "", { viewport: { width: 400, height: 900 }, colorScheme: scheme });
    await page.waitForSelector("#overview[data-complete=true]", wait);
    await page.waitForSelector("#ov-nginx .classes", wait);
    const wide = await tooWide(page, "#overview");
    assert.deepEqual(wide, [], `overview at 400 px (${scheme})`);
    assert.deepEqual(await lowContrast(page), [], `contrast of the live overview (${scheme})`);
    const seen = await sweep(page, "#spark-blocked");
    assert.ok(seen.size > 0, "the blocked sparkline answers the mouse at 400 px");
    await shot(page, `overview-live-400-${scheme}`);
    await clean(page, record);
    await ctx.close();
  }
});

// ------------------------------------------------- access log search
// Filters in the URL, the status-class chart against the traffic document,
// the 403 rows' links to their audit events, and the rows at 400 px.

const accessAPI = (page, query) =>
  page.evaluate(async ([base, q]) => (await (await fetch(`${base}/api/v1/nginx/logs/${q}`)).json()), [edge.base, query]);

test("access log: a filter narrows the rows and the URL carries it; clicked values and chips set and remove filters", async () => {
  const { ctx, page, record } = await open(edge, "access", { viewport: { width: 1440, height: 900 } });
  await page.waitForSelector("#access-events tbody tr", wait);
  await page.fill("#af-status", "403");
  await page.fill("#af-path", "/api/");
  await page.click("#access-filters button[type=submit]");
  await page.waitForFunction(() => new URL(location.href).searchParams.get("status") === "403");
  assert.equal(params(page).get("path"), "/api/");
  const api = await accessAPI(page, "page?status=403&path=/api/&limit=25");
  assert.ok(api.page.totalAvailableInWindow > 0 && api.page.totalAvailableInWindow < 40, "the fixture has some such requests");
  await page.waitForFunction((n) => document.querySelectorAll("#access-events tbody tr").length === n, api.events.length, wait);
  const rows = await page.$$eval("#access-events tbody tr", (rs) => rs.map((r) => [r.dataset.status, r.cells[2].textContent]));
  for (const [status, request] of rows) {
    assert.equal(status, "403");
    assert.match(request, /^\S+ \S*\/api\//);
  }
  assert.match(await page.textContent("#acc-events .pager-pos"), new RegExp(`of ${api.page.totalAvailableInWindow} in the window`));
  // A chip per filter; removing one widens the rows again.
  assert.deepEqual(await page.$$eval("#access-chips .chip", (cs) => cs.map((c) => c.dataset.key)), ["status", "path"]);
  await page.click('#access-chips .chip[data-key="path"] a');
  await page.waitForFunction(() => !new URL(location.href).searchParams.has("path"));
  const all403 = await accessAPI(page, "page?status=403&limit=25");
  await page.waitForFunction((n) => document.querySelectorAll("#access-events tbody tr").length === n, all403.events.length, wait);
  // A user agent (any case) and a clicked client narrow further; the same
  // URL loaded afresh shows the same rows.
  await page.fill("#af-userAgent", "FIREFOX");
  await page.click("#access-filters button[type=submit]");
  await page.waitForFunction(() => new URL(location.href).searchParams.get("userAgent") === "FIREFOX");
  await page.click("#access-events tbody tr:first-child td:nth-child(2) a.fl");
  await page.waitForFunction(() => new URL(location.href).searchParams.has("client"));
  const q = new URL(page.url()).search;
  const want = await accessAPI(page, "page" + q + "&limit=25");
  assert.ok(want.events.length > 0);
  await page.waitForFunction((n) => document.querySelectorAll("#access-events tbody tr").length === n, want.events.length, wait);
  await page.reload();
  await page.waitForFunction((n) => document.querySelectorAll("#access-events tbody tr").length === n, want.events.length, wait);
  assert.equal(await page.inputValue("#af-userAgent"), "FIREFOX");
  // A bad value says what the agent said, and the form stays to mend it.
  await page.fill("#af-status", "6xx");
  await page.click("#access-filters button[type=submit]");
  await page.waitForSelector("#acc-events .unavailable", wait);
  assert.match(await page.textContent("#acc-events .unavailable"), /status must be/);
  await clean(page, record);
  await ctx.close();
});

test("access log: the status-class chart's buckets are the traffic document's, and a bar picks its time range", async () => {
  const { ctx, page, record } = await open(edge, "access?status=2xx,4xx", { viewport: { width: 1440, height: 900 } });
  await page.waitForSelector("#acc-chart .sc-bar", wait);
  const doc = await accessAPI(page, "traffic?status=2xx,4xx");
  const bars = await page.$$eval("#acc-chart .sc-bar", (gs) => gs.map((g) => [g.dataset.t, g.dataset.values]));
  assert.ok(doc.series.points.length > 0);
  assert.deepEqual(bars, doc.series.points.map((p) => [p.t, ["1xx", "2xx", "3xx", "4xx", "5xx"].map((k) => p[k]).join(",")]));
  // Hovering a bar shows its values.
  const point = doc.series.points[0];
  await page.hover(`#acc-chart .sc-bar[data-t="${point.t}"] .sc-hit`);
  await page.waitForFunction((t) => document.querySelector("#status-tip")?.dataset.t === t, point.t);
  for (const k of ["2xx", "4xx"]) assert.equal(await page.textContent(`#status-tip [data-key="${k}"]`), `${k} ${point[k]}`);
  // A click narrows the rows to the bucket's time range.
  await page.click(`#acc-chart .sc-bar[data-t="${point.t}"] .sc-hit`);
  await page.waitForFunction(() => new URL(location.href).searchParams.has("from"));
  const from = params(page).get("from");
  assert.equal(Date.parse(from), Date.parse(point.t));
  const inBucket = ["1xx", "2xx", "3xx", "4xx", "5xx"].reduce((a, k) => a + point[k], 0);
  // The bucket's time range is the page's range now.
  assert.equal(await page.getAttribute('#range [data-range="custom"]', "aria-pressed"), "true");
  await page.waitForFunction((n) => document.querySelector("#acc-events .pager-pos")?.textContent.includes(`of ${n} in the range`), inBucket, wait);
  await clean(page, record);
  await ctx.close();
});

test("access log: a 403 row links to its audit event, which opens in the attacks drawer", async () => {
  const { ctx, page, record } = await open(edge, "access?status=403", { viewport: { width: 1440, height: 900 } });
  // The fixture edge lets ModSecurity name its transactions: no audit event
  // carries nginx's $request_id, so events are matched by client, request
  // and time; a row that matches none links to its client's attacks in its
  // minute.
  await page.waitForSelector("#access-events tbody tr .audit-link.exact", wait);
  const other = await page.$eval("#access-events tbody tr .audit-link:not(.exact)", (a) => ({ href: a.href, client: a.closest("tr").cells[1].textContent.trim(), ts: a.closest("tr").cells[0].textContent }));
  const op = new URL(other.href).searchParams;
  assert.equal(op.get("ip"), other.client);
  assert.equal(op.get("at"), other.ts.replace(" ", "T").slice(0, 16) + ":00Z");
  assert.equal(op.get("incident"), null);
  const link = await page.$eval("#access-events tbody tr .audit-link.exact", (a) => {
    const row = a.closest("tr");
    return { href: a.href, id: row.dataset.requestId, request: row.cells[2].textContent, client: row.cells[1].textContent.trim() };
  });
  const incident = new URL(link.href).searchParams.get("incident");
  assert.ok(incident && incident !== link.id, "matched without the request id");
  await page.click(`#access-events tbody tr[data-request-id="${link.id}"] .audit-link`);
  await page.waitForFunction((id) => new URL(location.href).searchParams.get("incident") === id, incident);
  assert.match(page.url(), /\/attacks\?/);
  await page.waitForSelector("#incident-detail h2#incident-h", wait);
  const card = (await page.evaluate(async ([base, ip]) => (await (await fetch(`${base}/api/v1/waf/incidents/page?ip=${ip}&limit=200`)).json()).cards, [edge.base, params(page).get("ip")])).find((c) => c.id === incident);
  assert.ok(card, "the linked incident is the client's");
  assert.equal(card.status, 403);
  assert.ok(link.request.includes(card.uri), `${link.request} is the audit event's ${card.uri}`);
  assert.equal(await page.textContent("#incident-h"), card.title);
  await clean(page, record);
  await ctx.close();
});

test("access log at 400 px: rows are cards, the chart and filters fit, nothing is wider than the screen", async () => {
  for (const scheme of ["light", "dark"]) {
    const { ctx, page, record } = await open(edge, "access?status=4xx", { viewport: { width: 400, height: 900 }, colorScheme: scheme });
    await page.waitForSelector("#access-events tbody tr", wait);
    await page.waitForSelector("#acc-chart .sc-bar", wait);
    assert.equal(await page.$eval("#access-events tbody tr", (r) => getComputedStyle(r).display), "block", "rows are cards");
    assert.equal(await page.$eval("#access-filters", (f) => f.closest("details").open), true, "the filters given stay open");
    const wide = await tooWide(page);
    assert.deepEqual(wide, [], `access at 400 px (${scheme})`);
    await shot(page, `access-filtered-400${scheme === "dark" ? "-dark" : ""}`);
    await clean(page, record);
    await ctx.close();
  }
});

// ------------------------------------------------- the console's clock
// The range picker, the range every log request carries, the words and
// coverage of each panel, since the last switch, the mode marks.

const rangeKeys = ["last", "since", "from", "to"];
const logRoute = /\/api\/v1\/(nginx\/logs\/\w+|waf\/audit\/\w+|waf\/incidents\/page|waf\/timeline|waf\/dashboard|logs\/overview)$/;
// A day and an hour that hold the fixtures' logs, and none of what other
// tests append.
const fixtureDay = { from: "2026-12-16T00:00:00Z", to: "2026-12-17T00:00:00Z" };
const fixtureHour = { from: "2026-12-16T15:00:00Z", to: "2026-12-16T16:00:00Z" };
const withRange = (route, range) => {
  const qs = new URLSearchParams(range).toString();
  return qs ? route + (route.includes("?") ? "&" : "?") + qs : route;
};

// The log requests a page makes, each as its path and range parameters:
// opened at route, ready when the selector is there, after act, once no
// request has been open or sent for a second.
async function logRequests(agent, route, ready, act) {
  const { ctx, record } = await newContext(browser, agent);
  const page = await ctx.newPage();
  const seen = [];
  let open = 0;
  let last = Date.now();
  page.on("request", (r) => {
    if (r.resourceType() !== "fetch") return;
    open++;
    last = Date.now();
    const u = new URL(r.url());
    if (logRoute.test(u.pathname)) {
      seen.push({ path: u.pathname.replace(agent.base, ""), range: Object.fromEntries(rangeKeys.filter((k) => u.searchParams.has(k)).map((k) => [k, u.searchParams.get(k)])) });
    }
  });
  const done = (r) => {
    if (r.resourceType() !== "fetch") return;
    open--;
    last = Date.now();
  };
  page.on("requestfinished", done);
  page.on("requestfailed", done);
  await page.goto(agent.ui + route);
  await page.waitForSelector(ready, wait);
  if (act) await act(page);
  while (open > 0 || Date.now() - last < 1000) await page.waitForTimeout(200);
  await finish(ctx, page, record);
  return seen;
}

// The words of the range on every panel of the screen (and the picker's),
// once at least n panels say them.
async function spanLabels(page, n) {
  await page.waitForFunction((n) => document.querySelectorAll("main .span-label").length >= n, n, wait);
  return [...new Set(await page.$$eval("main .span-label", (els) => els.map((e) => e.textContent)))];
}

test("clock: a range's buckets reach its ends on the data's grid, and its words come from the range alone", async () => {
  const code = esbuild.buildSync({ entryPoints: [path.join(repo, "ui", "src", "range.ts")], bundle: true, format: "esm", write: false }).outputFiles[0].text;
  const m = await import("data:text/javascript;base64," + Buffer.from(code).toString("base64"));
  const t = (hms) => Date.parse("2026-12-17T" + hms + "Z") / 1000;
  const slots = [
    // first and last bucket with data, step, range → first and last bucket drawn
    [["20:13:00", "20:14:00"], 60, null, ["20:13:00", "20:14:00"]],
    [["20:13:00", "20:14:00"], 60, ["20:11:17", "20:16:17"], ["20:11:00", "20:16:00"]],
    [["20:13:00", "20:14:00"], 60, ["20:11:00", "20:16:00"], ["20:11:00", "20:15:00"]],
    [["20:11:00", "20:15:00"], 60, ["20:11:00", "20:16:00"], ["20:11:00", "20:15:00"]],
    [["20:00:00", "20:00:00"], 3600, ["08:30:00", "20:30:00"], ["08:00:00", "20:00:00"]],
  ];
  for (const [[first, last], step, span, want] of slots) {
    assert.deepEqual(m.slotRange(t(first), t(last), step, span && span.map(t)), want.map(t), `${first}–${last} by ${step} s in ${span}`);
  }
  const history = { journal: "/state/waf-mode-journal.jsonl", entries: journal };
  const labels = [
    [{ kind: "window" }, "Log window"],
    [{ kind: "last", last: "1h" }, "Last hour"],
    [{ kind: "last", last: "90s" }, "Last 1 min 30 s"],
    [{ kind: "last", last: "soon" }, "Last soon"],
    [{ kind: "switch", since: "switch" }, "Since the last switch (On, 2026-12-16 15:29 UTC)"],
    [{ kind: "custom", ...fixtureHour }, "2026-12-16 15:00 – 16:00 UTC"],
    [{ kind: "custom", from: "2026-12-16T23:30:00Z", to: "1797471000" }, "2026-12-16 23:30 – 2026-12-17 01:30 UTC"],
    [{ kind: "custom", from: "2026-12-16T23:30:00Z", to: "" }, "From 2026-12-16 23:30 UTC"],
  ];
  for (const [choice, want] of labels) assert.equal(m.spanLabel(choice, history), want, JSON.stringify(choice));
  assert.equal(m.spanLabel({ kind: "switch", since: "switch" }, { journal: "", entries: [] }), "Since the last switch");
});

test("clock: the picker writes the range into the URL; it survives a reload, goes with the links, and every panel says it alike", async () => {
  const { ctx, page, record } = await openFor("#overview[data-complete=true]", edge);
  const pressed = () => page.$$eval('#range [aria-pressed="true"]', (bs) => bs.map((b) => b.dataset.range));
  assert.deepEqual(await pressed(), ["window"]);
  assert.equal(await page.textContent("#ov-attacks h2"), "Attacks right now");
  await page.click('#range [data-range="1h"]');
  await page.waitForFunction(() => new URL(location.href).searchParams.get("last") === "1h");
  await page.reload();
  await page.waitForSelector("#overview[data-complete=true]", wait);
  assert.deepEqual(await pressed(), ["1h"]);
  // The picker, the traffic and the attacks: one span, in the range's words.
  assert.deepEqual(await spanLabels(page, 3), ["Last hour"]);
  assert.equal(await page.textContent("#ov-attacks h2"), "Attacks");
  assert.match(await page.textContent("#ov-traffic"), /requests\/s over the range/);

  // The navigation and the links of the panels keep the range.
  assert.ok(await page.$$eval("nav.nav a", (as) => as.every((a) => new URL(a.href).searchParams.get("last") === "1h")), "nav links carry the range");
  await page.click("nav.nav >> text=Attacks");
  await page.waitForFunction(() => location.pathname.endsWith("/attacks") && new URL(location.href).searchParams.get("last") === "1h");
  await page.waitForSelector("#attacks[data-ready=true]", wait);
  assert.deepEqual(await pressed(), ["1h"]);
  assert.deepEqual(await spanLabels(page, 4), ["Last hour"], "picker, timeline, summary and incidents");

  // A custom range: both ends in the URL, the fields keep them on a reload.
  await page.click('#range [data-range="custom"]');
  await page.fill("#range-from", fixtureHour.from);
  await page.fill("#range-to", fixtureHour.to);
  await page.click("#range-custom button[type=submit]");
  await page.waitForFunction((f) => new URL(location.href).searchParams.get("from") === f, fixtureHour.from);
  assert.equal(params(page).get("to"), fixtureHour.to);
  assert.equal(params(page).get("last"), null);
  await page.reload();
  await page.waitForSelector("#attacks[data-ready=true]", wait);
  assert.deepEqual(await pressed(), ["custom"]);
  assert.equal(await page.inputValue("#range-from"), fixtureHour.from);
  assert.equal(await page.inputValue("#range-to"), fixtureHour.to);
  assert.deepEqual(await spanLabels(page, 4), ["2026-12-16 15:00 – 16:00 UTC"]);

  // The log window again: no range left in the URL.
  await page.click('#range [data-range="window"]');
  await page.waitForFunction(() => !["last", "since", "from", "to"].some((k) => new URL(location.href).searchParams.has(k)));
  assert.deepEqual(await pressed(), ["window"]);
  await shot(page, "attacks-range-picker");
  await finish(ctx, page, record);
});

test("clock: every log request of a page carries its range; without one none does but the overview's right now (last=5m)", async () => {
  const pages = [
    ["", "#overview[data-complete=true]"],
    ["waf", "#waf-verdict .kv"],
    ["attacks", "#attacks[data-ready=true]"],
    ["access?status=403", "#access[data-ready=true]"],
  ];
  for (const range of [{}, { last: "24h" }, fixtureHour]) {
    for (const [route, ready] of pages) {
      const seen = await logRequests(edge, withRange(route, range), ready);
      const what = `${route || "overview"} with ${JSON.stringify(range)}`;
      assert.ok(seen.length >= 2, what + ": " + JSON.stringify(seen));
      for (const r of seen) {
        const rightNow = route === "" && !range.last && !range.from && /^\/api\/v1\/waf\/(audit\/summary|timeline)$/.test(r.path);
        assert.deepEqual(r.range, rightNow ? { last: "5m" } : range, `${what}: ${r.path}`);
      }
    }
  }
  // The incident drawer looks for a rule's repeats within the range too
  // (the fixtures' client: other tests append attacks from elsewhere).
  const drawer = await logRequests(edge, withRange("attacks?ip=127.0.0.1&q=%3Cscript%3E&action=blocked_or_interrupted", fixtureHour), "#incident-list .incident a", async (page) => {
    await page.click("#incident-list .incident a");
    await page.click("#mark-fp");
    await page.waitForSelector("#incident-detail .snippet", wait);
  });
  const repeats = drawer.filter((r) => r.path === "/api/v1/waf/audit/page");
  assert.ok(repeats.length > 0, "the drawer asked for the rule's events");
  for (const r of repeats) assert.deepEqual(r.range, fixtureHour);
});

test("clock: a range the agent refuses is said above the panels, naming the parameter, and can be mended there", async () => {
  const { ctx, page, record } = await openFor("#range-error", edge, withRange("access", { from: "yesterday", to: fixtureHour.to }));
  assert.match(await page.textContent("#range-error"), /^The agent refused this range: .+ \(parameter from\)\.$/);
  assert.match(await page.textContent("#acc-events .unavailable-why"), /^HTTP 400: .+ \(parameter from\)$/);
  assert.equal(await page.inputValue("#range-from"), "yesterday");
  await page.fill("#range-from", fixtureHour.from);
  await page.click("#range-custom button[type=submit]");
  await page.waitForSelector("#access-events tbody tr", wait);
  assert.equal(await page.$("#range-error"), null);
  await finish(ctx, page, record);
});

test("clock: the audit views refuse a reversed range and an unreadable duration, naming the parameter", async () => {
  const cases = [
    ["attacks", { from: fixtureHour.to, to: fixtureHour.from }, /\(parameter (from|to)\)\.$/],
    ["waf", { last: "soon" }, /\(parameter last\)\.$/],
    ["", { last: "5 minutes" }, /\(parameter last\)\.$/],
  ];
  for (const [route, range, named] of cases) {
    const { ctx, page, record } = await openFor("#range-error", edge, withRange(route, range));
    assert.match(await page.textContent("#range-error"), named, route || "overview");
    await finish(ctx, page, record);
  }
}, "ranges");

test("clock: since the last switch is offered only with a mode journal; the audit log is asked since the switch, the access log from its time", async () => {
  // Without a state directory there is nothing to start from.
  {
    const { ctx, page, record } = await openFor("#range-switch-why", edge);
    assert.equal(await page.isDisabled('#range [data-range="switch"]'), true);
    assert.match(await page.textContent("#range-switch-why"), /server\.stateDir/);
    await finish(ctx, page, record);
  }
  const agent = await journaledAgent();
  const { ctx, page, record } = await openFor('#range [data-range="switch"]:not([disabled])', agent);
  assert.equal(await page.$("#range-switch-why"), null);
  await page.click('#range [data-range="switch"]');
  await page.waitForFunction(() => new URL(location.href).searchParams.get("since") === "switch");
  await page.reload();
  await page.waitForSelector('#range [data-range="switch"][aria-pressed="true"]', wait);
  assert.deepEqual(await spanLabels(page, 3), ["Since the last switch (On, 2026-12-16 15:29 UTC)"]);
  await finish(ctx, page, record);
  const pages = [
    ["", "#overview[data-complete=true]"],
    ["waf", "#waf-verdict .kv"],
    ["attacks", "#attacks[data-ready=true]"],
    ["access", "#access[data-ready=true]"],
  ];
  for (const [route, ready] of pages) {
    const seen = await logRequests(agent, withRange(route, { since: "switch" }), ready);
    assert.ok(seen.length >= 2, route);
    for (const r of seen) {
      assert.deepEqual(r.range, r.path.startsWith("/api/v1/nginx/logs/") ? { from: journal.at(-1).at } : { since: "switch" }, `${route || "overview"}: ${r.path}`);
    }
  }
});

// The mode marks of the attack timeline: mode, label and left edge.
const modeMarks = (page) =>
  page.$$eval("#at-timeline .mode-mark", (ms) => ms.map((m) => ({ mode: m.dataset.mode, label: m.textContent, x: m.getBoundingClientRect().left })));

test("clock: the attack timeline marks the engine's mode changes where they happened, within what it shows", async () => {
  const agent = await journaledAgent();
  const { ctx, page, record } = await openFor("#at-timeline .mode-mark", agent, "attacks", { viewport: { width: 1440, height: 900 } });
  const marks = await modeMarks(page);
  // The switch of 2026-12-10 is before the first bucket the chart shows.
  assert.deepEqual(marks.map((m) => [m.mode, m.label]), [["DetectionOnly", "DetectionOnly"], ["On", "On"]]);
  // Each stands on the bar of the minute it happened in: the pointer on the
  // mark shows that minute's bucket.
  const over = await page.$eval("#at-timeline .u-over", (e) => e.getBoundingClientRect().toJSON());
  for (const [m, bucket] of [[marks[0], "2026-12-16T15:28:00Z"], [marks[1], "2026-12-16T15:29:00Z"]]) {
    await page.mouse.move(m.x + 1, over.top + over.height - 5);
    await page.waitForFunction(() => !document.querySelector("#chart-tip")?.hidden);
    assert.equal(await page.textContent("#chart-tip strong"), bucket, `${m.mode} at ${m.x}`);
  }
  assert.match(await page.textContent("#mode-changes"), /2026-12-16 15:28:30 UTC to DetectionOnly \(agent\).*2026-12-16 15:29:30 UTC to On \(configuration\)/s);
  await shot(page, "attacks-mode-marks");
  await finish(ctx, page, record);
});

test("clock: a timeline of a range marks only the mode changes within it", async () => {
  const agent = await journaledAgent();
  const range = { from: "2026-12-16T15:29:00Z", to: "2026-12-16T15:30:00Z" };
  const { ctx, page, record } = await openFor("#at-timeline .mode-mark", agent, withRange("attacks", range), { viewport: { width: 1440, height: 900 } });
  assert.deepEqual((await modeMarks(page)).map((m) => m.mode), ["On"]);
  await finish(ctx, page, record);
}, "ranges");

test("clock: a panel says what the agent read for its range, and rates are per second of the range", async () => {
  // No request reached the edge in the last five minutes (the tests append
  // to the audit log only): zero per second, not the rate of the window.
  const { ctx, page, record } = await openFor("#overview[data-complete=true]", edge, "?last=5m");
  const get = (p) => page.evaluate(async (u) => (await fetch(u)).json(), edge.base + p);
  const traffic = await get("/api/v1/nginx/logs/traffic?top=1&last=5m");
  assert.equal(traffic.totals.requests, 0);
  assert.equal(await page.textContent("#ov-rps"), "0");
  assert.match(await page.textContent("#ov-traffic-window"), /^Last 5 min \([^)]+ UTC\): 0 requests; per /);
  // What each panel read: its document's coverage.
  await page.goto(edge.ui + withRange("attacks", fixtureDay));
  await page.waitForSelector("#at-summary-range-coverage", wait);
  const sum = await get("/api/v1/waf/audit/summary?" + new URLSearchParams({ rulesOnly: "true", ...fixtureDay }));
  const files = sum.coverage.files.length;
  assert.ok(sum.coverage.events > 0 && files > 0, JSON.stringify(sum.coverage));
  assert.match(await page.textContent("#at-summary-range-coverage"), new RegExp(`^Read: ${sum.coverage.events.toLocaleString("en-US")} events · ${files} files?( |$)`));
  assert.ok(await page.$("#at-timeline-range-coverage"), "the timeline's coverage");
  assert.ok(await page.$("#at-incidents-range-coverage"), "the incidents' coverage");
  await finish(ctx, page, record);
}, "ranges");

// ------------------------------------------------------------- runner

let failed = 0;
let ran = 0;
const started = Date.now();
try {
  browser = await chromium.launch({ executablePath: process.env.GW_CHROMIUM || "/usr/bin/chromium", headless: true });
  edge = await startAgent({ agentBin, uiDir, edge: true });
  bare = await startAgent({ agentBin, uiDir, edge: false });
  const probe = await (await fetch(edge.origin + edge.base + "/api/v1/waf/audit/summary?last=5m")).json();
  ranges = probe !== null && typeof probe === "object" && "range" in probe;
  for (const t of tests) {
    if (only && !t.name.includes(only)) continue;
    if (t.needs === "ranges" && !ranges) {
      console.log(`skip ${t.name} (the agent answers no time ranges: no "range" in its documents)`);
      continue;
    }
    const t0 = Date.now();
    ran++;
    try {
      await t.fn();
      console.log(`ok   ${t.name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${t.name}\n     ${String(e && e.stack ? e.stack : e).split("\n").slice(0, 6).join("\n     ")}`);
    }
  }
} finally {
  await browser?.close();
  await edge?.stop();
  await bare?.stop();
  await journaled?.stop();
}
console.log(`ui e2e: ${ran - failed} of ${ran} passed in ${((Date.now() - started) / 1000).toFixed(0)} s; screenshots in ${shots}`);
process.exit(failed || ran === 0 ? 1 : 0);
