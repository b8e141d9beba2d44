// Measures the web UI; see bench/ui.sh.
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { spawnSync } from "node:child_process";
import { chromium, edgeUnavailable, repo, startAgent, startAgentWithConfig, tempDir } from "../tests/ui/harness.mjs";

const [agentArg, uiArg, roundsArg] = process.argv.slice(2);
const agentBin = path.resolve(agentArg);
const uiDir = path.resolve(uiArg);
const rounds = Math.max(3, Number(roundsArg) || 15);
const traffic = Math.max(1, Number(process.env.GW_UI_DEMO_TRAFFIC) || 10); // rounds of edge.sh's mixed traffic

function files(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? files(path.join(dir, e.name)) : [path.join(dir, e.name)]));
}
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const kib = (n) => (n / 1024).toFixed(1) + " KiB";

let raw = 0;
let gz = 0;
for (const f of files(uiDir)) {
  const b = fs.readFileSync(f);
  raw += b.length;
  gz += zlib.gzipSync(b, { level: 9 }).length;
}
console.log(`bundle: ${kib(gz)} gzip (${kib(raw)} raw) for everything in ${uiDir}; goal < 100 KiB: ${gz < 100 * 1024 ? "met" : "MISSED"}`);

// Complete: every panel of the overview has its document (older consoles,
// which had no such mark: the overview document and the WAF verdict shown).
// The page's own clock when it first finds the page complete (polled every
// frame), not when the harness hears of it.
function complete() {
  const done =
    !!document.querySelector("#overview[data-complete=true]") ||
    (!document.querySelector("#overview #ov-traffic") && !!document.querySelector("#overview[data-ready=true] #ov-verdict"));
  return done ? performance.now() : false;
}

async function measure(browser, agent, label) {
  const renders = [];
  const boots = []; // navigation to the first API request: loading and starting the console
  const waits = []; // first API request to the last answer: the agent collecting
  const afters = []; // last answer to the complete render
  const docs = new Map();
  let asked = [];
  for (let i = 0; i < rounds + 1; i++) {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await ctx.newPage();
    const sent = [];
    page.on("request", (r) => {
      if (r.url().includes("/api/v1/")) sent.push(new URL(r.url()).pathname.replace(/^.*\/api\/v1\//, ""));
    });
    page.on("response", async (r) => {
      if (!r.url().includes("/api/v1/")) return;
      try {
        const body = await r.body();
        const u = new URL(r.url());
        docs.set(u.pathname + u.search, body.length);
      } catch {
        /* page closed */
      }
    });
    await page.goto(agent.ui);
    const ms = await (await page.waitForFunction(complete, null, { polling: "raf", timeout: 30000 })).jsonValue();
    const [firstStart, lastEnd] = await page.evaluate(() => {
      const api = performance.getEntriesByType("resource").filter((e) => e.name.includes("/api/v1/"));
      return [Math.min(...api.map((e) => e.startTime)), Math.max(...api.map((e) => e.responseEnd))];
    });
    if (i > 0) {
      // the first round warms the agent's file caches
      renders.push(ms);
      boots.push(firstStart);
      waits.push(lastEnd - firstStart);
      afters.push(ms - lastEnd);
    }
    asked = sent;
    await ctx.close();
  }
  const [largest, size] = [...docs.entries()].sort((a, b) => b[1] - a[1])[0];
  // Each document the page loaded, fetched alone: the render can be no
  // faster than the slowest of them.
  const alone = new Map();
  for (const doc of docs.keys()) {
    const times = [];
    for (let i = 0; i < Math.min(rounds, 7); i++) {
      const t0 = performance.now();
      const r = await fetch(agent.origin + doc);
      await r.arrayBuffer();
      times.push(performance.now() - t0);
    }
    alone.set(doc, median(times));
  }
  const [slowest, slowMs] = [...alone.entries()].sort((a, b) => b[1] - a[1])[0];
  const render = median(renders);
  console.log(`${label}:`);
  console.log(`  API requests of one overview load: ${asked.length} (${asked.sort().join(", ")})`);
  console.log(`  overview complete render: ${render.toFixed(0)} ms median of ${rounds} (min ${Math.min(...renders).toFixed(0)}, max ${Math.max(...renders).toFixed(0)}); goal <= 600 ms: ${render <= 600 ? "met" : "MISSED"}`);
  console.log(`    of which: console start ${median(boots).toFixed(0)} ms, waiting for the agent ${median(waits).toFixed(0)} ms, rendering after the last answer ${median(afters).toFixed(0)} ms`);
  console.log(`  largest JSON document loaded: ${largest} ${kib(size)}, fetched alone in ${alone.get(largest).toFixed(0)} ms median`);
  console.log(`  slowest document loaded: ${slowest} in ${slowMs.toFixed(0)} ms median alone`);
  console.log(`  ratio render / slowest document alone: ${(render / slowMs).toFixed(2)}; console's own share (start + render) ${((median(boots) + median(afters)) / render * 100).toFixed(0)} %`);
}

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true });
try {
  const agent = await startAgent({ agentBin, uiDir, edge: true });
  try {
    await measure(browser, agent, "fixture edge (test logs, fake nginx, GeoIP through mmdblookup)");
  } finally {
    await agent.stop();
  }
  // The demo edge: real nginx + ModSecurity + CRS after mixed traffic, read
  // with the demo's own configuration (GeoIP in process).
  const why = edgeUnavailable();
  if (why) {
    console.log(`demo edge: skipped (${why})`);
  } else {
    const dir = tempDir("gw-ui-bench-");
    const edgeDir = path.join(dir, "edge");
    const edgeSh = path.join(repo, "scripts", "edge.sh");
    let demo;
    try {
      const env = { ...process.env, GW_BUILD_DIR: path.dirname(uiDir), EDGE_OWNER_PID: String(process.pid) };
      const start = spawnSync("bash", [edgeSh, "start", edgeDir], { encoding: "utf8", env });
      if (start.status !== 0) throw new Error("edge.sh start: " + start.stdout + start.stderr);
      for (let i = 0; i < traffic; i++) spawnSync("bash", [edgeSh, "traffic", edgeDir], { stdio: "ignore" });
      const config = path.join(edgeDir, "agent.yaml");
      fs.appendFileSync(config, `server:\n  readOnly: true\nui:\n  staticDir: ${uiDir}\n`);
      demo = await startAgentWithConfig({ agentBin, config, pathPrefix: path.join(edgeDir, "bin") });
      await measure(browser, demo, `demo edge (scripts/edge.sh, ${traffic}x its mixed traffic, the demo's configuration)`);
    } finally {
      await demo?.stop();
      spawnSync("bash", [edgeSh, "stop", edgeDir], { stdio: "ignore" });
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
} finally {
  await browser.close();
}
