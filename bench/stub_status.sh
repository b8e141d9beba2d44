#!/usr/bin/env bash
# nginx's stub_status page: the agent's fetch + parse (one collector call)
# against a bare libcurl GET of the same page on a reused handle, side by
# side against a real nginx (or, without nginx, a loopback stand-in serving a
# real page). Uses what bench/run.sh built into build/; builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/nginx.sh
build="${GW_BUILD_DIR:-build}"
rounds="${GW_STUB_ROUNDS:-15}"
if command -v nginx >/dev/null 2>&1; then
  dir=$(mktemp -d)
  port=$(free_port)
  trap 'kill "$(cat "$dir/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$dir"' EXIT
  start_stub_status_nginx "$dir" "$port"
  "$build/bench/stub_status_bench" "http://127.0.0.1:$port/stub_status" "$rounds"
else
  "$build/bench/stub_status_bench" "" "$rounds"
fi
