#!/usr/bin/env bash
# The access log summary route on the default 4 MiB window of realistic
# lines against GoAccess parsing the same requests in its COMBINED format,
# rounds alternating in one run; lines per second and their ratio. For the
# record also the page route deep in the window, which decodes every line of
# the window (the summary parses only the newest lines it summarises).
# Uses what bench/run.sh built into build/; builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GW_BUILD_DIR:-build}"
rounds="${GW_LOGS_ROUNDS:-15}"
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$tmp"' EXIT
source bench/lib/nginx.sh
source bench/lib/agent.sh

command -v goaccess >/dev/null || { echo "goaccess is not installed"; exit 1; }
lines=$(python3 bench/gen_access_log.py --bytes $((6 * 1048576)) --window $((4 * 1048576)) \
  --json "$tmp/access.jsonl" --combined "$tmp/combined.log")

cat >"$tmp/agent.yaml" <<CONF
$(bench_no_geoip_yaml "$tmp")
logs:
  accessLogAnalytics:
    path: $tmp/access.jsonl
CONF
bench_start_agent "$tmp/agent.yaml" "$tmp/agent.log" /gatewarden/api/v1/nginx/logs/summary
base="http://127.0.0.1:$port/gatewarden/api/v1/nginx/logs"

# Check that both sides read the same requests.
curl -sf "$base/page?limit=1" | grep -q "\"totalAvailableInWindow\": $lines," ||
  { echo "the agent's window does not hold the $lines generated lines"; exit 1; }
goaccess "$tmp/combined.log" --log-format=COMBINED --no-global-config --no-progress -o "$tmp/report.json"
grep -q "\"valid_requests\": $lines," "$tmp/report.json" ||
  { echo "GoAccess did not read the $lines requests"; exit 1; }

ms() { python3 -c 'import sys; print(int(sys.argv[1]) / 1e6)' "$1"; }
summary=() goaccess_t=() page=()
for _ in $(seq "$rounds"); do
  summary+=("$(curl -s -o /dev/null -w '%{time_total}' "$base/summary")")
  page+=("$(curl -s -o /dev/null -w '%{time_total}' "$base/page?limit=200&offset=$((lines - 200))")")
  t0=$(date +%s%N)
  goaccess "$tmp/combined.log" --log-format=COMBINED --no-global-config --no-progress -o "$tmp/report.json"
  t1=$(date +%s%N)
  goaccess_t+=("$(python3 -c 'import sys; print((int(sys.argv[2]) - int(sys.argv[1])) / 1e9)' "$t0" "$t1")")
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
s=$(median "${summary[@]}") g=$(median "${goaccess_t[@]}") p=$(median "${page[@]}")
awk -v n="$lines" -v s="$s" -v g="$g" -v p="$p" -v r="$rounds" 'BEGIN {
  printf "access summary over HTTP, 4 MiB window of %d lines: median %.1f ms, %.0f lines/s (%d rounds)\n", n, s * 1000, n / s, r
  printf "GoAccess, the same %d requests (COMBINED, JSON report): median %.1f ms, %.0f lines/s\n", n, g * 1000, n / g
  printf "ratio summary/GoAccess lines per second: %.1fx (target >= 5x)\n", g / s
  printf "for the record, page route decoding the whole window: median %.1f ms, %.0f lines/s, %.1fx GoAccess\n", p * 1000, n / p, g / p
}'
