# Sourced by the log benchmarks: the agent alone on a free loopback port,
# reading logs the benchmark wrote. Needs free_port (bench/lib/nginx.sh) and
# $build.

# bench_no_geoip_yaml DIR: the agent's geoip section on databases that do
# not exist (DIR/none), so no lookup runs.
bench_no_geoip_yaml() {
  cat <<CONF
geoip:
  countryDb: $1/none/GeoLite2-Country.mmdb
  cityDb: $1/none/GeoLite2-City.mmdb
  asnDb: $1/none/GeoLite2-ASN.mmdb
CONF
}

# bench_start_agent CONFIG LOG READY: $build/gatewarden-agent with CONFIG on
# a free port ($port), its log in LOG, its pid in $agent_pid; waits (5 s at
# most) until the URL path READY answers.
bench_start_agent() {
  port=$(free_port)
  "$build/gatewarden-agent" -config "$1" -listen "127.0.0.1:$port" 2>"$2" &
  agent_pid=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port$3" -o /dev/null && break; sleep 0.05; done
}
