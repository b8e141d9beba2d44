#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-16, ASan + UBSan, build-fuzz/) and runs
# each one:
#
#   bash scripts/fuzz.sh [seconds-per-target] [target...]   # default 60 s, every fuzz/*_fuzz.cpp
#
# For a target NAME_fuzz it first replays every input in fuzz/regressions/NAME/
# (inputs that once failed), then fuzzes for the given time from the seed
# corpus fuzz/corpus/NAME/. New corpus entries go to build-fuzz/corpus/NAME/,
# reproducers to build-fuzz/artifacts/NAME/, the output to
# build-fuzz/logs/NAME.log: nothing is written into the tree. Fails when any
# target crashes, leaks, hangs or breaks a property, naming the target and the
# reproducer. Extra libFuzzer flags can be given in $FUZZ_FLAGS (e.g.
# FUZZ_FLAGS=-runs=10000000).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

secs="${1:-60}"
shift || true

bash scripts/setup.sh
nice -n 10 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-16 \
  -DGW_FUZZ=ON -DGW_BENCH=OFF >/dev/null
nice -n 10 cmake --build build-fuzz -j "$(nproc)" --target gw_fuzz

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}"
# Reports name functions and lines only with llvm-symbolizer, which the
# runtime finds by its real path (not through Debian's relative symlink).
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
    if [ -n "$s" ] && [ -x "$s" ]; then
      export ASAN_SYMBOLIZER_PATH="$(readlink -f "$s")"
      break
    fi
  done
fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

out="$root/build-fuzz"
mkdir -p "$out/logs"
failed=()
for t in "${targets[@]}"; do
  name="${t%_fuzz}"
  bin="$out/fuzz/$t"
  log="$out/logs/$name.log"
  if [ ! -x "$bin" ]; then
    echo "FAIL $t: no such fuzz target ($bin)"
    failed+=("$t")
    continue
  fi
  mkdir -p "$out/artifacts/$name" "$out/corpus/$name"

  # Inputs that failed once must keep passing; libFuzzer runs each file given
  # by name once, printing "Running: FILE" before it.
  mapfile -t regressions < <(find "fuzz/regressions/$name" -type f 2>/dev/null | sort)
  if [ "${#regressions[@]}" -gt 0 ]; then
    if ! nice -n 10 "$bin" "${regressions[@]}" >"$out/logs/$name.regressions.log" 2>&1; then
      bad="$(grep -o 'Running: .*' "$out/logs/$name.regressions.log" | tail -n 1 | cut -c10-)"
      echo "FAIL $t: regression input fails again: $bad"
      echo "     reproduce: $bin $bad"
      tail -n 40 "$out/logs/$name.regressions.log" | sed 's/^/     | /'
      failed+=("$t")
      continue
    fi
  fi

  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  start=$SECONDS
  # shellcheck disable=SC2086  # FUZZ_FLAGS is a list of flags
  if nice -n 10 "$bin" -max_total_time="$secs" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/artifacts/$name/" ${FUZZ_FLAGS:-} "$out/corpus/$name" "${seeds[@]}" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    cov="$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)"
    echo "ok   $t: ${runs:-?} runs in $((SECONDS - start)) s, ${cov:-cov ?}, ${#regressions[@]} regression inputs"
  else
    repro="$(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)"
    echo "FAIL $t: reproducer ${repro:-(none written)}"
    [ -n "$repro" ] && echo "     reproduce: $bin $repro"
    grep -m 1 -E 'ERROR: |runtime error|property broken|Sanitizer|timeout|out-of-memory' "$log" | sed 's/^/     | /' || true
    echo "     whole output: $log"
    failed+=("$t")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets passed"
