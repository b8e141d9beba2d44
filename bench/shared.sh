#!/usr/bin/env bash
# Requests that arrive together against a real edge (scripts/edge.sh: nginx +
# ModSecurity + OWASP CRS, its real logs after some mixed traffic): the
# console's overview page (the overview, the WAF dashboard and the agent's
# healthz sent at once) beside the overview alone, and 10 concurrent /metrics
# scrapes beside one. Alternating rounds, wall time until every answer of a
# case is in; prints medians and the two ratios. GW_AGENT names the agent
# binary (default build/gatewarden-agent), so another build can be measured
# the same way. Builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
agent_bin="${GW_AGENT:-${GW_BUILD_DIR:-build}/gatewarden-agent}"
rounds="${GW_SHARED_ROUNDS:-10}"
traffic="${GW_EDGE_TRAFFIC:-20}"  # times the mixed traffic of edge.sh is sent

# shellcheck source=bench/lib/edge.sh
. bench/lib/edge.sh
bench_read_only_edge shared "$traffic" "$agent_bin"

python3 - "$port" "$rounds" "$agent_bin" <<'PY'
import http.client, statistics, sys, threading, time

port, rounds, binary = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

def get(path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", path)
    r = c.getresponse()
    r.read()
    c.close()
    if r.status != 200:
        raise SystemExit(f"{path}: status {r.status}")

def together(paths):
    ts = [threading.Thread(target=get, args=(p,)) for p in paths]
    for t in ts:
        t.start()
    for t in ts:
        t.join()

API = "/gatewarden/api/v1"
cases = {
    "overview alone": lambda: get(API + "/overview"),
    "overview page": lambda: together([API + "/overview", API + "/waf/dashboard", "/gatewarden/agent/healthz"]),
    "overview page, health": lambda: together([API + "/overview", API + "/waf/dashboard", API + "/health"]),
    "one /metrics": lambda: get("/metrics"),
    "10 x /metrics": lambda: together(["/metrics"] * 10),
}

def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t

for fn in cases.values():  # warm-up
    fn()
times = {k: [] for k in cases}
for _ in range(rounds):
    for k, fn in cases.items():
        times[k].append(timed(fn))
med = {k: statistics.median(v) for k, v in times.items()}
print(f"shared collections: {binary}, {rounds} rounds, medians of the wall time until every answer is in")
for k in cases:
    print(f"  {k:<24} {med[k] * 1000:8.1f} ms")
print(f"  overview page / overview alone: {med['overview page'] / med['overview alone']:.2f} (target <= 1.2); "
      f"with /api/v1/health for healthz: {med['overview page, health'] / med['overview alone']:.2f}")
print(f"  10 concurrent /metrics / one: {med['10 x /metrics'] / med['one /metrics']:.2f} (target <= 1.5)")
PY
