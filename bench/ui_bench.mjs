// Measures the web UI; see bench/ui.sh.
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { chromium, startAgent } from "../tests/ui/harness.mjs";

const [agentBin, uiDir, roundsArg] = process.argv.slice(2);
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
      () => document.querySelector("#overview[data-ready=true]") && /Blocking|Drift|Detection only/.test(document.querySelector("#ov-waf")?.textContent || ""),
      null,
      { polling: "raf", timeout: 30000 },
    );
    const ms = await page.evaluate(() => performance.now());
    if (i > 0) renders.push(ms); // the first round warms the agent's file caches
    await ctx.close();
  }
  const [largest, size] = [...docs.entries()].sort((a, b) => b[1] - a[1])[0];
  const apiTimes = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now();
    const r = await fetch(agent.origin + largest);
    await r.arrayBuffer();
    apiTimes.push(performance.now() - t0);
  }
  const render = median(renders);
  const api = median(apiTimes);
  console.log(`overview first complete render: ${render.toFixed(0)} ms median of ${rounds} (min ${Math.min(...renders).toFixed(0)}, max ${Math.max(...renders).toFixed(0)})`);
  console.log(`largest JSON document loaded: ${largest} ${kib(size)}, fetched alone in ${api.toFixed(0)} ms median`);
  console.log(`ratio render / largest document alone: ${(render / api).toFixed(2)}`);
} finally {
  await browser.close();
  await agent.stop();
}
