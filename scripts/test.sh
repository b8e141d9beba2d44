#!/usr/bin/env bash
# Sets up, builds and runs every test (unit and black-box) through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 300
