# Sourced by the benchmarks against a real edge (scripts/edge.sh): a scratch
# directory, the edge in it and the agent beside it, all gone on exit. Run
# from the repository's root.

# bench_edge_start NAME: makes $dir (/tmp/gw-bench-NAME.XXXXXX), picks the
# agent's $port, starts the edge (engine On) in $dir/edge and reads its
# edge.env (EDGE_PORT, AGENT_YAML, ...). On exit the agent ($agent_pid), any
# other process in $bench_pids and the edge are stopped and $dir removed.
bench_edge_start() {
  dir=$(mktemp -d "/tmp/gw-bench-$1.XXXXXX")
  agent_pid=""
  bench_pids=""
  trap bench_edge_cleanup EXIT
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  EDGE_OWNER_PID=$$ EDGE_AGENT_LISTEN=127.0.0.1:$port bash scripts/edge.sh start "$dir/edge" On >/dev/null
  # shellcheck disable=SC1091 # written by edge.sh start
  . "$dir/edge/edge.env"
}

bench_edge_cleanup() {
  for p in $agent_pid $bench_pids; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  bash scripts/edge.sh stop "$dir/edge" >/dev/null 2>&1 || true
  rm -rf "$dir"
}

# bench_edge_traffic N: edge.sh's mixed traffic, sent N times.
bench_edge_traffic() {
  for _ in $(seq "$1"); do bash scripts/edge.sh traffic "$dir/edge" >/dev/null; done
}

# bench_agent_start BIN: the agent binary BIN with $AGENT_YAML on $port, the
# edge's `nginx` on its PATH (log in $dir/agent.log); waits until it answers.
bench_agent_start() {
  PATH="$dir/edge/bin:$PATH" "$1" -config "$AGENT_YAML" -listen "127.0.0.1:$port" 2>"$dir/agent.log" &
  agent_pid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/gatewarden/agent/healthz" && break; sleep 0.1; done
}

# bench_read_only_edge NAME TRAFFIC BIN: the edge (bench_edge_start NAME)
# after edge.sh's mixed traffic sent TRAFFIC times, and the agent BIN beside
# it, read-only.
bench_read_only_edge() {
  bench_edge_start "$1"
  bench_edge_traffic "$2"
  printf 'server:\n  readOnly: true\n' >>"$AGENT_YAML"
  bench_agent_start "$3"
}
