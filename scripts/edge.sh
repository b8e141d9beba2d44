#!/usr/bin/env bash
# A real GateWarden edge on loopback, in one directory of its own: Debian's
# nginx with the ModSecurity connector and the OWASP Core Rule Set, a JSON
# access log, the ModSecurity JSON audit log, the directory of generated
# engine-mode overlays included by the ModSecurity configuration, and a small
# service (scripts/edge-telemetry.py) that plays the telemetry module, the
# status tree and the Prometheus endpoint from nginx's stub_status figures.
# Nothing under /etc, /var or /usr is written; every process listens on
# 127.0.0.1 only. The black-box tests, the demo and the benchmarks use it.
#
#   scripts/edge.sh start DIR [On|DetectionOnly] [--stock]
#                                                  start (engine mode: On)
#   scripts/edge.sh stop DIR                       stop nginx and the service
#   scripts/edge.sh traffic DIR                    a little mixed traffic
#   scripts/edge.sh isolate DIR CMD [ARGS...]      run CMD in a private mount
#                                                  namespace (root) where the
#                                                  fixed paths of the agent's
#                                                  engine switch are this edge's
#
# `start` writes DIR/edge.env (ports and paths, sourceable by sh) and
# DIR/agent.yaml: agent.debian.yaml with this instance's own paths and
# addresses appended (a later line wins in the agent's configuration file).
# With EDGE_OWNER_PID set, `start` also leaves a watcher that stops the edge
# when that process has ended.
# Environment: EDGE_AGENT_LISTEN (default 127.0.0.1:9443) for that file,
# GW_BUILD_DIR (default build/) whose ui/ holds the built web console that
# file names (never ui/, the console's sources),
# EDGE_GEOIP_DIR (default tests/fixtures/geoip, the project's test copies) for the
# GeoLite2 databases (GeoLite2-City.mmdb..., else GeoLite2-City-Test.mmdb...).
#
# The stock profile (`--stock`, or EDGE_PROFILE=stock) is a Debian edge as
# packaged instead: Debian's own /etc/nginx/modsecurity.conf copied as it is
# (Serial audit log in ModSecurity's native format, parts ABIJDEFHZ; only the
# paths that must live in DIR and the engine mode are changed), the CRS,
# nginx's `combined` access log and a stub_status location on a loopback
# status port; no telemetry service and no JSON log. For recording fixtures
# it also takes EDGE_AUDIT_FORMAT=JSON (the same edge with the JSON audit
# log) and EDGE_RECORD=1 (a second access log in JSON beside the combined
# one, and ModSecurity's transaction id taken from the request's
# X-Fixture-Id header when it has one).
#
# Needs: nginx (nginx-light), libnginx-mod-http-modsecurity, modsecurity-crs,
# python3, curl; `isolate` needs root and util-linux's unshare.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
modules=/usr/lib/nginx/modules
crs_rules=/usr/share/modsecurity-crs/rules
crs_setup=/etc/modsecurity/crs/crs-setup.conf

die() { echo "edge: $*" >&2; exit 1; }
# free_ports N: N distinct free loopback ports, one a line.
free_ports() {
  python3 -c '
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
print("\n".join(str(s.getsockname()[1]) for s in socks))' "$1"
}
absdir() { mkdir -p "$1" && (cd "$1" && pwd); }

# The files of one edge: ModSecurity's and nginx's configuration, the
# agent's configuration.
# shellcheck source=scripts/lib/edge-config.sh
. "$repo/scripts/lib/edge-config.sh"

wait_http() {  # URL [CURL ARGS]: until it answers 2xx (10 s)
  for _ in $(seq 200); do
    curl -sf -o /dev/null --max-time 2 "$@" && return 0
    sleep 0.05
  done
  return 1
}

