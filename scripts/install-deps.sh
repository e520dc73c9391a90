#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Mailvane need.
# Safe to run again: packages already present are skipped by apt-get.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev libpcre2-dev libgmime-3.0-dev libfmt-dev libacl1-dev acl
  qt6-base-dev libgl-dev
  libclamav-dev clamav clamav-freshclam clamav-daemon clamdscan
  spamassassin spamd spamc
  xvfb xauth hyperfine procps
  dovecot-imapd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
