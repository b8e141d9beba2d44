#!/usr/bin/env bash
# WAF status over HTTP with the packaged OWASP CRS against its floor (the bare
# nginx -T run plus the file reads it cannot avoid), side by side.
# Uses what bench/run.sh built into build/; builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GW_BUILD_DIR:-build}"
"$build/bench/waf_bench" "$build/gatewarden-agent" /usr/share/modsecurity-crs/rules "${GW_WAF_ROUNDS:-60}"