cmd_start() {
  local profile=${EDGE_PROFILE:-default} args=() a
  for a in "$@"; do
    if [ "$a" = --stock ]; then profile=stock; else args+=("$a"); fi
  done
  set -- "${args[@]}"
  case $profile in default | stock) ;; *) die "EDGE_PROFILE must be default or stock" ;; esac
  [ $# -ge 1 ] || die "usage: edge.sh start DIR [On|DetectionOnly] [--stock]"
  local dir engine=${2:-On}
  case $engine in On | DetectionOnly) ;; *) die "engine mode must be On or DetectionOnly" ;; esac
  for f in /usr/sbin/nginx "$modules/ngx_http_modsecurity_module.so" "$crs_setup" "$crs_rules"; do
    [ -e "$f" ] || die "missing $f (install nginx-light, libnginx-mod-http-modsecurity, modsecurity-crs)"
  done
  command -v python3 >/dev/null || die "python3 is needed"
  command -v curl >/dev/null || die "curl is needed"
  dir=$(absdir "$1")
  [ -f "$dir/nginx.pid" ] && kill -0 "$(cat "$dir/nginx.pid")" 2>/dev/null && die "an edge already runs in $dir"
  mkdir -p "$dir/tmp" "$dir/cache" "$dir/logs" "$dir/bin" "$dir/varlib" "$dir/nginxlog"

  EDGE_HOST=edge.gatewarden.test
  { read -r EDGE_PORT; read -r APP_PORT; read -r DEAD_PORT; read -r STUB_PORT; read -r TELEMETRY_PORT; } < <(free_ports 5)
  local geoip=${EDGE_GEOIP_DIR-}
  if [ -z "$geoip" ] && [ -d "$repo/tests/fixtures/geoip" ]; then
    geoip=$(cd "$repo/tests/fixtures/geoip" && pwd)
  fi

  if [ "$profile" = stock ]; then
    write_stock_configs "$dir" "$engine"
    write_stock_agent_yaml "$dir" "$geoip"
  else
    write_configs "$dir" "$engine"
    write_agent_yaml "$dir" "$geoip"
  fi
  # `nginx` on the agent's PATH: the configuration dump of this edge.
  cat >"$dir/bin/nginx" <<SH
#!/bin/sh
exec /usr/sbin/nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/logs/error.log" "\$@"
SH
  chmod 755 "$dir/bin/nginx"
  : >"$dir/logs/access.jsonl"
  : >"$dir/logs/modsec_audit.log"
  local access_log=$dir/logs/access.jsonl
  if [ "$profile" = stock ]; then
    : >"$dir/logs/access.log"
    access_log=$dir/logs/access.log
  fi

  cat >"$dir/edge.env" <<ENV
EDGE_DIR=$dir
EDGE_PROFILE=$profile
EDGE_HOST=$EDGE_HOST
EDGE_PORT=$EDGE_PORT
APP_PORT=$APP_PORT
STUB_PORT=$STUB_PORT
TELEMETRY_PORT=$TELEMETRY_PORT
NGINX_CONF=$dir/nginx.conf
MODSEC_CONF=$dir/modsecurity.conf
OVERLAY_DIR=$dir/$overlay_rel
ACCESS_LOG=$access_log
AUDIT_LOG=$dir/logs/modsec_audit.log
ERROR_LOG=$dir/logs/error.log
AGENT_YAML=$dir/agent.yaml
GEOIP_DIR=$geoip
ENV

  if ! /usr/sbin/nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/logs/error.log" 2>"$dir/logs/start.err"; then
    cat "$dir/logs/start.err" >&2
    die "nginx did not start"
  fi
  # Ready when the workers answer; asked on the status server, which logs
  # nothing, so the edge's logs hold only its users' traffic (a probe given
  # up under load could otherwise still be logged later).
  if ! wait_http "http://127.0.0.1:$STUB_PORT/stub_status"; then
    cat "$dir/logs/error.log" >&2 || true
    cmd_stop "$dir"
    die "nginx did not answer"
  fi
  if [ "$profile" = stock ]; then
    if [ -n "${EDGE_OWNER_PID:-}" ]; then
      setsid bash "$repo/scripts/edge.sh" watch "$dir" "$EDGE_OWNER_PID" </dev/null >/dev/null 2>&1 &
    fi
    echo "edge: stock nginx on 127.0.0.1:$EDGE_PORT (ModSecurity $engine, ${EDGE_AUDIT_FORMAT:-native} audit log), stub_status on 127.0.0.1:$STUB_PORT, files in $dir"
    print_stock_changes "$dir"
    return 0
  fi
  python3 "$repo/scripts/edge-telemetry.py" --port "$TELEMETRY_PORT" \
    --stub "http://127.0.0.1:$STUB_PORT/stub_status" --access-log "$dir/logs/access.jsonl" \
    --error-log "$dir/logs/error.log" </dev/null >"$dir/logs/telemetry.log" 2>&1 &
  echo $! >"$dir/telemetry.pid"
  if ! wait_http "http://127.0.0.1:$TELEMETRY_PORT/gatewarden/nginx/api/v1/status"; then
    cat "$dir/logs/telemetry.log" >&2 || true
    cmd_stop "$dir"
    die "the telemetry service did not answer"
  fi
  if [ -n "${EDGE_OWNER_PID:-}" ]; then
    setsid bash "$repo/scripts/edge.sh" watch "$dir" "$EDGE_OWNER_PID" </dev/null >/dev/null 2>&1 &
  fi
  echo "edge: nginx on 127.0.0.1:$EDGE_PORT (ModSecurity $engine), telemetry on 127.0.0.1:$TELEMETRY_PORT, files in $dir"
}

