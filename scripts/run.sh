#!/usr/bin/env bash
# Quick start: installs what is missing, builds the checker, starts a
# throw-away spamd (on a free loopback port, --local, in a temporary folder)
# and checks the demo messages in demo/, printing each verdict and score.
# Usage: scripts/run.sh [build-folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${1:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target mailvane-check mailvane-test-spamd >/dev/null

work=$(mktemp -d)
helper=
cleanup() {
  [ -n "$helper" ] && kill "$helper" 2>/dev/null && wait "$helper" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "Starting spamd ..."
"$build/spamassassin/testsupport/mailvane-test-spamd" --prefs "add_header all Report _REPORT_" >"$work/spamd" &
helper=$!
while [ ! -s "$work/spamd" ]; do
  kill -0 "$helper" 2>/dev/null || { echo "run: spamd did not start" >&2; exit 69; }
  sleep 0.2
done
read -r port _ <"$work/spamd"
echo "spamd answers on 127.0.0.1:$port; checking demo/ (score is SpamAssassin's points times 10, spam above 50):"
echo
rc=0
"$build/tools/spamcheck/mailvane-check" -d 127.0.0.1 -p "$port" -u demo demo || rc=$?
echo
# 1 only says that a spam message was found, as the demo intends.
[ "$rc" -le 1 ] || { echo "run: mailvane-check failed with status $rc" >&2; exit "$rc"; }
echo "Done."
