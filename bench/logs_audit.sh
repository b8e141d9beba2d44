#!/usr/bin/env bash
# The audit log routes on the default 8 MiB window of realistic ModSecurity
# events (the real fixture records as templates, 500 distinct clients):
# summary and timeline against reading the window and parsing every line
# with Boost.JSON (and simdjson, for the record), the agent's peak resident
# memory across one request, and with GeoIP on, the lookups against the
# mmdblookup runs they need. Figures and ratios side by side in one run.
# Rounds: GW_AUDIT_ROUNDS (default 15), GW_AUDIT_GEO_ROUNDS (default 1; 0 skips
# the GeoIP part, which runs thousands of mmdblookup processes).
# Uses what bench/run.sh built into build/; builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GW_BUILD_DIR:-build}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
events=$(python3 bench/gen_audit_log.py --bytes $((10 * 1048576)) --window $((8 * 1048576)) --clients 500 \
  --out "$tmp/audit.log")
"$build/bench/logs_audit_bench" "$build/gatewarden-agent" "$tmp/audit.log" "$events" \
  "$(cd tests/fixtures/geoip && pwd)" "${GW_AUDIT_ROUNDS:-15}" "${GW_AUDIT_GEO_ROUNDS:-1}"
