#!/usr/bin/env bash
# Signs one Windows executable in place: Authenticode with SHA-256, with the
# PKCS#12 certificate that VELMO_SIGN_PKCS12 names, and an RFC 3161 time stamp
# from VELMO_SIGN_TIMESTAMP_URL when that is set. The certificate's password
# comes on standard input (scripts/package.sh pipes it in; nothing else of the
# build ever has it) and goes on to osslsigncode through a pipe: never on a
# command line, in the environment or in a file. The signed copy is made in a
# private temporary folder, and only then replaces the file.
#
# usage: printf %s "$password" | installer/sign.sh FILE
set -euo pipefail
file=$1
IFS= read -r -d '' password || true
stamp=()
if [ -n "${VELMO_SIGN_TIMESTAMP_URL:-}" ]; then
  stamp=(-ts "$VELMO_SIGN_TIMESTAMP_URL")
fi
work=$(mktemp -d) # mode 0700: no other user sees or guesses what is in it
trap 'rm -rf "$work"' EXIT
osslsigncode sign -pkcs12 "$VELMO_SIGN_PKCS12" -readpass <(printf '%s' "$password") \
  -h sha256 -n "Velmo Books" -i https://velmobooks.com "${stamp[@]}" \
  -in "$file" -out "$work/signed.exe" >/dev/null
cp "$work/signed.exe" "$file"
