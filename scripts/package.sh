#!/usr/bin/env bash
# Builds the setup, "Velmo Books Setup <version>.exe", with NSIS: the release
# folder's launcher and a server bundle, the sample bundle by default, and the
# uninstaller built from installer/uninstall.nsi. Signs the launcher, the
# uninstaller and the setup when a code-signing certificate is configured
# (VELMO_SIGN_PKCS12, VELMO_SIGN_PASSWORD and, optionally,
# VELMO_SIGN_TIMESTAMP_URL; see the README).
#
# usage: scripts/package.sh [--bundle DIR] [--out DIR] [--version V] [--no-build]
#                           [--launcher EXE]
#   --bundle DIR  a folder with run.js, backup.js and runtime/node.exe
#                 (default: the release folder, which holds the sample bundle)
#   --out DIR     where the setup goes (default: build/setup)
#   --version V   the setup's version instead of VERSION's, for setups that
#                 test upgrades (the launcher keeps the version it was built with)
#   --launcher EXE  a launcher built otherwise (the update tests build ones with a
#                 feed of their own and another version); needs --version too
#   --no-build    take the release folder as it is, without scripts/build.sh
#                 (the tests do: they run on what the build made)
set -euo pipefail
# The password goes to the signing step alone: never to the build, the
# compilers, npm or makensis, which would all inherit it from the environment.
password=${VELMO_SIGN_PASSWORD-}
password_set=${VELMO_SIGN_PASSWORD+set}
unset VELMO_SIGN_PASSWORD

cd "$(dirname "$0")/.."
repo=$PWD
release=$repo/build/windows/release
bundle=$release
out=$repo/build/setup
build=yes
version=$(head -n 1 VERSION)

die() {
  echo "package: $*" >&2
  exit 1
}
while [ $# -gt 0 ]; do
  case $1 in
    --bundle) bundle=$(realpath "${2:?--bundle needs a folder}"); shift 2 ;;
    --out) out=$(realpath -m "${2:?--out needs a folder}"); shift 2 ;;
    --no-build) build=; shift ;;
    --launcher) launcher_in=$(realpath "${2:?--launcher needs a file}"); shift 2 ;;
    --version) version_in=${2:?--version needs a version}; shift 2 ;;
    *) die "unknown argument $1 (usage: see the top of scripts/package.sh)" ;;
  esac
done

version=${version_in:-$(head -n 1 VERSION)}
[ -z "${launcher_in:-}" ] || [ -n "${version_in:-}" ] || die "--launcher needs --version too"
[[ $version =~ ^[0-9]+\.[0-9]+$ ]] || die "VERSION must hold MAJOR.MINOR, not '$version'"
setup="$out/Velmo Books Setup $version.exe"
# A build that fails leaves no setup of an earlier build behind to be taken for its own.
rm -f "$setup"

signing=
if [ -n "${VELMO_SIGN_PKCS12:-}" ]; then
  [ -f "$VELMO_SIGN_PKCS12" ] || die "VELMO_SIGN_PKCS12 names no file: $VELMO_SIGN_PKCS12"
  [ -n "$password_set" ] || die "VELMO_SIGN_PASSWORD is not set"
  signing=yes
fi

if [ -n "$build" ]; then
  scripts/build.sh >/dev/null
fi
launcher_in=${launcher_in:-$release/Velmo Books.exe}
[ -f "$launcher_in" ] || die "no launcher $launcher_in: run scripts/build.sh"
for f in run.js backup.js runtime/node.exe; do
  [ -f "$bundle/$f" ] || die "the bundle $bundle has no $f"
done

# Everything is built and signed in a private folder (mode 0700).
stage=$(mktemp -d)
partial=
cleanup() {
  rm -rf "$stage"
  if [ -n "$partial" ]; then rm -f "$partial"; fi
}
trap cleanup EXIT
sign() {
  if [ -n "$signing" ]; then
    printf '%s' "$password" | installer/sign.sh "$1"
  fi
}
nsis() {
  makensis -V2 -INPUTCHARSET UTF8 "-DVERSION=$version" "-DICON=$repo/resources/app.ico" \
    "-DWIZARD=$repo/resources/wizard.bmp" "$@" >&2
}

if [ -n "$signing" ]; then
  stamps=${VELMO_SIGN_TIMESTAMP_URL:+, time stamps from $VELMO_SIGN_TIMESTAMP_URL}
  echo "package: signing with $VELMO_SIGN_PKCS12$stamps" >&2
else
  echo "package: no code-signing certificate configured (VELMO_SIGN_PKCS12):" \
    "building an unsigned setup" >&2
fi
launcher="$stage/Velmo Books.exe"
cp "$launcher_in" "$launcher"
sign "$launcher"
uninstaller="$stage/Uninstall Velmo Books.exe"
nsis "-DOUTFILE=$uninstaller" installer/uninstall.nsi
sign "$uninstaller"

# What the directory page and Apps and features show, in KiB.
bytes=0
for f in "$launcher" "$uninstaller" "$bundle"/{run.js,backup.js,runtime/node.exe}; do
  bytes=$((bytes + $(stat -L -c %s "$f")))
done
kib=$(((bytes + 1023) / 1024))

mkdir -p "$out"
# Written beside, then renamed: a failed build never leaves a setup that looks whole.
partial="$out/.partial-setup.exe"
rm -f "$partial"
nsis "-DLAUNCHER=$launcher" "-DUNINSTALLER=$uninstaller" "-DBUNDLE=$bundle" \
  "-DPROGRAM_KIB=$kib" "-DOUTFILE=$partial" installer/velmo-books.nsi
sign "$partial"
mv -f "$partial" "$setup"
echo "$setup"
