# Sourced by scripts/edge.sh: the configuration files of one edge in its
# directory (ModSecurity's main file and rules includes, nginx.conf,
# agent.yaml) for the default and the stock profile. Uses edge.sh's repo,
# modules, crs_rules, crs_setup, die and the ports and host it chose.

# shellcheck source=scripts/lib/nginx-json-log.sh
. "$repo/scripts/lib/nginx-json-log.sh"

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

# print_stock_changes DIR: what the stock profile changed against Debian's
# packaged files, the same steps a stock host needs before it blocks.
print_stock_changes() {
  local dir=$1
  echo "edge: changes to Debian's stock files in this edge:"
  echo "  $stock_modsec -> $dir/modsecurity.conf:"
  diff "$stock_modsec" "$dir/modsecurity.conf" | sed -n 's/^< /    - /p; s/^> /    + /p' || true
  echo "  /etc/nginx/modsecurity_includes.conf -> $dir/modsecurity_includes.conf (the CRS included, and the"
  echo "  agent's engine-mode overlays before it):"
  grep -v '^#' "$dir/modsecurity_includes.conf" | sed 's/^/    + /'
  echo "  the site's server (Debian ships these two lines commented out):"
  grep -E '^ *modsecurity(_rules_file)? ' "$dir/nginx.conf" | sed 's/^ */    + /'
  echo "  a loopback server with stub_status on 127.0.0.1:$STUB_PORT"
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
  # The engine mode's journal (waf/mode/history) in the edge's directory.
  stateDir: $dir/state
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
  # nginx -T loads the whole CRS: reuse its dump while the files are unchanged.
  configDumpMaxAge: 60s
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
