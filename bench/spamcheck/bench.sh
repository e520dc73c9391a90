#!/usr/bin/env bash
# Benchmark: mailvane-check against spamc, same messages, same spamd, same run.
#
# Usage: bench/spamcheck/bench.sh [build-folder]          (default: build)
#        bench/spamcheck/bench.sh --no-build CHECK SPAMD GENERATOR
# Environment: MESSAGES (default 200), CHILDREN (spamd children, default the
# number of processors, at least 2).
#
# Generates the messages (1 KB to 256 KB, half ham-like, half spam-like),
# starts a throw-away spamd on a free loopback port, warms it up, and then for
# N = 1 and N = CHILDREN parallel clients checks every message once with
# `mailvane-check -j N` and once with `spamc` run N-parallel by xargs (PROCESS
# in both, output discarded). Prints the throughput of each and their ratio
# (above 1.0: mailvane-check is faster), the checker's own CPU time per
# message, and that CPU time as a share of the daemon's. A full unmeasured
# pass warms the daemon up first (its children get faster over their first
# messages); then each client runs twice per N in the order
# checker, spamc, spamc, checker, so that a drift of the machine's load
# favours neither. On a busy machine repeat the run.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "${1:-}" = "--no-build" ]; then
  check=$2 spamd_helper=$3 generator=$4
else
  build=${1:-build}
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)" --target mailvane-check mailvane-test-spamd mailvane-bench-messages >/dev/null
  check=$build/tools/spamcheck/mailvane-check
  spamd_helper=$build/spamassassin/testsupport/mailvane-test-spamd
  generator=$build/bench/spamcheck/mailvane-bench-messages
fi
messages=${MESSAGES:-200}
children=${CHILDREN:-$(nproc)}
[ "$children" -ge 2 ] || children=2

work=$(mktemp -d)
helper=
cleanup() {
  [ -n "$helper" ] && kill "$helper" 2>/dev/null && wait "$helper" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$generator" "$work/mail" "$messages"
"$spamd_helper" --children "$children" >"$work/spamd" &
helper=$!
while [ ! -s "$work/spamd" ]; do
  kill -0 "$helper" 2>/dev/null || { echo "bench: spamd did not start" >&2; exit 69; }
  sleep 0.2
done
read -r port spamd_pid <"$work/spamd"
ticks=$(getconf CLK_TCK)

# CPU seconds of the daemon: its own, its reaped children's, its live children's.
daemon_cpu() {
  local total=0 p
  for p in "$spamd_pid" $(pgrep -P "$spamd_pid" || true); do
    # Fields after the command name: utime stime cutime cstime are 12-15.
    local t
    t=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13 + $14 + $15}') || t=0
    total=$((total + ${t:-0}))
  done
  awk -v t="$total" -v hz="$ticks" 'BEGIN { printf "%.3f", t / hz }'
}

now() { date +%s.%N; }

ls "$work/mail" >"$work/list"
# Warm-up: one full pass, not measured.
"$check" -d 127.0.0.1 -p "$port" -u bench -j "$children" "$work/mail" >/dev/null || true

# One pass of the checker: adds its wall time, its CPU and the daemon's CPU.
run_check() {
  local d0 d1 t0 t1 rc=0 ms
  d0=$(daemon_cpu)
  t0=$(now)
  "$check" -d 127.0.0.1 -p "$port" -u bench -j "$n" --stats "$work/mail" >/dev/null 2>"$work/stats" || rc=$?
  t1=$(now)
  d1=$(daemon_cpu)
  if [ "$rc" -gt 1 ]; then cat "$work/stats" >&2; echo "bench: mailvane-check failed ($rc)" >&2; exit "$rc"; fi
  ms=$(sed -n 's/.* \([0-9.]*\) ms per message.*/\1/p' "$work/stats")
  read -r check_s check_ms daemon_s < <(awk -v a="$check_s" -v b="$check_ms" -v c="$daemon_s" -v t0="$t0" \
    -v t1="$t1" -v ms="$ms" -v d0="$d0" -v d1="$d1" 'BEGIN { print a + t1 - t0, b + ms, c + d1 - d0 }')
}
# One pass of spamc, N in parallel: adds its wall time.
run_spamc() {
  local t0 t1
  t0=$(now)
  (cd "$work/mail" && xargs -P "$n" -I{} sh -c 'spamc -x -d 127.0.0.1 -p "$1" -u bench <"$2" >/dev/null' _ "$port" {} <"$work/list")
  t1=$(now)
  spamc_s=$(awk -v a="$spamc_s" -v t0="$t0" -v t1="$t1" 'BEGIN { print a + t1 - t0 }')
}

printf '\n%-3s %14s %14s %7s %16s %16s\n' N "check msg/s" "spamc msg/s" ratio "check CPU ms/msg" "share of daemon"
for n in 1 "$children"; do
  check_s=0 check_ms=0 daemon_s=0 spamc_s=0
  run_check
  run_spamc
  run_spamc
  run_check
  awk -v n="$n" -v m="$messages" -v cs="$check_s" -v ss="$spamc_s" -v cms="$check_ms" -v ds="$daemon_s" 'BEGIN {
    check = 2 * m / cs; spamc = 2 * m / ss; client = cms / 2; daemon = 1000 * ds / (2 * m);
    printf "%-3s %14.2f %14.2f %7.3f %16.3f %15.2f%%\n", n, check, spamc, check / spamc, client, 100 * client / daemon
  }'
done
echo
echo "($messages messages, 1 KB to 256 KB, each client twice per N; spamd with $children children on 127.0.0.1:$port)"
