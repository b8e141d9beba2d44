#!/usr/bin/env bash
# A crowd of expensive requests beside a real edge (scripts/edge.sh: nginx +
# ModSecurity + CRS): 64 concurrent logs/overview requests on an access log
# of 2,000 distinct public clients with GeoIP on (the real mmdblookup and
# MaxMind's test databases). Measures the edge's own latency (p90 of small
# requests to its front) idle and while the crowd runs, and samples the
# agent's child processes and threads. Prints the figures and the p90 ratio.
# GW_AGENT names the agent binary (default build/gatewarden-agent), so an
# older build, or a wrapper that runs the agent at idle CPU priority
# (`exec chrt -i 0 build/gatewarden-agent "$@"`), can be measured the same
# way. Builds nothing itself. On a machine shared with other work the idle
# p90 itself moves; compare runs made side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
agent_bin="${GW_AGENT:-${GW_BUILD_DIR:-build}/gatewarden-agent}"
crowd="${GW_LOAD_CROWD:-64}"

# shellcheck source=bench/lib/edge.sh
. bench/lib/edge.sh
bench_edge_start load
[ -n "${GEOIP_DIR:-}" ] || { echo "load: no GeoIP test databases: skipped"; exit 0; }
python3 - "$dir/crowd.jsonl" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(2000):
        f.write('{"remote_addr":"81.%d.%d.9","status":200,"request_method":"GET"}\n' % (i // 250, i % 250))
PY
printf 'logs:\n  accessLogAnalytics:\n    path: %s\n    recentLimit: 2000\n' "$dir/crowd.jsonl" >>"$AGENT_YAML"

bench_agent_start "$agent_bin"

python3 - "$port" "$agent_pid" "$crowd" "$EDGE_PORT" "$EDGE_HOST" "$agent_bin" <<'PY'
import http.client, os, sys, threading, time

port, pid, crowd, edge_port, edge_host, binary = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]

def edge_ms():
    t = time.perf_counter()
    c = http.client.HTTPConnection("127.0.0.1", edge_port, timeout=30)
    c.request("GET", "/", headers={"Host": edge_host})
    c.getresponse().read()
    c.close()
    return (time.perf_counter() - t) * 1000

def p90(v):
    v = sorted(v)
    return v[min(len(v) - 1, len(v) * 9 // 10)] if v else 0.0

def children():
    n = 0
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            stat = open(f"/proc/{p}/stat").read()
        except OSError:
            continue
        if stat[stat.rfind(")") + 2:].split()[1] == pid:
            n += 1
    return n

def threads():
    return len(os.listdir(f"/proc/{pid}/task"))

for _ in range(20):
    edge_ms()
idle = [edge_ms() for _ in range(200)]

took, statuses = [], []
def one():
    t = time.perf_counter()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        c.request("GET", "/gatewarden/api/v1/logs/overview")
        statuses.append(c.getresponse().status)
    except Exception as e:
        statuses.append(str(e))
    took.append(time.perf_counter() - t)

ts = [threading.Thread(target=one) for _ in range(crowd)]
start = time.perf_counter()
for t in ts:
    t.start()
busy, most_children, most_threads = [], 0, 0
load_before = os.getloadavg()[0]
while any(t.is_alive() for t in ts):
    busy.append(edge_ms())
    most_children = max(most_children, children())
    most_threads = max(most_threads, threads())
    time.sleep(0.02)
for t in ts:
    t.join()
ok = sum(1 for s in statuses if s == 200)
print(f"load: {binary}, {crowd} concurrent logs/overview requests, 2,000 distinct public clients, GeoIP on")
print(f"  requests: {ok}/{crowd} answered 200, slowest {max(took):.1f} s, all done after {time.perf_counter() - start:.1f} s")
print(f"  agent: at most {most_children} child processes and {most_threads} threads at once (sampled every ~20 ms)")
print(f"  edge p90: idle {p90(idle):.2f} ms, under the crowd {p90(busy):.2f} ms ({len(busy)} samples), "
      f"ratio {p90(busy) / p90(idle):.2f}")
PY
