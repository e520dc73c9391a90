#!/usr/bin/env bash
# Benchmark: the engine pool's ClamScanText against clamscan and clamdscan,
# same messages, same signatures, same run.
#
# Usage: bench/clamav/bench.sh [build-folder]            (default: build)
#        bench/clamav/bench.sh --no-build BENCH-PROGRAM
# Environment: MESSAGES (default 200), SIGNATURES (default 1000000),
# HASH_PERCENT (share of MD5 hash signatures, default 90 as in ClamAV's own
# database; the rest are body signatures, which cost scan time, while hash
# signatures mostly cost load time), CLAMSCAN_MESSAGES (default 10: clamscan
# loads the whole database for every message, so it runs on an evenly spread
# subset only). The run takes several minutes.
#
# Generates the messages (2 KB to 256 KB, every tenth with EICAR in an
# attachment, plain or zipped) and a synthetic database (MD5 hash and body
# signatures, plus EICAR). Then, on the same files:
#   (a) mailvane-bench-clamav scan: one pool, engine loaded once, ClamScanText
#       per message (the message written to a temporary file and scanned);
#   (b) clamscan started once per message (database loaded every time);
#   (c) clamdscan once per message against Debian's clamd, started here on a
#       private socket with the same database and the same limits.
# Scan options are matched: archives, mail, OLE2, HTML, PE; no heuristics.
# Prints messages per second (wall clock and CPU), the ratios, the load times
# and the resident memory of the pool's process and of clamd. The pool runs
# twice (before and after the others) so that a drift of the machine's load
# favours neither side. Every step has a time limit; clamd is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "${1:-}" = "--no-build" ]; then
  bench=$2
else
  build=${1:-build}
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j2 --target mailvane-bench-clamav >/dev/null
  bench=$build/bench/clamav/mailvane-bench-clamav
fi
messages=${MESSAGES:-200}
signatures=${SIGNATURES:-1000000}
subset=${CLAMSCAN_MESSAGES:-10}
hash_percent=${HASH_PERCENT:-90}

