#!/usr/bin/env bash
# The web UI: gzip size of everything in build/ui (goal: under 100 KiB) and,
# in headless Chromium, the time from navigation to the overview's first
# complete render (every panel drawn; goal 600 ms) beside the time the agent
# takes for the slowest JSON document the page loads, and which documents
# the overview asks for: once against the built agent fed by the test
# fixtures, once on the demo edge (scripts/edge.sh with its mixed traffic
# sent GW_UI_DEMO_TRAFFIC times, default 10; skipped without nginx,
# ModSecurity and the CRS).
# Uses what bench/run.sh built into build/; builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GW_BUILD_DIR:-build}"
if ! command -v node >/dev/null 2>&1 || [ ! -x /usr/bin/chromium ] || [ ! -f "$build/ui/index.html" ] || [ ! -d ui/node_modules/playwright-core ]; then
  echo "skipped: needs node, /usr/bin/chromium, a built $build/ui and ui/node_modules (npm ci in ui/)"
  exit 0
fi
node bench/ui_bench.mjs "$build/gatewarden-agent" "$build/ui" "${GW_UI_ROUNDS:-15}"
