#!/usr/bin/env bash
# Benchmark: mailvane-scan checking new mail as it arrives, against spamc run
# N-parallel by xargs plus the same change to each spam; same messages, same
# spamd (started by the supervisor service), same run.
#
# Usage: bench/scan/bench.sh [build-folder]   (default: build; run as root like scripts/run.sh)
# Environment: MESSAGES (default 200), FOLDER_MESSAGES (the folder-scan pass,
# default 20: that path paces itself at one message per 500 ms), WORKERS (N;
# default the scan's worker limit, MAXRUNNINGTHREADS = 2 x processors).
#
# (a) mailvane-scan --watch on a fresh Maildir; the messages are delivered
#     into the Inbox (tmp/, then new/) one after the other, and the time runs
#     from the first delivery until the program has checked them all
#     (--stop-after). Its own CPU time per message comes from getrusage.
# (b) spamc -d ... over each file through xargs -P N; when the daemon says
#     spam, the subject gets the tag and the file moves to cur/ with the read
#     flag, as the add-in does by default.
# Both run twice in the order a b b a. Then the folder-scan path (--folder
# INBOX over FOLDER_MESSAGES new mails) is timed on its own. While (a) and
# (b) run, the machine's processor use and the scan's thread count are
# sampled every 100 ms: the pool starts no new worker while the processors
# are above 80 % busy, and a local spamd's own work counts towards that.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
bash scripts/install-deps.sh >/dev/null
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" \
  --target mailvane-scan daemonward mailvane-servicehost tools_sc mailvane-reg mailvane-bench-messages >/dev/null
messages=${MESSAGES:-200}
folder_messages=${FOLDER_MESSAGES:-20}
workers=${WORKERS:-$((2 * $(nproc)))}
scan="$(pwd)/$build/hosts/scan/mailvane-scan"
generator="$build/bench/spamcheck/mailvane-bench-messages"
sc="$build/tools/sc/mailvane-sc"
reg="$build/tools/reg/mailvane-reg"

work=$(mktemp -d)
chmod 755 "$work"
mkdir -p "$work/registry" "$work/machine" "$work/home" "$work/program"
export MAILVANE_REGISTRY_DIR="$work/registry" MAILVANE_MACHINE_ROOT="$work/machine" \
  MAILVANE_EVENTLOG_FILE="$work/events.txt" HOME="$work/home"
installed=
sampler=
cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null && wait "$sampler" 2>/dev/null
  if [ -n "$installed" ]; then
    "$sc" stop DaemonwardControl >/dev/null 2>&1 || true
    for _ in $(seq 1 100); do "$sc" query DaemonwardControl 2>/dev/null | grep -q STOPPED && break; sleep 0.2; done
    "$work/program/daemonward" /uninstall /silent >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 1)->sockport')
"$reg" add 'HKLM\Software\ZEM Software\daemonward' /v spamdParameters \
  /d "--local -i 127.0.0.1 -A 127.0.0.1 -p $port --min-children=$workers --max-children=$workers --min-spare=$workers --max-spare=$workers" /f >/dev/null
"$reg" add 'HKCU\Software\ZEM Software\Outlook' /v SpamdPort /d "$port" /f >/dev/null
"$reg" add 'HKCU\Software\ZEM Software\Outlook' /v UseVirustest /d 0 /f >/dev/null
cp "$build/service/daemonward/daemonward" "$work/program/daemonward"
"$work/program/daemonward" /install /silent
installed=1
"$sc" start DaemonwardControl >/dev/null
for i in $(seq 1 300); do
  perl -MIO::Socket::INET -e '$s = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $ARGV[0], Timeout => 2) or exit 1;
    print $s "PING SPAMC/1.5\r\n\r\n"; $l = <$s>; exit($l =~ /PONG/ ? 0 : 1)' "$port" && break
  [ "$i" -lt 300 ] || { echo "bench: spamd did not answer" >&2; exit 69; }
  sleep 0.2
done

"$generator" "$work/mail" "$messages" >/dev/null
"$generator" "$work/foldermail" "$folder_messages" 7 >/dev/null
ls "$work/mail" >"$work/list"
now() { date +%s.%N; }
fresh_maildir() {  # fresh_maildir DIR
  rm -rf "$1"
  for f in "" .Junk .Trash; do mkdir -p "$1/$f/cur" "$1/$f/new" "$1/$f/tmp"; done
}
# Warm-up: one unmeasured spamc pass (the daemon's children get faster over their first messages).
(cd "$work/mail" && xargs -P "$workers" -I{} sh -c 'spamc -d 127.0.0.1 -p "$1" <"$2" >/dev/null' _ "$port" {} <"$work/list")