work=$(mktemp -d)
clamd_pid=
cleanup() {
  if [ -n "$clamd_pid" ]; then kill "$clamd_pid" 2>/dev/null || true; wait "$clamd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$bench" generate "$work/db" "$work/mail" "$messages" "$signatures" "$hash_percent"
ls "$work/mail" | sort >"$work/all"
step=$(( messages / subset )); [ "$step" -ge 1 ] || step=1
awk -v s="$step" -v n="$subset" 'NR % s == int(NR / s) % s && c < n { print; c++ }' "$work/all" >"$work/subset"
subset=$(wc -l <"$work/subset")

now() { date +%s.%N; }
# CPU seconds (user + system) of finished children of this shell.
child_cpu() { local ticks; ticks=$(awk '{print $16 + $17}' /proc/$$/stat); awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", t / hz }'; }
proc_cpu() { sed 's/^.*) //' "/proc/$1/stat" | awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($12 + $13) / hz }'; }

# (a) the pool, in its own process: wall and CPU of the scans alone.
run_pool() {
  timeout 600 "$bench" scan "$work/db" "$work/mail" >"$work/pool.out"
  cat "$work/pool.out" >>"$work/pool.all"
}
run_pool

# (b) clamscan per message on the subset.
clamscan_opts=(--no-summary --infected -d "$work/db" --max-filesize=10M --max-scansize=100M --max-recursion=16
  --max-files=10000 --scan-elf=no --scan-pdf=no --scan-swf=no --scan-xmldocs=no --scan-hwp3=no
  --scan-onenote=no --scan-image=no --heuristic-alerts=no --phishing-scan-urls=no --bytecode=no)
b_found=0
c0=$(child_cpu); t0=$(now)
while read -r f; do
  rc=0; timeout 120 clamscan "${clamscan_opts[@]}" "$work/mail/$f" >/dev/null 2>&1 || rc=$?
  [ "$rc" -eq 1 ] && b_found=$((b_found + 1))
  [ "$rc" -le 1 ] || { echo "bench: clamscan failed ($rc) on $f" >&2; exit 70; }
done <"$work/subset"
t1=$(now); c1=$(child_cpu)
b_wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'); b_cpu=$(awk -v a="$c0" -v b="$c1" 'BEGIN { print b - a }')

# (c) clamd on a private socket, clamdscan per message.
cat >"$work/clamd.conf" <<CONF
LocalSocket $work/clamd.sock
DatabaseDirectory $work/db
PidFile $work/clamd.pid
LogFile $work/clamd.log
Foreground yes
MaxFileSize 10M
MaxScanSize 100M
MaxRecursion 16
MaxFiles 10000
ScanELF no
ScanPDF no
ScanSWF no
ScanXMLDOCS no
ScanHWP3 no
ScanOneNote no
ScanImage no
HeuristicAlerts no
PhishingScanURLs no
Bytecode no
CONF
d0=$(now)
clamd --config-file="$work/clamd.conf" >/dev/null 2>&1 &
clamd_pid=$!
for _ in $(seq 1 600); do
  [ -S "$work/clamd.sock" ] && break
  kill -0 "$clamd_pid" 2>/dev/null || { cat "$work/clamd.log" >&2; echo "bench: clamd did not start" >&2; exit 69; }
  sleep 0.2
done
[ -S "$work/clamd.sock" ] || { echo "bench: clamd did not open its socket within 120 s" >&2; exit 69; }
d1=$(now)
clamd_load=$(awk -v a="$d0" -v b="$d1" 'BEGIN { print b - a }')
clamd_rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$clamd_pid/status")
timeout 120 clamdscan --config-file="$work/clamd.conf" --no-summary "$work/mail/$(head -1 "$work/all")" >/dev/null 2>&1 || true
c_found=0
k0=$(proc_cpu "$clamd_pid"); c0=$(child_cpu); t0=$(now)
while read -r f; do
  rc=0; timeout 120 clamdscan --config-file="$work/clamd.conf" --no-summary "$work/mail/$f" >/dev/null 2>&1 || rc=$?
  [ "$rc" -eq 1 ] && c_found=$((c_found + 1))
  [ "$rc" -le 1 ] || { echo "bench: clamdscan failed ($rc) on $f" >&2; exit 70; }
done <"$work/all"
t1=$(now); c1=$(child_cpu); k1=$(proc_cpu "$clamd_pid")
c_wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
c_cpu=$(awk -v a="$c0" -v b="$c1" -v k0="$k0" -v k1="$k1" 'BEGIN { print b - a + k1 - k0 }')
kill "$clamd_pid"; wait "$clamd_pid" 2>/dev/null || true; clamd_pid=

run_pool

# The pool's figures: mean of its two runs.
read -r a_load a_rss a_found a_wall a_cpu < <(awk '
  $1 == "load_s" { l += $2; n++ } $1 == "rss_kb" { r = $2 } $1 == "infected" { i = $2 } $1 == "scan_s" { s += $2 }
  $1 == "scan_cpu_s" { c += $2 } END { print l / n, r, i, s / n, c / n }' "$work/pool.all")

awk -v m="$messages" -v k="$subset" -v aw="$a_wall" -v ac="$a_cpu" -v bw="$b_wall" -v bc="$b_cpu" -v cw="$c_wall" -v cc="$c_cpu" \
    -v af="$a_found" -v bf="$b_found" -v cf="$c_found" -v al="$a_load" -v ar="$a_rss" -v dl="$clamd_load" \
    -v dr="$clamd_rss" -v sigs="$signatures" -v hp="$hash_percent" 'BEGIN {
  a = m / aw; b = k / bw; c = m / cw
  printf "\n%-34s %10s %10s %9s\n", "", "msg/s", "CPU ms/msg", "infected"
  printf "%-34s %10.2f %10.1f %9s\n", "(a) pool ClamScanText", a, 1000 * ac / m, af "/" m
  printf "%-34s %10.2f %10.1f %9s\n", "(b) clamscan per message (subset)", b, 1000 * bc / k, bf "/" k
  printf "%-34s %10.2f %10.1f %9s\n", "(c) clamdscan per message + clamd", c, 1000 * cc / m, cf "/" m
  printf "\nthroughput ratio (a)/(c) %.2f   (a)/(b) %.1f\n", a / c, a / b
  printf "CPU per message ratio (c)/(a) %.2f   (b)/(a) %.1f\n", (cc / m) / (ac / m), (bc / k) / (ac / m)
  printf "engine load: pool %.2f s, clamd %.2f s; resident memory: pool process %.1f MiB, clamd %.1f MiB\n", al, dl, ar / 1024, dr / 1024
  printf "(%d messages, 2 KB to 256 KB; %d generated signatures, %d%% hash, the rest body; clamscan on %d of the messages)\n", m, sigs, hp, k
}'
