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

# shellcheck source=scripts/lib/nginx-json-log.sh
. "$repo/scripts/lib/nginx-json-log.sh"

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

# The overlay directory, as seen by the agent at its fixed path inside the
# private namespace of `isolate` (DIR/varlib is bound over /var/lib there).
overlay_rel=varlib/gatewarden/generated/waf

# write_overlay_includes DIR: the rules file the edge server names: the
# main ModSecurity configuration, the generated overlays, then the CRS.
write_overlay_includes() {
  local dir=$1
  # ModSecurity's Include fails on a pattern that matches nothing, so the
  # overlay directory always holds a placeholder that sets nothing.
  mkdir -p "$dir/$overlay_rel"
  [ -e "$dir/$overlay_rel/00-edge-placeholder.before.conf" ] ||
    printf '# Keeps the overlay include valid while no overlay is written.\n' \
      >"$dir/$overlay_rel/00-edge-placeholder.before.conf"

  cat >"$dir/modsecurity_includes.conf" <<CONF
Include $dir/modsecurity.conf
# Engine-mode overlays written by the GateWarden agent (later lines win).
Include $dir/$overlay_rel/*.before.conf
Include $crs_setup
Include $crs_rules/*.conf
CONF
}

# write_nginx_conf DIR HTTP_DEFS EDGE_ABOUT EDGE_LOG: the edge's nginx.conf:
# an application, an upstream where nothing listens and nginx's stub_status
# on a loopback status port, behind an edge server with ModSecurity. The
# http block holds HTTP_DEFS (maps, log formats); EDGE_ABOUT (comment lines)
# describes the edge server and EDGE_LOG is its access-log setting.
write_nginx_conf() {
  local dir=$1 http_defs=$2 edge_about=$3 edge_log=$4
  local user_line=""
  # Worker processes started by root run as root so that they can write the
  # scratch directory (the same as the log fixtures script).
  [ "$(id -u)" = 0 ] && user_line="user root;"
  cat >"$dir/nginx.conf" <<CONF
$user_line
load_module $modules/ngx_http_modsecurity_module.so;
worker_processes 1;
daemon on;
pid $dir/nginx.pid;
# notice: the telemetry service counts reloads ("reconfiguring") for the
# status tree.
error_log $dir/logs/error.log notice;
events { worker_connections 256; }
http {
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  proxy_cache_path $dir/cache keys_zone=static:1m;
  access_log off;
$http_defs

  upstream app { server 127.0.0.1:$APP_PORT; }
  # Nothing listens here: the route behind it answers 502.
  upstream broken { server 127.0.0.1:$DEAD_PORT max_fails=0; }

  # The application behind the edge.
  server {
    listen 127.0.0.1:$APP_PORT;
    location / { return 200 "app: \$request_uri\n"; }
    location /static/ { add_header Cache-Control "max-age=60"; return 200 "console.log(1);\n"; }
  }

  # nginx's own counters, on a loopback status port.
  server {
    listen 127.0.0.1:$STUB_PORT;
    location = /stub_status { stub_status; }
  }

$edge_about
  server {
    listen 127.0.0.1:$EDGE_PORT;
    server_name $EDGE_HOST;
    modsecurity on;
    modsecurity_rules_file $dir/modsecurity_includes.conf;
$edge_log
    set_real_ip_from 127.0.0.1;
    real_ip_header X-Forwarded-For;
    real_ip_recursive on;

    location / { proxy_pass http://app; }
    location /api/ { proxy_pass http://app; }
    location /static/ {
      proxy_cache static;
      proxy_cache_valid 200 1m;
      proxy_pass http://app;
    }
    location /missing/ { return 404; }
    location /broken/ { proxy_pass http://broken; }
  }
}
CONF
}

write_configs() {
  local dir=$1 engine=$2

  # Debian's layout: the site names one rules file that includes the main
  # ModSecurity configuration, the generated overlays and the CRS.
  cat >"$dir/modsecurity.conf" <<CONF
# Main ModSecurity configuration of this edge.
SecRuleEngine $engine
SecRequestBodyAccess On
SecRequestBodyLimit 1048576
SecRequestBodyNoFilesLimit 131072
SecResponseBodyAccess Off
SecTmpDir $dir/tmp
SecDataDir $dir/tmp
SecAuditEngine RelevantOnly
SecAuditLogRelevantStatus "^(?:5|4(?!04))"
SecAuditLogParts ABIJDEFHZ
SecAuditLogType Serial
SecAuditLogFormat JSON
SecAuditLog $dir/logs/modsec_audit.log
SecArgumentSeparator &
SecCookieFormat 0
SecStatusEngine Off
CONF
  write_overlay_includes "$dir"

  local http_defs
  http_defs="
  # The location's label in the access log (a map is defined for every
  # request, also one that ModSecurity ends before its location runs).
  map \$uri \$gw_location {
    default root;
    ~^/api/ api;
    ~^/static/ static;
    ~^/missing/ missing;
    ~^/broken/ broken;
  }

$(json_log_format gatewarden_json \
    '"upstream_name":"$proxy_host","user_agent":"$http_user_agent","referer":"$http_referer",' \
    '"x_forwarded_for":"$http_x_forwarded_for","location_name":"$gw_location","site_name":"edge"}')"
  write_nginx_conf "$dir" "$http_defs" \
    "  # The edge: ModSecurity in front of everything, the JSON access log, the
  # client address taken from X-Forwarded-For when a local proxy sent it." \
    "    access_log $dir/logs/access.jsonl gatewarden_json;"
}

# The built console: the build directory's ui/.
ui_dir() {
  local build=${GW_BUILD_DIR:-build}
  case $build in /*) ;; *) build=$repo/$build ;; esac
  echo "$build/ui"
}

# The stock profile's configuration: Debian's packaged ModSecurity
# configuration with only its paths and engine mode changed.
stock_modsec=/etc/nginx/modsecurity.conf

write_stock_configs() {
  local dir=$1 engine=$2
  [ -r "$stock_modsec" ] || die "missing $stock_modsec (install libnginx-mod-http-modsecurity)"

  # Paths in DIR instead of /tmp and /var/log/nginx; the unicode map by its
  # full name (the copy no longer sits beside it); the engine mode asked for.
  sed -e "s|^SecRuleEngine .*|SecRuleEngine $engine|" \
      -e "s|^SecTmpDir .*|SecTmpDir $dir/tmp/|" \
      -e "s|^SecDataDir .*|SecDataDir $dir/tmp/|" \
      -e "s|^SecAuditLog .*|SecAuditLog $dir/logs/modsec_audit.log|" \
      -e "s|^SecUnicodeMapFile unicode.mapping|SecUnicodeMapFile /etc/nginx/unicode.mapping|" \
      "$stock_modsec" >"$dir/modsecurity.conf"
  grep -q "^SecRuleEngine $engine\$" "$dir/modsecurity.conf" || die "no SecRuleEngine line in $stock_modsec"
  case ${EDGE_AUDIT_FORMAT:-native} in
    native) ;;
    JSON | json) printf '\n# Recording the JSON form of the same audit log.\nSecAuditLogFormat JSON\n' >>"$dir/modsecurity.conf" ;;
    *) die "EDGE_AUDIT_FORMAT must be native or JSON" ;;
  esac

  write_overlay_includes "$dir"

  local record_http="" record_log=""
  if [ "${EDGE_RECORD:-}" = 1 ]; then
    record_http="
  map \$http_x_fixture_id \$gw_txid { \"\" \$request_id; default \$http_x_fixture_id; }
$(json_log_format gatewarden_json \
    '"user_agent":"$http_user_agent","referer":"$http_referer",' \
    '"x_forwarded_for":"$http_x_forwarded_for","site_name":"edge"}')"
    record_log="
    access_log $dir/logs/access.jsonl gatewarden_json;
    modsecurity_transaction_id \$gw_txid;"
  fi
  write_nginx_conf "$dir" "$record_http" \
    "  # The edge: ModSecurity with Debian's configuration and the CRS, nginx's
  # combined access log." \
    "    access_log $dir/logs/access.log combined;$record_log"
}

# The agent's configuration for the stock profile: stub_status instead of
# the telemetry endpoints, both logs in the formats the edge writes.
write_stock_agent_yaml() {
  local dir=$1 geoip=$2
  write_agent_yaml "$dir" "$geoip"
  cat >>"$dir/agent.yaml" <<YAML
# ---- The stock profile: no telemetry module, nginx's and ModSecurity's own log formats ----
nginx:
  statusUrl: "off"
  statusTreeUrl: "off"
  metricsUrl: "off"
  stubStatusUrl: http://127.0.0.1:$STUB_PORT/stub_status
logs:
  accessLogAnalytics:
    path: $dir/logs/access.log
    format: combined
  wafAuditLogAnalytics:
    path: $dir/logs/modsec_audit.log
    format: native
YAML
}

write_agent_yaml() {
  local dir=$1 geoip=$2 ui
  ui=$(ui_dir)
  [ -f "$ui/index.html" ] ||
    echo "edge: no built console in $ui (npm builds it with the agent); the agent's UI address will say \"UI files are not installed\"" >&2
  {
    cat "$repo/agent.debian.yaml"
    cat <<YAML

# ---- This edge instance (written by scripts/edge.sh; later lines win) ----
server:
  listen: ${EDGE_AGENT_LISTEN:-127.0.0.1:9443}
  readOnly: false
ui:
  staticDir: $ui
nginx:
  statusUrl: http://127.0.0.1:$TELEMETRY_PORT/gatewarden/nginx/api/v1/status
  statusTreeUrl: http://127.0.0.1:$TELEMETRY_PORT/status/
  metricsUrl: http://127.0.0.1:$TELEMETRY_PORT/gatewarden/nginx/metrics
  stubStatusUrl: ""
waf:
  configPath: $dir/modsecurity.conf
  crsRulesInclude: $dir/modsecurity_includes.conf
  auditLogPath: $dir/logs/modsec_audit.log
logs:
  accessLogAnalytics:
    path: $dir/logs/access.jsonl
    format: json
  wafAuditLogAnalytics:
    path: $dir/logs/modsec_audit.log
    format: json
YAML
    if [ -n "$geoip" ]; then
      # The real databases' names, else those of MaxMind's test databases.
      db() { if [ -e "$geoip/GeoLite2-$1.mmdb" ]; then echo "$geoip/GeoLite2-$1.mmdb"; else echo "$geoip/GeoLite2-$1-Test.mmdb"; fi; }
      cat <<YAML
geoip:
  dbDir: $geoip
  countryDb: $(db Country)
  cityDb: $(db City)
  asnDb: $(db ASN)
YAML
    fi
  } >"$dir/agent.yaml"
}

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
