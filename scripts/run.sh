#!/usr/bin/env bash
# Quick start: installs what is missing, builds the programs, installs the
# supervisor service daemonward in a private service database (a temporary
# folder), starts it so that it starts spamd (on a free loopback port,
# --local), builds the demo Maildir (scripts/make-demo-maildir.sh: ham, GTUBE
# spam, an EICAR attachment, an 8-bit mail, a 300 KB mail) with a tiny ClamAV
# signature database, filters it with mailvane-scan and the default settings,
# lists what happened to each message with mailvane-mail, then stops and
# uninstalls the service.
# Usage: scripts/run.sh [build-folder]   (default: build). Run as root: the
# service hands spamd its own account (-u) as it does on a real machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${1:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" \
  --target mailvane-scan mailvane-mail daemonward mailvane-servicehost tools_sc mailvane-reg >/dev/null

work=$(mktemp -d)
chmod 755 "$work"   # spamd's children run as the daemon account and read the profile below it
mkdir -p "$work/registry" "$work/machine" "$work/home" "$work/program"
export MAILVANE_REGISTRY_DIR="$work/registry" MAILVANE_MACHINE_ROOT="$work/machine" \
  MAILVANE_EVENTLOG_FILE="$work/events.txt" HOME="$work/home"
sc="$build/tools/sc/mailvane-sc"
reg="$build/tools/reg/mailvane-reg"
installed=
cleanup() {
  if [ -n "$installed" ]; then
    "$sc" stop DaemonwardControl >/dev/null 2>&1 || true
    for _ in $(seq 1 100); do "$sc" query DaemonwardControl 2>/dev/null | grep -q STOPPED && break; sleep 0.2; done
    "$work/program/daemonward" /uninstall /silent >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 1)->sockport')
key='HKLM\Software\ZEM Software\daemonward'
"$reg" add "$key" /v spamdParameters /d "--local -i 127.0.0.1 -A 127.0.0.1 -p $port --allow-tell --syslog=\"spamdLog.txt\" --max-spare=1 --min-children=1 --max-children=2" /f >/dev/null
cp "$build/service/daemonward/daemonward" "$work/program/daemonward"

echo "Installing and starting the service DaemonwardControl ..."
"$work/program/daemonward" /install /silent
installed=1
"$sc" start DaemonwardControl >/dev/null
ping_spamd() {
  perl -MIO::Socket::INET -e '$s = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $ARGV[0], Timeout => 2) or exit 1;
    print $s "PING SPAMC/1.5\r\n\r\n"; $l = <$s>; exit($l =~ /^SPAMD\/\S+ 0 PONG/ ? 0 : 1)' "$1"
}
for i in $(seq 1 300); do
  ping_spamd "$port" && break
  if ! "$sc" query DaemonwardControl | grep -Eq 'RUNNING|START_PENDING'; then
    echo "run: the service stopped; events:" >&2; cat "$work/events.txt" >&2 2>/dev/null || true; exit 69
  fi
  [ "$i" -lt 300 ] || { echo "run: spamd did not answer" >&2; exit 69; }
  sleep 0.2
done
echo "The service's spamd answers on 127.0.0.1:$port."
maildir="$work/Maildir"
bash scripts/make-demo-maildir.sh "$maildir" "$work/signatures"
mail="$build/tools/mail/mailvane-mail"
# The add-in's settings (shared with the mail client's add-in): only the daemon's port differs from the defaults.
"$reg" add 'HKCU\Software\ZEM Software\Outlook' /v SpamdPort /d "$port" /f >/dev/null
echo
echo "The demo Maildir before the scan:"
"$mail" --maildir "$maildir" list INBOX
echo
"$build/hosts/scan/mailvane-scan" --maildir "$maildir" --clamav-db "$work/signatures" --folder INBOX
echo
echo "What happened (default settings: spam tagged and marked read in place, the infected mail deleted"
echo "to Trash, the mail over 256 KB left alone; the mark is SpamAssassin's score times 10, '#', its report):"
for folder in INBOX Junk Trash; do
  echo "--- $folder"
  "$mail" --maildir "$maildir" list "$folder" 2>/dev/null || echo "(none)"
done
echo
echo "Stopping the service ..."
"$sc" stop DaemonwardControl >/dev/null
echo "Done."
