#!/usr/bin/env bash
# Outbound GET and child-process runs against bare libcurl and posix_spawnp,
# side by side in one run; the peer is nginx ("return 200") on loopback.
# Uses what bench/run.sh built into build/; builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GW_BUILD_DIR:-build}"
tmp=$(mktemp -d)
trap '[ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null; rm -rf "$tmp"' EXIT
NP=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$tmp/nginx.conf" <<CONF
worker_processes 1;
daemon on;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp; proxy_temp_path $tmp; fastcgi_temp_path $tmp; uwsgi_temp_path $tmp; scgi_temp_path $tmp;
  server { listen 127.0.0.1:$NP; keepalive_requests 100000; location / { return 200 "ok\n"; } }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp"
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$NP/" >/dev/null && break; sleep 0.05; done
"$build/bench/util_bench" "http://127.0.0.1:$NP/status" "${GW_UTIL_ROUNDS:-15}"
