#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz with clang and runs each one for a
# fixed time on a copy of its seed corpus (fuzz/<name>/corpus is never
# changed). Fails when any target reports a finding: a crash, a failed check,
# a leak, a time-out, an out-of-memory or an UndefinedBehaviorSanitizer
# report. Findings are kept in build-fuzz/fuzz/findings/<name>/, the logs in
# build-fuzz/fuzz/logs/<name>.log.
#
# Usage: scripts/fuzz.sh [seconds] [-libfuzzer_option=value...] [target...]
#   seconds   time per target, default 60
#   -opt=...  passed on to every target, e.g. -runs=10000000 (a run stops at
#             the time or the run count, whichever comes first)
#   target    folder names under fuzz/ (default: all)
# Examples: scripts/fuzz.sh                       (CI: 60 s each)
#           scripts/fuzz.sh 1200                  (a long run by hand)
#           scripts/fuzz.sh 900 -runs=10000000 userprefs
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=60
options=()
targets=()
for arg in "$@"; do
  case "$arg" in
    -*) options+=("$arg") ;;
    *[!0-9]*) targets+=("$arg") ;;
    *) seconds=$arg ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  for list in fuzz/*/CMakeLists.txt; do
    targets+=("$(basename "$(dirname "$list")")")
  done
fi
for t in "${targets[@]}"; do
  if [ ! -f "fuzz/$t/CMakeLists.txt" ] || [ ! -d "fuzz/$t/corpus" ]; then
    echo "fuzz.sh: no fuzz target '$t' (fuzz/$t/CMakeLists.txt and fuzz/$t/corpus/)" >&2
    exit 2
  fi
done

bash scripts/install-deps.sh
build=build-fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DMAILVANE_FUZZ=ON -DMAILVANE_BUILD_QT=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d "${TMPDIR:-/tmp}/mailvane-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/fuzz/logs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
summary=()
for t in "${targets[@]}"; do
  corpus="$work/$t"
  findings="$root/$build/fuzz/findings/$t"
  log="$build/fuzz/logs/$t.log"
  mkdir -p "$corpus" "$findings"
  cp -R "fuzz/$t/corpus/." "$corpus/"
  dict=()
  [ -f "fuzz/$t/dict" ] && dict=(-dict="fuzz/$t/dict")
  echo "== fuzz $t: ${seconds} s ${options[*]}"
  set +e
  # -timeout: one input taking 10 s is a finding; -jobs stays 1 (the default).
  "$build/fuzz/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" "${options[@]}" "$corpus" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$runs" ] || runs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  if [ $rc -eq 0 ] && ! grep -q "runtime error:" "$log"; then
    summary+=("$t: ${runs:-?} runs, no finding")
  else
    failed+=("$t")
    summary+=("$t: ${runs:-?} runs, FINDING (exit $rc), see $log and $findings/")
    tail -n 60 "$log" >&2
  fi
done

echo "== fuzz summary"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz.sh: findings in: ${failed[*]}" >&2
  exit 1
fi
