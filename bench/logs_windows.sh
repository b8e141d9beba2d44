#!/usr/bin/env bash
# The whole picture as the logs grow: /api/v1/overview, the WAF dashboard
# and /metrics with both tail windows configured to hold logs of 8 MiB,
# 256 MiB and 1 GiB (realistic JSON access lines and audit events, the 8 MiB
# logs of the generators repeated), beside a bare read of both files (the
# floor). Median times of GW_WINDOW_ROUNDS rounds (default 5), and the
# agent's resident size idle and at its peak across all requests. For the
# record also an access page and an audit page deep in the windows, which
# count every record of them. GW_WINDOW_SIZES_MIB overrides the sizes.
# Needs up to 2 GiB of scratch space. Uses what bench/run.sh built into
# build/; builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GW_BUILD_DIR:-build}"
rounds="${GW_WINDOW_ROUNDS:-5}"
tmp=$(mktemp -d)
agent=
trap '[ -n "$agent" ] && kill "$agent" 2>/dev/null; rm -rf "$tmp"' EXIT
source bench/lib/nginx.sh
source bench/lib/agent.sh

python3 bench/gen_access_log.py --bytes $((8 * 1048576)) --window $((8 * 1048576)) \
  --json "$tmp/access8.jsonl" --combined "$tmp/combined.log" >/dev/null
python3 bench/gen_audit_log.py --bytes $((8 * 1048576)) --window $((8 * 1048576)) --clients 500 \
  --out "$tmp/audit8.log" >/dev/null

# grow src dst bytes: dst holds src repeated until it is at least bytes long.
grow() {
  : >"$2"
  while [ "$(stat -c %s "$2")" -lt "$3" ]; do cat "$1" >>"$2"; done
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
kib() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$2/status"; }
secs() { python3 -c 'import sys; print((int(sys.argv[2]) - int(sys.argv[1])) / 1e9)' "$1" "$2"; }

printf '%-8s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n' window floor-ms overview dashboard metrics \
  x-floor access-pg audit-pg rss-idle rss-peak
for mib in ${GW_WINDOW_SIZES_MIB:-8 256 1024}; do
  grow "$tmp/access8.jsonl" "$tmp/access.jsonl" $((mib * 1048576))
  grow "$tmp/audit8.log" "$tmp/audit.log" $((mib * 1048576))
  window=$(( $(stat -c %s "$tmp/access.jsonl") > $(stat -c %s "$tmp/audit.log") ? \
    $(stat -c %s "$tmp/access.jsonl") : $(stat -c %s "$tmp/audit.log") ))
  cat >"$tmp/agent.yaml" <<CONF
$(bench_no_geoip_yaml "$tmp")
logs:
  accessLogAnalytics:
    path: $tmp/access.jsonl
    maxReadBytes: $window
  wafAuditLogAnalytics:
    path: $tmp/audit.log
    maxReadBytes: $window
CONF
  bench_start_agent "$tmp/agent.yaml" "$tmp/agent.log" /gatewarden/api/v1/health
  agent=$agent_pid
  base="http://127.0.0.1:$port"
  idle=$(kib VmRSS "$agent")
  floor=() overview=() dashboard=() metrics=() apage=() wpage=()
  for _ in $(seq "$rounds"); do
    t0=$(date +%s%N)
    cat "$tmp/access.jsonl" "$tmp/audit.log" >/dev/null
    floor+=("$(secs "$t0" "$(date +%s%N)")")
    overview+=("$(curl -s -o /dev/null -w '%{time_total}' "$base/gatewarden/api/v1/overview")")
    dashboard+=("$(curl -s -o /dev/null -w '%{time_total}' "$base/gatewarden/api/v1/waf/dashboard")")
    metrics+=("$(curl -s -o /dev/null -w '%{time_total}' "$base/metrics")")
  done
  apage=("$(curl -s -o /dev/null -w '%{time_total}' "$base/gatewarden/api/v1/nginx/logs/page?limit=200&offset=1000")")
  wpage=("$(curl -s -o /dev/null -w '%{time_total}' "$base/gatewarden/api/v1/waf/audit/page?limit=200&offset=1000")")
  peak=$(kib VmHWM "$agent")
  kill "$agent"
  wait "$agent" 2>/dev/null || true
  agent=
  f=$(median "${floor[@]}") o=$(median "${overview[@]}") d=$(median "${dashboard[@]}") m=$(median "${metrics[@]}")
  awk -v w="$mib" -v f="$f" -v o="$o" -v d="$d" -v m="$m" -v a="${apage[0]}" -v p="${wpage[0]}" \
    -v i="$idle" -v k="$peak" 'BEGIN {
    printf "%-8s %9.1f %9.1f %9.1f %9.1f %9.2f %9.1f %9.1f %8.0fM %8.0fM\n", w "MiB", f * 1000, o * 1000, d * 1000,
      m * 1000, (o + d + m) / f, a * 1000, p * 1000, i / 1024, k / 1024
  }'
done
echo "times in ms (medians of $rounds rounds; the pages one round); x-floor: overview + dashboard + metrics over"
echo "the bare read of both files; rss-peak: the agent's peak resident size across every request of its window"
