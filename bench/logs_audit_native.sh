#!/usr/bin/env bash
# The native audit log reader against the JSON reader on the same traffic
# (the stock edge's recording, tests/fixtures/stock/, repeated to fill the
# default 8 MiB audit window): every event of the window and the newest page,
# medians and the throughput ratio (goal: native >= 0.8x JSON).
# Rounds: GW_AUDIT_NATIVE_ROUNDS (default 15). Uses what bench/run.sh built
# into build/; builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${GW_BUILD_DIR:-build}"
"$build/bench/logs_audit_native_bench" tests/fixtures/stock "${GW_AUDIT_NATIVE_ROUNDS:-15}"