# watch DIR PID: stops the edge once process PID has ended, however it ended
# (a test killed by its time limit leaves no nginx behind).
cmd_watch() {
  local dir=$1 owner=$2
  while kill -0 "$owner" 2>/dev/null && [ -f "$dir/nginx.pid" ]; do sleep 1; done
  cmd_stop "$dir"
}

# stop_pid FILE SIGNAL: signals the pid in FILE and waits up to 10 s for it
# to end, then kills it and its children (nginx's workers).
stop_pid() {
  local file=$1 sig=$2 pid children
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if kill -0 "$pid" 2>/dev/null; then
    kill "-$sig" "$pid" 2>/dev/null || true
    for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    if kill -0 "$pid" 2>/dev/null; then
      children=$(pgrep -P "$pid" || true)
      # shellcheck disable=SC2086 # one pid a word
      kill -KILL "$pid" $children 2>/dev/null || true
    fi
  fi
  rm -f "$file"
}

cmd_stop() {
  [ $# -ge 1 ] || die "usage: edge.sh stop DIR"
  local dir=$1
  [ -d "$dir" ] || return 0
  stop_pid "$dir/telemetry.pid" TERM
  stop_pid "$dir/nginx.pid" QUIT
}

cmd_traffic() {
  [ $# -ge 1 ] || die "usage: edge.sh traffic DIR"
  # shellcheck disable=SC1091
  . "$1/edge.env"
  req() {
    local path=$1
    shift
    curl -s -o /dev/null -w "%{http_code} $path\n" --resolve "$EDGE_HOST:$EDGE_PORT:127.0.0.1" \
      -A "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0" "$@" "http://$EDGE_HOST:$EDGE_PORT$path" || true
  }
  req /
  req /static/app.js
  req /static/app.js
  req "/api/items?page=2" -H "Referer: http://$EDGE_HOST/"
  req /missing/page
  req /broken/upstream
  req "/api/items?id=1%27%20OR%20%271%27%3D%271"
  req "/search?q=%3Cscript%3Ealert(document.cookie)%3C/script%3E"
  req "/files?name=../../../../etc/passwd"
  req /admin -A "sqlmap/1.7.2#stable (https://sqlmap.org)"
  req "/api/items?id=1%20AND%201%3D1" -H "X-Forwarded-For: 89.160.20.112, 10.0.0.7"
  req "/search?q=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E" -H "X-Forwarded-For: 216.160.83.56"
  req "/api/items?page=3" -H "X-Forwarded-For: 81.2.69.142"
}

cmd_isolate() {
  [ $# -ge 2 ] || die "usage: edge.sh isolate DIR CMD [ARGS...]"
  local dir
  dir=$(cd "$1" && pwd)
  shift
  [ -f "$dir/nginx.conf" ] || die "no edge in $dir"
  # /usr/sbin/nginx without options reads /etc/nginx/nginx.conf and may open
  # /var/log/nginx/error.log; the agent's overlay lives under /var/lib. In the
  # namespace all three are this edge's, so the host keeps its own.
  # shellcheck disable=SC2016 # expanded by the inner shell
  exec unshare --mount --propagation private /bin/sh -c '
    d=$1; shift
    mount --bind "$d/nginx.conf" /etc/nginx/nginx.conf &&
    mount --bind "$d/varlib" /var/lib &&
    mount --bind "$d/nginxlog" /var/log/nginx &&
    exec "$@"' sh "$dir" "$@"
}

case ${1-} in
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  traffic) shift; cmd_traffic "$@" ;;
  isolate) shift; cmd_isolate "$@" ;;
  watch) shift; cmd_watch "$@" ;;
  *) die "usage: edge.sh start|stop|traffic|isolate DIR ..." ;;
esac
