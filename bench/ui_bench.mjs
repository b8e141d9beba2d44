// Measures the web UI; see bench/ui.sh.
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { chromium, startAgent } from "../tests/ui/harness.mjs";

const [agentArg, uiArg, roundsArg] = process.argv.slice(2);
const agentBin = path.resolve(agentArg);
const uiDir = path.resolve(uiArg);
const rounds = Math.max(3, Number(roundsArg) || 15);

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

const agent = await startAgent({ agentBin, uiDir, edge: true });
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true });
try {
  const renders = [];
  const boots = []; // navigation to the first API request: loading and starting the console
  const waits = []; // first API request to the last answer: the agent collecting
  const afters = []; // last answer to the complete render
  const docs = new Map();
  for (let i = 0; i < rounds + 1; i++) {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await ctx.newPage();
    page.on("response", async (r) => {
      if (!r.url().includes("/api/v1/")) return;
      try {
        const body = await r.body();
        docs.set(new URL(r.url()).pathname, body.length);
      } catch {
        /* page closed */
      }
    });
    await page.goto(agent.ui);
    // Complete: the overview document and the WAF verdict are both shown.
    await page.waitForFunction(
      () => document.querySelector("#overview[data-ready=true] #ov-verdict"),
      null,
      { polling: "raf", timeout: 30000 },
    );
    const [ms, firstStart, lastEnd] = await page.evaluate(() => {
      const api = performance.getEntriesByType("resource").filter((e) => e.name.includes("/api/v1/"));
      return [performance.now(), Math.min(...api.map((e) => e.startTime)), Math.max(...api.map((e) => e.responseEnd))];
    });
    if (i > 0) {
      // the first round warms the agent's file caches
      renders.push(ms);
      boots.push(firstStart);
      waits.push(lastEnd - firstStart);
      afters.push(ms - lastEnd);
    }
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
  console.log(`overview first complete render: ${render.toFixed(0)} ms median of ${rounds} (min ${Math.min(...renders).toFixed(0)}, max ${Math.max(...renders).toFixed(0)})`);
  console.log(`  of which: console start ${median(boots).toFixed(0)} ms, waiting for the agent ${median(waits).toFixed(0)} ms, rendering after the last answer ${median(afters).toFixed(0)} ms`);
  console.log(`largest JSON document loaded: ${largest} ${kib(size)}, fetched alone in ${alone.get(largest).toFixed(0)} ms median`);
  console.log(`slowest document loaded: ${slowest} in ${slowMs.toFixed(0)} ms median (the agent collects every source for it)`);
  console.log(`ratio render / slowest document alone: ${(render / slowMs).toFixed(2)}; console's own share (start + render) ${((median(boots) + median(afters)) / render * 100).toFixed(0)} %`);
} finally {
  await browser.close();
  await agent.stop();
}
