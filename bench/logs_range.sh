#!/usr/bin/env bash
# Time ranges of the access log, each beside its floor, in one run:
#  - the last five minutes at the end of one GW_RANGE_MB MiB combined log
#    (default 4096) through the traffic route, beside the same route over the
#    same five minutes alone in a file of their own (goal: 50 ms);
#  - one day spread over access.log, access.log.1 and four .gz files
#    (logrotate's daily set with delaycompress) through the traffic route
#    with rotated files on, beside zcat + cat of the same files to /dev/null
#    (goal: 1.3x the floor).
# The lines are combined ones at an even rate, their times ending now.
# Uses what bench/run.sh built into build/; builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GW_BUILD_DIR:-build}"
mb="${GW_RANGE_MB:-4096}"
day_mb="${GW_RANGE_DAY_MB:-512}"
rounds="${GW_RANGE_ROUNDS:-5}"
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$tmp"' EXIT
source bench/lib/nginx.sh
source bench/lib/agent.sh

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# gen OUT MIB SECONDS: combined lines over the SECONDS before now, about MIB MiB.
gen() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys, time
out, mib, span = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
line = '198.51.100.%d - - [%s] "GET /shop/item/%d?ref=bench HTTP/1.1" %d 5120 "https://example.test/" "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"\n'
n = mib * 1048576 // (len(line % (100, "17/Dec/2026:20:00:00 +0000", 1000, 200)))
now = int(time.time())
start = now - span
stamps = {}
with open(out, "w", buffering=1 << 22) as f:
    batch = []
    for i in range(n):
        t = start + i * span // n
        s = stamps.get(t)
        if s is None:
            stamps.clear()
            s = stamps[t] = time.strftime("%d/%b/%Y:%H:%M:%S +0000", time.gmtime(t))
        batch.append(line % (i % 250, s, i % 5000, 200 if i % 17 else 404))
        if len(batch) == 65536:
            f.write("".join(batch)); batch.clear()
    f.write("".join(batch))
PY
}

# route CONFIG TARGET: the median wall time of TARGET over HTTP; the last
# document in $tmp/doc.json.
route() {
  local t=()
  bench_start_agent "$1" "$tmp/agent.log" /gatewarden/agent/healthz
  for _ in $(seq "$rounds"); do
    t+=("$(curl -s -o "$tmp/doc.json" -w '%{time_total}' "http://127.0.0.1:$port/gatewarden/api/v1$2")")
  done
  kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true
  median "${t[@]}"
}

config() {  # config PATH ROTATED
  cat <<CONF
server:
  requestTimeout: 120s
$(bench_no_geoip_yaml "$tmp")
logs:
  accessLogAnalytics:
    path: $1
    format: combined
    rotated: $2
CONF
}

summary() {
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); c=d["coverage"]
print("%d requests, %d files, %.1f MiB read%s" % (d["totals"]["requests"], len(c["files"]), sum(f["bytesRead"] for f in c["files"]) / 1048576, (", cuts: " + str(c["cuts"])) if c["cuts"] else ""))' "$tmp/doc.json"
}

# The last five minutes of a large log, beside the same minutes alone.
gen "$tmp/big.log" "$mb" $((7 * 86400))
config "$tmp/big.log" false >"$tmp/big.yaml"
t_big=$(route "$tmp/big.yaml" "/nginx/logs/traffic?last=5m")
s_big=$(summary)
tail -c $((mb * 1048576 / (7 * 288) + 65536)) "$tmp/big.log" | tail -n +2 >"$tmp/alone.log"
config "$tmp/alone.log" false >"$tmp/alone.yaml"
t_alone=$(route "$tmp/alone.yaml" "/nginx/logs/traffic?last=5m")
rm -f "$tmp/big.log"
awk -v mb="$mb" -v a="$t_big" -v b="$t_alone" -v s="$s_big" 'BEGIN {
  printf "last 5 minutes at the end of a %d MiB log: median %.3f s (%s); goal 0.050 s\n", mb, a, s
  printf "  floor, the same minutes in a file of their own: %.3f s; ratio %.2fx\n", b, (b > 0 ? a / b : 0)
}'

# One day over access.log, .1 and four .gz files.
gen "$tmp/day.log" "$day_mb" 86400
lines=$(wc -l <"$tmp/day.log")
per=$(((lines + 5) / 6))
split -d -a 1 -l "$per" "$tmp/day.log" "$tmp/part."
rm -f "$tmp/day.log"
mkdir -p "$tmp/rot"
mv "$tmp/part.5" "$tmp/rot/access.log"
mv "$tmp/part.4" "$tmp/rot/access.log.1"
for i in 3 2 1 0; do gzip -c "$tmp/part.$i" >"$tmp/rot/access.log.$((5 - i)).gz"; rm -f "$tmp/part.$i"; done
config "$tmp/rot/access.log" true >"$tmp/rot.yaml"
t_day=$(route "$tmp/rot.yaml" "/nginx/logs/traffic?last=25h")
s_day=$(summary)
f=()
for _ in $(seq "$rounds"); do
  f+=("$( { TIMEFORMAT=%R; time { zcat "$tmp"/rot/*.gz >/dev/null; cat "$tmp/rot/access.log.1" "$tmp/rot/access.log" >/dev/null; }; } 2>&1)")
done
t_floor=$(median "${f[@]}")
awk -v a="$t_day" -v b="$t_floor" -v s="$s_day" -v l="$lines" 'BEGIN {
  printf "one day (%d lines) over access.log, .1 and four .gz: median %.3f s (%s)\n", l, a, s
  printf "  floor, zcat + cat of the same files: %.3f s; ratio %.2fx (goal 1.3x)\n", b, (b > 0 ? a / b : 0)
}'
