#!/usr/bin/env bash
# Builds and runs tests under a sanitizer, each in a build directory of its own:
#
#   bash scripts/sanitize.sh asan [ctest args...]  # every test, ASan + UBSan (build-asan/)
#   bash scripts/sanitize.sh tsan [ctest args...]  # server and concurrency tests, TSan (build-tsan/)
#
# A finding stops the program and fails its test, also when it is in an agent
# a black-box test started (the agent is the sanitized build as well). Extra
# arguments go to ctest (e.g. -R Http to narrow the run). The compiler is
# $CXX (default g++); the runtime options are in CMakeLists.txt and yield to
# ASAN_OPTIONS / UBSAN_OPTIONS / TSAN_OPTIONS already set.
set -euo pipefail
cd "$(dirname "$0")/.."

kind="${1:-}"
shift || true
case "$kind" in
  asan)
    dir=build-asan
    sanitize=address,undefined
    filter=()
    ;;
  tsan)
    dir=build-tsan
    sanitize=thread
    # The black-box server suites (the agent's network and worker threads,
    # hostile requests and load, the whole picture collected side by side,
    # lifecycle, concurrent WAF switches) and the unit tests that use threads
    # (child processes and fetches cancelled from another thread).
    filter=(-R '^(Core[A-Za-z]*|Http|Hardening|Load|Lifecycle|Process|StaticUI[A-Za-z]*|WorkerPool|Run|Get|OverviewRoute|MetricsRoute|RealEdge)\.|Concurren|Cancel')
    ;;
  *)
    echo "usage: $0 asan|tsan [ctest args...]" >&2
    exit 2
    ;;
esac
[ "$#" -gt 0 ] && filter=()

bash scripts/setup.sh
nice -n 10 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_SANITIZE="$sanitize" -DGW_BENCH=OFF >/dev/null
nice -n 10 cmake --build "$dir" -j "$(nproc)"
cd "$dir"
# Instrumented tests are slower, and the machine is shared: one test at a time
# per core, generous time-outs.
nice -n 10 ctest --output-on-failure -j "$(nproc)" --timeout 900 "${filter[@]}" "$@"
