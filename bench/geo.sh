#!/usr/bin/env bash
# GeoIP lookup over HTTP against ten bare mmdblookup runs, side by side.
# Uses what bench/run.sh built into build/; builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GW_BUILD_DIR:-build}"
"$build/bench/geo_bench" "$build/gatewarden-agent" "$(cd ../shared/testdata/geoip && pwd)" "${GW_GEO_ROUNDS:-40}"
