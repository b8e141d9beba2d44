#!/usr/bin/env bash
# GeoIP lookup over HTTP against ten bare mmdblookup runs, side by side, then
# the in-process engine against a bare libmaxminddb loop.
# Uses what bench/run.sh built into build/; builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GW_BUILD_DIR:-build}"
"$build/bench/geo_bench" "$build/gatewarden-agent" "$(cd tests/fixtures/geoip && pwd)" "${GW_GEO_ROUNDS:-40}"
# The in-process engine: 5,000 distinct addresses enriched, and one lookup
# against a bare libmaxminddb loop.
"$build/bench/geo_library_bench" "$(cd tests/fixtures/geoip && pwd)" "${GW_GEO_LIBRARY_ROUNDS:-15}"
