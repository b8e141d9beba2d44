#!/usr/bin/env bash
# Sets up, builds and runs every test, in four parts:
#   1. the unit and black-box suite through CTest (build/);
#   2. the Debian package built from build/ and checked
#      (tests/packaging/check-package.sh);
#   3. the same suite under AddressSanitizer + UndefinedBehaviorSanitizer
#      (scripts/sanitize.sh asan, build-asan/);
#   4. each fuzz target briefly, after replaying its regression inputs
#      (scripts/fuzz.sh, build-fuzz/; $GW_FUZZ_SECONDS per target, default 10).
# Prints how long each part took; stops at the first part that fails.
set -euo pipefail
cd "$(dirname "$0")/.."

timings=()
current=""
started=0
elapsed() { printf '%-36s %3dm%02ds' "$1" $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60)); }
report() {
  local status=$?
  [ -n "$current" ] && timings+=("$(elapsed "$current") FAILED")
  echo "== test.sh: time per part"
  printf '   %s\n' "${timings[@]}"
  return $status
}
trap report EXIT

part() {
  current="$1"
  started=$SECONDS
  shift
  echo "== $current"
  "$@"
  timings+=("$(elapsed "$current")")
  current=""
}

suite() {
  bash scripts/build.sh
  cd build
  ctest --output-on-failure -j "$(nproc)" --timeout 300
  cd ..
}

part "unit and black-box tests (build/)" suite
part "Debian package (build/)" bash tests/packaging/check-package.sh build
part "ASan + UBSan tests (build-asan/)" bash scripts/sanitize.sh asan
part "fuzz targets (build-fuzz/)" bash scripts/fuzz.sh "${GW_FUZZ_SECONDS:-10}"
