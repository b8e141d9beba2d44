#!/usr/bin/env bash
# Sets up, builds and runs every test, in five parts:
#   1. the unit and black-box suite through CTest (build/);
#   2. the Debian package built from build/ and checked
#      (tests/packaging/check-package.sh);
#   3. the web UI in headless Chromium against the built agent (tests/ui/,
#      screenshots in build/ui-screenshots/; skipped when npm or chromium is
#      missing);
#   4. the CTest suite under AddressSanitizer + UndefinedBehaviorSanitizer
#      (scripts/sanitize.sh asan, build-asan/);
#   5. each fuzz target briefly, after replaying its regression inputs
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
ui_e2e() {
  if ! command -v npm >/dev/null 2>&1 || [ ! -x /usr/bin/chromium ]; then
    echo "skipped: the web UI tests need npm and /usr/bin/chromium (scripts/setup.sh installs both)"
    return 0
  fi
  if [ ! -f build/ui/index.html ]; then
    echo "build/ui/index.html is missing although npm is installed: the UI build failed" >&2
    return 1
  fi
  node tests/ui/e2e.mjs build/gatewarden-agent build/ui build
}

part "web UI in headless Chromium (build/ui)" ui_e2e
part "ASan + UBSan tests (build-asan/)" bash scripts/sanitize.sh asan
part "fuzz targets (build-fuzz/)" bash scripts/fuzz.sh "${GW_FUZZ_SECONDS:-10}"
