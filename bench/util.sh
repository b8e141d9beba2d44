#!/usr/bin/env bash
# Outbound GET and child-process runs against bare libcurl and posix_spawnp,
# side by side in one run; the peer is nginx ("return 200") on loopback.
# Uses what bench/run.sh built into build/; builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GW_BUILD_DIR:-build}"
tmp=$(mktemp -d)
trap '[ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null; rm -rf "$tmp"' EXIT
source bench/lib/nginx.sh
NP=$(free_port)
start_return200_nginx "$tmp" "$NP"
"$build/bench/util_bench" "http://127.0.0.1:$NP/status" "${GW_UTIL_ROUNDS:-15}"
