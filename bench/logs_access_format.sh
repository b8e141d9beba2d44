#!/usr/bin/env bash
# nginx's combined access lines through the log_format matcher on one core,
# lines per second and the ratio to the JSON reader on the same requests.
# Uses what bench/run.sh built into build/; builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GW_BUILD_DIR:-build}"
taskset -c 0 "$build/bench/logs_access_format_bench" "${GW_ACCESS_FORMAT_LINES:-200000}" "${GW_ACCESS_FORMAT_ROUNDS:-9}"
