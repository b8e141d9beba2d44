#!/usr/bin/env bash
# JSON read + write back of a ~4 MiB telemetry-like document, both number
# modes, side by side with Boost.JSON's parse + serialize of the same bytes.
# Uses what bench/run.sh built into build/; builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GW_BUILD_DIR:-build}"
"$build/bench/json_bench" --benchmark_repetitions="${GW_JSON_REPS:-3}" --benchmark_min_time=0.3
