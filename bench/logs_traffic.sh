#!/usr/bin/env bash
# The traffic route over a whole access window of GW_TRAFFIC_MB MiB (default
# 1024), once as a COMBINED log and once as a JSON log of the same requests:
# the median time of the route over HTTP, the agent's resident set above
# idle at its peak (VmHWM - VmRSS before the first request, a fresh agent per
# format), beside a bare read of the file (cat to /dev/null, the floor) and,
# when it is installed, GoAccess 1.x on the same COMBINED file (one run; set
# GW_TRAFFIC_GOACCESS=0 to skip it). Beside each wall time, the CPU time
# (user + system) it took, which a busy machine inflates less. The log is a
# 32 MiB block of realistic requests (bench/gen_access_log.py) written again
# until the size is reached.
# Uses what bench/run.sh built into build/; builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GW_BUILD_DIR:-build}"
mb="${GW_TRAFFIC_MB:-1024}"
rounds="${GW_TRAFFIC_ROUNDS:-3}"
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$tmp"' EXIT
source bench/lib/nginx.sh
source bench/lib/agent.sh

block=$((32 * 1048576))
python3 bench/gen_access_log.py --bytes "$block" --window $((2 * block)) \
  --json "$tmp/block.jsonl" --combined "$tmp/block.log" >/dev/null
grow() {  # grow SRC DST: SRC written again until DST holds about $mb MiB
  local src=$1 dst=$2 size
  : >"$dst"
  size=$(stat -c %s "$src")
  for _ in $(seq $(((mb * 1048576 + size - 1) / size))); do cat "$src" >>"$dst"; done
}
grow "$tmp/block.log" "$tmp/combined.log"
grow "$tmp/block.jsonl" "$tmp/access.jsonl"

kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
secs() { python3 -c 'import sys; print((int(sys.argv[2]) - int(sys.argv[1])) / 1e9)' "$1" "$2"; }
cpu_of() {  # user + system seconds a process has used so far
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}

floor_of() {  # the median wall and CPU times of reading the file once: "wall cpu"
  local t=() c=() out
  cat "$1" >/dev/null
  for _ in $(seq "$rounds"); do
    out=$( { TIMEFORMAT='%R %U %S'; time cat "$1" >/dev/null; } 2>&1)
    t+=("$(echo "$out" | awk '{ print $1 }')")
    c+=("$(echo "$out" | awk '{ print $2 + $3 }')")
  done
  echo "$(median "${t[@]}") $(median "${c[@]}")"
}

measure() {  # measure NAME FILE FORMAT
  local name=$1 file=$2 format=$3 size lines port pid base idle hwm t=() total
  size=$(stat -c %s "$file")
  lines=$(wc -l <"$file")
  cat >"$tmp/agent.yaml" <<CONF
server:
  requestTimeout: 120s
$(bench_no_geoip_yaml "$tmp")
logs:
  accessLogAnalytics:
    path: $file
    format: $format
    maxReadBytes: $((size + 1))
CONF
  bench_start_agent "$tmp/agent.yaml" "$tmp/agent.log" /gatewarden/agent/healthz
  pid=$agent_pid
  base="http://127.0.0.1:$port/gatewarden"
  idle=$(kib "$pid" VmRSS)
  local cpu0 cpu1
  cpu0=$(cpu_of "$pid")
  for _ in $(seq "$rounds"); do
    t+=("$(curl -s -o "$tmp/traffic.json" -w '%{time_total}' "$base/api/v1/nginx/logs/traffic")")
  done
  hwm=$(kib "$pid" VmHWM)
  cpu1=$(cpu_of "$pid")
  total=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["totals"]["requests"], "errors:" if d["file"].get("errors") else "", d["file"].get("errors", ""))' "$tmp/traffic.json")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  [ "${total%% *}" = "$lines" ] || { echo "$name: the document counts $total, the file holds $lines lines"; exit 1; }
  local floor
  floor=$(floor_of "$file")
  awk -v n="$name" -v s="$size" -v l="$lines" -v t="$(median "${t[@]}")" -v f="${floor% *}" -v fc="${floor#* }" \
    -v c="$(awk -v a="$cpu0" -v b="$cpu1" -v r="$rounds" 'BEGIN { print (b - a) / r }')" \
    -v i="$idle" -v h="$hwm" -v r="$rounds" 'BEGIN {
    printf "traffic, %s window of %.0f MiB (%d lines): median %.3f s (%d rounds; CPU %.3f s each), %.0f lines/s; resident +%.1f MiB above idle (%.1f MiB)\n",
      n, s / 1048576, l, t, r, c, l / t, (h - i) / 1024, i / 1024
    printf "  floor, cat of the file: median %.3f s (CPU %.3f s); ratio traffic/floor %.1fx wall, %.1fx CPU\n", f, fc, t / f, (fc > 0 ? c / fc : 0)
  }'
}

measure combined "$tmp/combined.log" combined
measure JSON "$tmp/access.jsonl" json

if [ "${GW_TRAFFIC_GOACCESS:-1}" != 0 ] && command -v goaccess >/dev/null; then
  out=$( { TIMEFORMAT='%R %U %S'; time goaccess "$tmp/combined.log" --log-format=COMBINED --no-global-config \
    --no-progress -o "$tmp/report.json"; } 2>&1 | tail -1)
  echo "GoAccess $(goaccess --version | head -1 | awk '{print $NF}') on the same combined file: $(echo "$out" |
    awk '{ printf "%.3f s (CPU %.3f s)", $1, $2 + $3 }') (one run)"
elif ! command -v goaccess >/dev/null; then
  echo "GoAccess is not installed: no comparison"
fi
