#!/usr/bin/env bash
# GET healthz throughput of the agent against nginx (one worker, "return 200")
# on loopback, side by side in one run with wrk; plus the agent's idle RSS.
set -euo pipefail
cd "$(dirname "$0")/.."
AGENT=build/gatewarden-agent
DUR=${GW_BENCH_SECONDS:-5}
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null; rm -rf "$tmp"' EXIT

source bench/lib/nginx.sh
AP=$(free_port); NP=$(free_port)

"$AGENT" -config "$tmp/none.yaml" -listen "127.0.0.1:$AP" 2>"$tmp/agent.log" &
APID=$!
start_return200_nginx "$tmp" "$NP"
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$AP/gatewarden/agent/healthz" >/dev/null && break; sleep 0.05; done
sleep 0.5
rss_idle=$(awk '/VmRSS/ {print $2}' "/proc/$APID/status")

rps() { wrk -t1 -c32 -d"${DUR}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
wrk -t1 -c8 -d1s "http://127.0.0.1:$AP/gatewarden/agent/healthz" >/dev/null  # warm-up
agent_rps=$(rps "http://127.0.0.1:$AP/gatewarden/agent/healthz")
nginx_rps=$(rps "http://127.0.0.1:$NP/")
rss_after=$(awk '/VmRSS/ {print $2}' "/proc/$APID/status")

# 1,000 concurrent keep-alive connections; the agent's RSS is read while
# wrk holds them open.
ulimit -n 8192 2>/dev/null || true
wrk -t2 -c1000 -d"${DUR}s" "http://127.0.0.1:$AP/gatewarden/agent/healthz" >"$tmp/wrk1000.agent" &
sleep "$(awk -v d="$DUR" 'BEGIN { print d / 2 }')"
rss_1000=$(awk '/VmRSS/ {print $2}' "/proc/$APID/status")
conns_1000=$(ls "/proc/$APID/fd" | wc -l)
wait $!
agent_rps_1000=$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk1000.agent")
nginx_rps_1000=$(wrk -t2 -c1000 -d"${DUR}s" "http://127.0.0.1:$NP/" | awk '/Requests\/sec/ {print $2}')

echo "healthz: agent ${agent_rps} req/s, nginx ${nginx_rps} req/s"
awk -v a="$agent_rps" -v n="$nginx_rps" 'BEGIN { printf "agent/nginx throughput ratio: %.2f (target >= 0.40)\n", a/n }'
echo "healthz, 1,000 keep-alive connections: agent ${agent_rps_1000} req/s, nginx ${nginx_rps_1000} req/s"
awk -v a="$agent_rps_1000" -v n="$nginx_rps_1000" 'BEGIN { printf "agent/nginx throughput ratio at 1,000 connections: %.2f\n", a/n }'
awk -v r="$rss_1000" -v f="$conns_1000" 'BEGIN { printf "agent RSS holding 1,000 connections: %.1f MiB (%d descriptors open)\n", r/1024, f }'
awk -v r="$rss_idle" -v s="$rss_after" 'BEGIN { printf "agent RSS idle: %.1f MiB (target <= 8 MiB), after load: %.1f MiB\n", r/1024, s/1024 }'
