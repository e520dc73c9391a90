#!/usr/bin/env bash
# Builds the demo Maildir from the messages in demo/ plus two made here: a
# mail with the EICAR test file as an attachment (the test string is put
# together at run time, so that no file of the project trips a virus
# scanner) and a mail of about 300 KB. Every message is delivered as new
# mail into the Inbox; the folder "Junk" is made empty.
# With a second argument also writes a one-signature ClamAV database for
# the EICAR string into that folder (libclamav names it
# "Mailvane.Demo.EICAR.UNOFFICIAL").
# Usage: scripts/make-demo-maildir.sh MAILDIR [SIGNATURE-FOLDER]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
maildir=${1:?usage: make-demo-maildir.sh MAILDIR [SIGNATURE-FOLDER]}
sigdir=${2:-}
for f in "" .Junk; do mkdir -p "$maildir/$f/cur" "$maildir/$f/new" "$maildir/$f/tmp"; done

n=0
deliver() {  # deliver NAME < message: tmp/, then rename into new/ as a delivery agent does
  n=$((n + 1))
  local base="$(date +%s).M${n}P$$.demo-$1"
  cat >"$maildir/tmp/$base"
  mv "$maildir/tmp/$base" "$maildir/new/$base"
}
for m in ham gtube nonascii-8bit; do deliver "$m" <"$here/demo/$m.eml"; done

eicar_parts=('X5O!P%@AP[4\PZX54(P^)7CC)7}$' 'EICAR-STANDARD-ANTIVIRUS-' 'TEST-FILE!$H+H*')
eicar="${eicar_parts[0]}${eicar_parts[1]}${eicar_parts[2]}"
{
  printf 'From: Invoice Desk <billing@example.com>\r\nTo: Tom Berger <tom@example.org>\r\n'
  printf 'Subject: Your invoice\r\nDate: Wed, 11 Dec 2024 08:00:00 +0100\r\n'
  printf 'Message-ID: <invoice-eicar@example.com>\r\nMIME-Version: 1.0\r\n'
  printf 'Content-Type: multipart/mixed; boundary="demo-boundary"\r\n\r\n'
  printf -- '--demo-boundary\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nPlease find the invoice attached.\r\n\r\n'
  printf -- '--demo-boundary\r\nContent-Type: application/octet-stream; name="invoice.com"\r\n'
  printf 'Content-Disposition: attachment; filename="invoice.com"\r\nContent-Transfer-Encoding: base64\r\n\r\n'
  printf '%s' "$eicar" | base64 -w 76 | sed 's/$/\r/'
  printf -- '--demo-boundary--\r\n'
} | deliver eicar

{
  printf 'From: Photo Club <club@example.org>\r\nTo: Tom Berger <tom@example.org>\r\n'
  printf 'Subject: Pictures of the outing (large)\r\nDate: Thu, 12 Dec 2024 19:30:00 +0100\r\n'
  printf 'Message-ID: <large-300k@example.org>\r\nMIME-Version: 1.0\r\n'
  printf 'Content-Type: text/plain; charset=us-ascii\r\n\r\n'
  for i in $(seq 1 4700); do printf 'Line %05d of the long report about the outing of the photo club.\r\n' "$i"; done
} | deliver large

if [ -n "$sigdir" ]; then
  mkdir -p "$sigdir"
  printf 'Mailvane.Demo.EICAR:0:*:%s\n' "$(printf '%s' "$eicar" | od -An -tx1 -v | tr -d ' \n')" >"$sigdir/mailvane-demo.ndb"
fi