scan_s=0 scan_cpu=0 spamc_s=0
run_scan() {
  local box="$work/scanbox" t0 t1
  fresh_maildir "$box"
  rm -f "$work/scan.err"
  "$scan" --maildir "$box" --watch --quiet --stats --stop-after "$messages" 2>"$work/scan.err" &
  local pid=$!
  echo "$pid" >"$work/scan.pid"
  for _ in $(seq 1 300); do grep -q watching "$work/scan.err" && break; sleep 0.1; done
  grep -q watching "$work/scan.err" || { cat "$work/scan.err" >&2; exit 70; }
  # Threads of the idle program (host, new-mail watch, ...): the workers come on top.
  awk '/^Threads:/ {print $2}' "/proc/$pid/status" >"$work/idle.threads"
  echo "scan" >"$work/phase"
  t0=$(now)
  local n=0 f
  while read -r f; do
    n=$((n + 1))
    cp "$work/mail/$f" "$box/tmp/bench.$n" && mv "$box/tmp/bench.$n" "$box/new/$(date +%s).B$n.bench"
  done <"$work/list"
  wait "$pid" || { cat "$work/scan.err" >&2; echo "bench: mailvane-scan failed" >&2; exit 70; }
  t1=$(now)
  rm -f "$work/scan.pid"
  echo "idle" >"$work/phase"
  local cpu
  cpu=$(sed -n 's/.*CPU \([0-9.]*\) s.*/\1/p' "$work/scan.err" | tail -1)
  read -r scan_s scan_cpu < <(awk -v a="$scan_s" -v b="$scan_cpu" -v t0="$t0" -v t1="$t1" -v c="${cpu:-0}" \
    'BEGIN { print a + t1 - t0, b + c }')
  grep -E "done|spam" "$work/scan.err" | tail -1 >"$work/scan.summary"
}
run_spamc() {
  local box="$work/spamcbox" t0 t1
  fresh_maildir "$box"
  local n=0 f
  while read -r f; do n=$((n + 1)); cp "$work/mail/$f" "$box/new/$(date +%s).B$n.bench"; done <"$work/list"
  echo "spamc" >"$work/phase"
  t0=$(now)
  (cd "$box/new" && ls | xargs -P "$workers" -I{} sh -c '
    f=$1; out=$(mktemp -p ../tmp)
    spamc -d 127.0.0.1 -p "$2" <"$f" >"$out"
    if grep -q "^X-Spam-Flag: YES" "$out"; then
      sed "0,/^Subject: /s//Subject: {***SPAM***} /" "$out" >"$out.t" && mv "$out.t" "../cur/$f:2,S" && rm -f "$f" "$out"
    else
      mv "$out" "$f"
    fi' _ {} "$port")
  t1=$(now)
  echo "idle" >"$work/phase"
  spamc_s=$(awk -v a="$spamc_s" -v t0="$t0" -v t1="$t1" 'BEGIN { print a + t1 - t0 }')
}

: >"$work/samples"
echo idle >"$work/phase"
# Processor use and the scan's threads, every 100 ms, by phase.
(
  prev_total=0 prev_idle=0
  while sleep 0.1; do
    read -r _ a b c d e f g h _ </proc/stat
    total=$((a + b + c + d + e + f + g + h)); idle=$((d + e)); busy=0
    [ "$prev_total" -gt 0 ] && [ "$total" -gt "$prev_total" ] &&
      busy=$((100 * ((total - prev_total) - (idle - prev_idle)) / (total - prev_total)))
    prev_total=$total prev_idle=$idle
    threads=0
    pid=$(cat "$work/scan.pid" 2>/dev/null || true)
    [ -n "$pid" ] && threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    echo "$(cat "$work/phase" 2>/dev/null) $busy ${threads:-0}" >>"$work/samples"
  done
) & sampler=$!

run_scan
run_spamc
run_spamc
run_scan
kill "$sampler"; wait "$sampler" 2>/dev/null || true; sampler=

# The folder-scan path on its own.
box="$work/folderbox"
fresh_maildir "$box"
n=0
for f in "$work/foldermail"/*; do n=$((n + 1)); cp "$f" "$box/new/$(date +%s).F$n.bench"; done
t0=$(now)
"$scan" --maildir "$box" --folder INBOX --quiet --stats 2>"$work/folder.err" || { cat "$work/folder.err" >&2; exit 70; }
t1=$(now)

echo
echo "mailvane-scan against spamc + the same change, $messages messages (1 KB to 256 KB), N = $workers, spamd with $workers children on 127.0.0.1:$port"
awk -v m="$messages" -v ss="$scan_s" -v cs="$spamc_s" -v cpu="$scan_cpu" 'BEGIN {
  scan = 2 * m / ss; spamc = 2 * m / cs
  printf "  (a) mailvane-scan --watch     %8.2f msg/s\n", scan
  printf "  (b) spamc | xargs -P N + tag  %8.2f msg/s\n", spamc
  printf "  ratio (a)/(b)                 %8.3f   (goal >= 0.95)\n", scan / spamc
  printf "  mailvane-scan CPU per message %8.2f ms\n", 1000 * cpu / (2 * m)
}'
echo "  last scan summary: $(cat "$work/scan.summary")"
idle_threads=$(cat "$work/idle.threads" 2>/dev/null || echo 0)
awk -v idle="$idle_threads" '$1 == "scan" && $3 > 0 { $3 -= idle } $1 == "scan" { n++; busy += $2; if ($2 > 80) hot++; thr += $3; if ($3 > max) max = $3 }
     $1 == "spamc" { sn++; sbusy += $2 }
     END {
       if (n) printf "  while (a) ran: processors %.0f%% busy on average, above 80%% in %.0f%% of samples; scan workers %.1f on average, at most %d (threads above the idle program)\n", busy / n, 100 * hot / n, thr / n, max
       if (sn) printf "  while (b) ran: processors %.0f%% busy on average (the daemon saturated)\n", sbusy / sn
     }' "$work/samples"
awk -v m="$folder_messages" -v t0="$t0" -v t1="$t1" 'BEGIN {
  printf "  folder scan (--folder INBOX, %d new mails): %.2f s, %.2f msg/s (paced at one message per 500 ms)\n", m, t1 - t0, m / (t1 - t0) }'
echo "  folder scan summary: $(grep -E "done" "$work/folder.err" | tail -1)"
