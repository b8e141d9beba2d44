#!/usr/bin/env bash
# The agent beside a real edge, in one command: sets the machine up
# (scripts/setup.sh) and builds, starts a loopback-only edge (nginx +
# ModSecurity + OWASP CRS, scripts/edge.sh) and the agent configured for it in
# a scratch directory of their own, sends a little mixed traffic, prints the
# addresses and stays in the foreground. Ctrl-C (or SIGTERM) stops the agent,
# nginx and the telemetry service and removes the directory; no system
# service is started or changed.
#
# As root (with unshare) the agent runs in a private mount namespace where
# the engine switch's fixed paths are the demo edge's, so the UI can switch
# between On and DetectionOnly; otherwise the switch stays read-only.
#
# The edge is a stock Debian edge (edge.sh --stock: stub_status, nginx's
# combined access log, ModSecurity's native audit log), read by the agent
# with agent.debian.yaml as shipped plus the demo's paths.
#
# Options: --no-build uses the agent already built in build/ (or
# $GW_BUILD_DIR) without setting up or building; --telemetry starts the
# edge with the telemetry stand-in and JSON logs instead (the views of the
# GateWarden telemetry module).
# Environment: GW_DEMO_LISTEN (default 127.0.0.1:9443, or a free port when
# that one is taken), GW_DEMO_KEEP=1 keeps the directory at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GW_BUILD_DIR:-build}"

build_first=1
profile=--stock
for a in "$@"; do
  case $a in
    --no-build) build_first=0 ;;
    --telemetry) profile="" ;;
    *) echo "usage: scripts/demo.sh [--no-build] [--telemetry]" >&2; exit 2 ;;
  esac
done
[ "$build_first" = 0 ] || bash scripts/build.sh
[ -x "$build/gatewarden-agent" ] || { echo "demo: no agent in $build/ (run without --no-build)" >&2; exit 1; }

dir=$(mktemp -d /tmp/gatewarden-demo.XXXXXX)
agent_pid=""
stopping=0
cleanup() {
  [ "$stopping" = 1 ] && return
  stopping=1
  trap '' INT TERM
  echo
  echo "demo: stopping"
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  bash scripts/edge.sh stop "$dir/edge" || true
  if [ "${GW_DEMO_KEEP:-0}" = 1 ]; then
    echo "demo: files kept in $dir"
  else
    rm -rf "$dir"
  fi
  echo "demo: stopped, nothing left running"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port_free() {
  python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}
listen=${GW_DEMO_LISTEN:-127.0.0.1:9443}
if [ -z "${GW_DEMO_LISTEN:-}" ] && ! port_free 9443; then
  listen=127.0.0.1:$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
fi

EDGE_OWNER_PID=$$ EDGE_AGENT_LISTEN=$listen bash scripts/edge.sh start "$dir/edge" On ${profile:+"$profile"}
# shellcheck disable=SC1091 # written by edge.sh start
. "$dir/edge/edge.env"

# Without the namespace the switch would run the host's /usr/sbin/nginx
# against the host's configuration: it stays off, and the reason is shown.
isolate=()
why_not=""
if [ "$(id -u)" != 0 ]; then
  why_not="run as root for the switch"
elif [ ! -e /etc/nginx/nginx.conf ] || [ ! -d /var/log/nginx ]; then
  why_not="running as root, but /etc/nginx/nginx.conf or /var/log/nginx is missing, which the switch's private mount namespace binds over"
elif ! unshare_err=$(unshare --mount --propagation private /bin/true 2>&1 | tr '\n' ' ' | sed 's/ *$//'; exit "${PIPESTATUS[0]}"); then
  why_not="running as root, but unshare --mount failed (${unshare_err:-no message}): the switch needs a private mount namespace; a container needs CAP_SYS_ADMIN (e.g. --privileged) for one"
fi
if [ -z "$why_not" ]; then
  isolate=(bash scripts/edge.sh isolate "$dir/edge")
  switch="on (POST $listen/gatewarden/api/v1/waf/mode?mode=DetectionOnly, or the UI)"
else
  printf 'server:\n  readOnly: true\n' >>"$AGENT_YAML"
  switch="read-only ($why_not)"
fi

PATH="$dir/edge/bin:$PATH" "${isolate[@]}" "$build/gatewarden-agent" -config "$AGENT_YAML" -listen "$listen" \
  2>"$dir/agent.log" &
agent_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://$listen/gatewarden/agent/healthz" && break
  kill -0 "$agent_pid" 2>/dev/null || { cat "$dir/agent.log" >&2; exit 1; }
  sleep 0.1
done

echo "demo: a little mixed traffic (ordinary requests, attacks, proxied clients):"
bash scripts/edge.sh traffic "$dir/edge" | sed 's/^/  /'

cat <<TEXT

GateWarden demo is running (loopback only; files in $dir):
  UI       http://$listen/gatewarden/ui/
  API      http://$listen/gatewarden/api/v1/overview
  metrics  http://$listen/metrics
  edge     http://127.0.0.1:$EDGE_PORT/ (nginx + ModSecurity + CRS; send it more:
           bash scripts/edge.sh traffic $dir/edge)
  engine switch: $switch
Press Ctrl-C to stop.
TEXT

wait "$agent_pid" || true
agent_pid=""
echo "demo: the agent ended:" >&2
tail -5 "$dir/agent.log" >&2
