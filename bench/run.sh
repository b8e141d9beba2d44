#!/usr/bin/env bash
# Builds the agent and runs every benchmark script under bench/ (*.sh but this
# one), each printing its figures and ratios measured side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
for s in bench/*.sh; do
  [ "$(basename "$s")" = run.sh ] && continue
  echo "== $s"
  bash "$s"
done
