#!/usr/bin/env bash
# Signs one Windows executable in place: Authenticode with SHA-256, with the
# PKCS#12 certificate that VELMO_SIGN_PKCS12 names and its password in
# VELMO_SIGN_PASSWORD, and an RFC 3161 time stamp from VELMO_SIGN_TIMESTAMP_URL
# when that is set. scripts/package.sh runs it on the launcher, makensis on the
# uninstaller and the setup.
set -euo pipefail
file=$1
stamp=()
if [ -n "${VELMO_SIGN_TIMESTAMP_URL:-}" ]; then
  stamp=(-ts "$VELMO_SIGN_TIMESTAMP_URL")
fi
signed="$file.signed"
trap 'rm -f "$signed"' EXIT
# The password goes through a pipe: never on a command line, never in a file.
osslsigncode sign -pkcs12 "$VELMO_SIGN_PKCS12" -readpass <(printf '%s' "$VELMO_SIGN_PASSWORD") \
  -h sha256 -n "Velmo Books" -i https://velmobooks.com "${stamp[@]}" \
  -in "$file" -out "$signed" >/dev/null
mv -f "$signed" "$file"
