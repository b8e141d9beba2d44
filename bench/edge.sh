#!/usr/bin/env bash
# The whole picture against a real edge (scripts/edge.sh: nginx + ModSecurity
# + OWASP CRS, its real JSON access and audit logs after some mixed traffic):
# the agent's full /gatewarden/api/v1/overview and /metrics beside the sum of
# their floors measured in the same run, alternating: the three loopback
# fetches of the telemetry endpoints done bare with curl, one bare `nginx -T`
# of the edge, and the reads of both logs' tail windows. Prints medians and
# ratios. Then /metrics beside prometheus-nginx-exporter (Debian's package)
# scraping the same edge's stub_status: scrapes per second of each under wrk
# (one connection, as Prometheus scrapes) and the resident memory of each
# process after it. Uses what bench/run.sh built into build/; builds nothing
# itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GW_BUILD_DIR:-build}"
rounds="${GW_EDGE_ROUNDS:-10}"
traffic="${GW_EDGE_TRAFFIC:-20}"  # times the mixed traffic of edge.sh is sent

# shellcheck source=bench/lib/edge.sh
. bench/lib/edge.sh
bench_read_only_edge edge "$traffic" "$build/gatewarden-agent"

python3 - "$port" "$rounds" "$dir/edge" <<'PY'
import os, statistics, subprocess, sys, time

port, rounds, edge = sys.argv[1], int(sys.argv[2]), sys.argv[3]
env = dict(line.rstrip("\n").split("=", 1) for line in open(f"{edge}/edge.env") if "=" in line)
tel = f"http://127.0.0.1:{env['TELEMETRY_PORT']}"
agent = f"http://127.0.0.1:{port}"
MiB = 1 << 20

def curl(url):
    subprocess.run(["curl", "-sf", "-o", "/dev/null", url], check=True)

def tail(path, window):
    with open(path, "rb") as f:
        f.seek(0, 2)
        size = f.tell()
        f.seek(max(0, size - window))
        return len(f.read())

def floor():
    for path in ("/gatewarden/nginx/api/v1/status", "/status/", "/gatewarden/nginx/metrics"):
        curl(tel + path)
    subprocess.run([f"{edge}/bin/nginx", "-T"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    tail(env["ACCESS_LOG"], 4 * MiB)
    tail(env["AUDIT_LOG"], 8 * MiB)

def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t

cases = {"overview": lambda: curl(agent + "/gatewarden/api/v1/overview"),
         "metrics": lambda: curl(agent + "/metrics"),
         "floor": floor}
for fn in cases.values():  # warm-up
    fn()
times = {k: [] for k in cases}
for _ in range(rounds):
    for k, fn in cases.items():
        times[k].append(timed(fn))
med = {k: statistics.median(v) for k, v in times.items()}

# Not in the floor, for scale: one GeoIP lookup of a log event's address as the
# agent makes it, ten bare mmdblookup runs over the three databases.
def geo_lookup():
    geo = env.get("GEOIP_DIR", "")
    queries = [("City", ["city", "names", "en"]), ("City", ["country", "iso_code"]),
               ("City", ["country", "names", "en"]), ("City", ["subdivisions", "0", "names", "en"]),
               ("City", ["location", "latitude"]), ("City", ["location", "longitude"]),
               ("Country", ["country", "iso_code"]), ("Country", ["country", "names", "en"]),
               ("ASN", ["autonomous_system_number"]), ("ASN", ["autonomous_system_organization"])]
    for db, path in queries:
        subprocess.run(["mmdblookup", "--file", f"{geo}/GeoLite2-{db}-Test.mmdb", "--ip", "89.160.20.112", *path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
geo = statistics.median(timed(geo_lookup) for _ in range(5)) if env.get("GEOIP_DIR") else None
lines = sum(1 for _ in open(env["ACCESS_LOG"], "rb"))
events = sum(1 for _ in open(env["AUDIT_LOG"], "rb"))
print(f"edge: {lines} access lines ({os.path.getsize(env['ACCESS_LOG'])} B), {events} audit events "
      f"({os.path.getsize(env['AUDIT_LOG'])} B), {rounds} rounds, medians")
print(f"  floor (3 bare fetches + nginx -T + 2 tail reads)  {med['floor'] * 1000:8.1f} ms")
if geo is not None:
    print(f"  (not in the floor: one address's GeoIP lookup, 10 bare mmdblookup runs  {geo * 1000:.1f} ms;"
          f" the agent makes one per distinct client address of each log window)")
for k in ("overview", "metrics"):
    print(f"  agent {k:<9}                                 {med[k] * 1000:8.1f} ms   ratio {med[k] / med['floor']:.2f}")
PY

# Scrapes per second and memory beside the exporter of the same edge.
secs="${GW_EDGE_SCRAPE_SECONDS:-10}"
if ! command -v prometheus-nginx-exporter >/dev/null || ! command -v wrk >/dev/null; then
  echo "  (prometheus-nginx-exporter or wrk missing: scrape comparison skipped)"
  exit 0
fi
eport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
prometheus-nginx-exporter -nginx.scrape-uri "http://127.0.0.1:$STUB_PORT/stub_status" \
  -web.listen-address "127.0.0.1:$eport" 2>"$dir/exporter.log" &
exporter_pid=$!
bench_pids=$exporter_pid
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$eport/metrics" && break; sleep 0.1; done
rss() { awk '/^VmRSS/ {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status"; }
rate() { wrk -t1 -c1 -d"${secs}s" "$1" | awk '/^Requests\/sec/ {print $2}'; }
a=$(rate "http://127.0.0.1:$port/metrics")
e=$(rate "http://127.0.0.1:$eport/metrics")
echo "/metrics scrapes, one connection, ${secs} s each:"
printf '  agent /metrics (every source)            %10s scrapes/s   RSS %s\n' "$a" "$(rss "$agent_pid")"
printf '  prometheus-nginx-exporter (stub_status)  %10s scrapes/s   RSS %s\n' "$e" "$(rss "$exporter_pid")"
