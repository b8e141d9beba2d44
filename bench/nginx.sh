#!/usr/bin/env bash
# NGINX telemetry: the live route on a ~5 MiB telemetry document against
# fetch + Boost.JSON parse of the same document, and the Prometheus text
# parser against a bare RE2 match loop; figures and ratios side by side.
# Uses what bench/run.sh built into build/; builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GW_BUILD_DIR:-build}"
"$build/bench/nginx_bench" "$build/gatewarden-agent" "${GW_NGINX_ROUNDS:-20}"
