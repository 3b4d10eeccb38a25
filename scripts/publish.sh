#!/usr/bin/env bash
# Writes the update feed's manifest for a built setup, and its signature, with
# OpenSSL: upload both, the manifest at the feed's address (VELMO_UPDATE_FEED)
# and the signature at that address with ".sig" appended, and the setup at URL.
#
# usage: scripts/publish.sh SETUP KEY --url URL [--version V] [--note TEXT]
#                           [--days N] [--out FILE]
#   SETUP        the setup, "Velmo Books Setup <version>.exe"
#   KEY          the feed's private key (PEM, P-256), kept outside the repository
#   --url URL    where the setup can be downloaded (https)
#   --version V  the setup's version (default: from its name)
#   --note TEXT  one line for the user, shown before the install
#   --days N     the manifest counts for N days from today, UTC (default 30)
#   --out FILE   the manifest to write (default: manifest.txt beside the setup)
# The public key for resources/update-keys.txt:
#   openssl ec -in KEY -pubout -outform DER | tail -c 65 | xxd -p -c 65
set -euo pipefail

die() {
  echo "publish: $*" >&2
  exit 1
}
[ $# -ge 2 ] || die "usage: see the top of scripts/publish.sh"
setup=$1
key=$2
shift 2
url= version= note= days=30 out=
while [ $# -gt 0 ]; do
  case $1 in
    --url) url=${2:?--url needs an address}; shift 2 ;;
    --version) version=${2:?--version needs a version}; shift 2 ;;
    --note) note=${2?--note needs a text}; shift 2 ;;
    --days) days=${2:?--days needs a number}; shift 2 ;;
    --out) out=${2:?--out needs a file}; shift 2 ;;
    *) die "unknown argument $1 (usage: see the top of scripts/publish.sh)" ;;
  esac
done
[ -f "$setup" ] || die "no setup $setup"
[ -f "$key" ] || die "no key $key"
[ -n "$url" ] || die "--url is needed: where the setup is downloaded from"
[[ $url =~ ^https:// || $url =~ ^http://(127\.0\.0\.1|localhost|\[::1\])[:/] ]] ||
  die "the setup's address must be https"
[[ $url =~ ^[^[:space:][:cntrl:]\\]+$ ]] || die "the setup's address has spaces or control characters"
if [ -z "$version" ]; then
  name=$(basename "$setup")
  [[ $name =~ ^Velmo\ Books\ Setup\ ([0-9.]+)\.exe$ ]] || die "give --version: $name names none"
  version=${BASH_REMATCH[1]}
fi
[[ $version =~ ^[0-9]{1,9}(\.[0-9]{1,9}){0,3}$ ]] || die "$version is no version"
[[ $days =~ ^[1-9][0-9]{0,3}$ ]] || die "--days must be a number of days"
[[ $note != *$'\n'* && ${#note} -le 600 ]] || die "the note must be one line of at most 600 bytes"
out=${out:-$(dirname "$setup")/manifest.txt}

size=$(stat -L -c %s "$setup")
sha=$(sha256sum "$setup" | cut -d ' ' -f 1)
released=$(date -u +%F)
expires=$(date -u -d "$released + $days days" +%F)
partial=$(mktemp "$out.XXXXXX")
trap 'rm -f "$partial" "$partial.sig" "$partial.pub"' EXIT
printf 'version=%s\nurl=%s\nsize=%s\nsha256=%s\nreleased=%s\nexpires=%s\nnote=%s\n' \
  "$version" "$url" "$size" "$sha" "$released" "$expires" "$note" >"$partial"
openssl dgst -sha256 -sign "$key" -out "$partial.sig" "$partial"
# What the launcher will check, checked here first.
openssl ec -in "$key" -pubout -out "$partial.pub" 2>/dev/null
openssl dgst -sha256 -verify "$partial.pub" -signature "$partial.sig" "$partial" >/dev/null ||
  die "the signature does not verify"
rm -f "$partial.pub"
mv -f "$partial.sig" "$out.sig"
mv -f "$partial" "$out"
echo "$out"
