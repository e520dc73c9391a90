#!/usr/bin/env bash
# Builds and runs the tests under ThreadSanitizer and under
# AddressSanitizer/UndefinedBehaviorSanitizer, each in its own build folder.
# Usage: scripts/test-sanitizers.sh [tsan|asan]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(tsan asan)
for kind in "${kinds[@]}"; do
  case "$kind" in
    tsan) flag=-DMAILVANE_TSAN=ON ;;
    asan) flag=-DMAILVANE_ASAN=ON ;;
    *) echo "unknown sanitizer: $kind" >&2; exit 2 ;;
  esac
  build=build-$kind
  # Windowed programs are left out of sanitizer builds: Qt's own code is not
  # instrumented and only adds noise.
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DMAILVANE_BUILD_QT=OFF $flag >/dev/null
  cmake --build "$build" -j"$(nproc)"
  (cd "$build" &&
   TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ASAN_OPTIONS="detect_leaks=1 abort_on_error=1" \
   LSAN_OPTIONS="suppressions=$PWD/../scripts/lsan-suppressions.txt" \
   UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
   ctest --output-on-failure -j"$(nproc)" --timeout 900 -LE no-sanitizer)
done
