#!/usr/bin/env bash
# Records tests/fixtures/access-formats/: the same small mixed traffic logged
# by a real nginx at once in three access logs — nginx's combined format, a
# custom log_format with request time, upstream fields, cache status, host
# and request id, and the JSON format of the other access fixtures.
#
# A throw-away nginx runs on loopback in a temporary directory (an origin
# server block, a cached path, an upstream that refuses connections) and is
# stopped at the end. Needs nginx, curl and python3.
#   bash scripts/record-access-fixtures.sh [out-dir]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib/nginx-json-log.sh
. "$ROOT/scripts/lib/nginx-json-log.sh"
OUT=${1:-$ROOT/tests/fixtures/access-formats}
NGINX=${NGINX:-/usr/sbin/nginx}
command -v "$NGINX" >/dev/null || { echo "nginx not found ($NGINX)" >&2; exit 1; }

WORK=$(mktemp -d)
PID=""
cleanup() {
  if [[ -n "$PID" ]] && kill -0 "$PID" 2>/dev/null; then
    kill "$PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT=$(free_port)
APP=$(free_port)
DEAD1=$(free_port)
DEAD2=$(free_port)

mkdir -p "$WORK/logs" "$WORK/html/static" "$WORK/cache" "$WORK/tmp"
echo "home" >"$WORK/html/index.html"
echo "static" >"$WORK/html/static/page.html"

cat >"$WORK/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log warn;
events { worker_connections 64; }
http {
  client_body_temp_path $WORK/tmp/body;
  proxy_temp_path $WORK/tmp/proxy;
  fastcgi_temp_path $WORK/tmp/fastcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi;
  scgi_temp_path $WORK/tmp/scgi;
  proxy_cache_path $WORK/cache keys_zone=fixtures:1m;

  log_format gw_custom '\$remote_addr - \$remote_user [\$time_local] "\$request" \$status \$body_bytes_sent '
                       '"\$http_referer" "\$http_user_agent" \$request_time \$upstream_addr '
                       '\$upstream_status \$upstream_response_time \$upstream_cache_status \$host \$request_id';
$(json_log_format gw_json '"user_agent":"$http_user_agent","referer":"$http_referer"}')

  upstream dead { server 127.0.0.1:$DEAD1; server 127.0.0.1:$DEAD2; }

  server {
    listen 127.0.0.1:$APP;
    access_log off;
    location / { return 200 "app \$request_uri\n"; }
    location /app/cached { add_header Cache-Control "max-age=600"; return 200 "cached\n"; }
  }

  server {
    listen 127.0.0.1:$PORT;
    server_name edge.test;
    root $WORK/html;
    access_log $WORK/logs/access.combined.log combined;
    access_log $WORK/logs/access.custom.log gw_custom;
    access_log $WORK/logs/access.jsonl gw_json;
    location /app/ { proxy_pass http://127.0.0.1:$APP; }
    location /app/cached { proxy_pass http://127.0.0.1:$APP; proxy_cache fixtures; proxy_cache_valid 200 10m; }
    location /broken/ { proxy_pass http://dead; }
  }
}
EOF

"$NGINX" -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/logs/error.log" &
PID=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break
  sleep 0.1
done
# The probe above is logged too; the logs start empty from here.
: >"$WORK/logs/access.combined.log"; : >"$WORK/logs/access.custom.log"; : >"$WORK/logs/access.jsonl"

B="http://127.0.0.1:$PORT"
c() { curl -s -o /dev/null "$@" || true; }
c "$B/"
c -A "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0" -e "https://example.org/start?a=1&b=2" "$B/static/page.html"
c -H "Host: shop.example" "$B/missing"
c -A "curl/7.88.1" "$B/app/hello?x=1"
c -X POST -d "a=1&b=2" "$B/app/form"
c -I "$B/static/page.html"
c "$B/broken/path"
c "$B/app/cached/item"
c "$B/app/cached/item"
c -A 'sqlmap/1.7 "quoted" \back\slash' "$B/missing?id=1%27%20OR%201=1"

# Raw requests: bytes curl would not send as they are.
raw() {
  python3 - "$PORT" "$1" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(sys.argv[2].encode("latin-1").decode("unicode_escape").encode("latin-1"))
try:
    while s.recv(65536):
        pass
except OSError:
    pass
s.close()
PY
}
# A quote, a backslash and a UTF-8 byte pair in the URI; a control byte,
# UTF-8 and a quote in the user agent and the referer.
raw 'GET /search?q="x\\y"&city=G\xc3\xb6teborg HTTP/1.1\r\nHost: edge.test\r\nUser-Agent: Bot\x01 "v2" \\\\ \xc3\xa9t\xc3\xa9\r\nReferer: http://r.example/"a\\\\b"\r\nConnection: close\r\n\r\n'
# A control byte in the URI's query.
raw 'GET /ctl?a=\x07b HTTP/1.1\r\nHost: edge.test\r\nConnection: close\r\n\r\n'
# HTTP/1.0.
raw 'GET /static/page.html HTTP/1.0\r\nUser-Agent: old-client/1.0\r\n\r\n'
# A bad request line: 400.
raw 'GARBAGE\x01LINE\r\n\r\n'
raw 'GET /two words here HTTP/1.1\r\nHost: edge.test\r\nConnection: close\r\n\r\n'
c -A "Mozilla/5.0" "$B/last"

sleep 0.3
kill "$PID"; wait "$PID" 2>/dev/null || true
PID=""
mkdir -p "$OUT"
cp "$WORK/logs/access.combined.log" "$WORK/logs/access.custom.log" "$WORK/logs/access.jsonl" "$OUT/"
# The custom format as the agent's setting (one line, quoted as in nginx.conf).
sed -n "/log_format gw_custom/,/;/p" "$WORK/nginx.conf" | sed -e 's/^ *log_format gw_custom //' -e 's/^ *//' -e 's/;$//' |
  tr '\n' ' ' | sed -e 's/ *$//' >"$OUT/custom.format"
echo >>"$OUT/custom.format"
wc -l "$OUT"/access.*
