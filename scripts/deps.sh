#!/usr/bin/env bash
# Makes sure what the Debian packages named on the command line provide is
# present, and installs only what is missing (as root through apt-get; with
# sudo when not root). A package counts as present when what it provides is
# found (its command, or the header of a -dev package) or dpkg has it
# installed. Where there is no apt-get, nothing is installed: the script
# names what is missing and fails.
set -euo pipefail

have_header() {
  local dir
  for dir in /usr/include /usr/local/include /opt/homebrew/include; do
    [ -e "$dir/$1" ] && return 0
  done
  return 1
}

# True when what the package provides is found, whoever installed it.
provided() {
  case "$1" in
    cmake)
      command -v cmake >/dev/null || return 1
      local version
      version=$(cmake --version | sed -n '1s/[^0-9]*\([0-9][0-9.]*\).*/\1/p')
      [ "$(printf '%s\n3.25\n' "$version" | sort -V | head -n 1)" = 3.25 ] ;;
    g++) command -v g++ >/dev/null ;;
    libgtest-dev | googletest) have_header gtest/gtest.h ;;
    zlib1g-dev) have_header zlib.h ;;
    liblhasa-dev) have_header lhasa.h ;;
    liblzma-dev) have_header lzma.h ;;
    libzstd-dev) have_header zstd.h ;;
    g++-mingw-w64-*) command -v "${1#g++-mingw-w64-}-w64-mingw32-g++" >/dev/null ;;
    wine64) command -v wine64 >/dev/null || command -v wine >/dev/null ;;
    acl) command -v setfacl >/dev/null ;;
    *-dev) return 1 ;;
    *) command -v "$1" >/dev/null ;;
  esac
}

installed_package() {
  command -v dpkg-query >/dev/null &&
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for pkg in "$@"; do
  provided "$pkg" || installed_package "$pkg" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null; then
  echo "deps.sh: missing: ${missing[*]}" >&2
  echo "deps.sh: this machine has no apt-get; install these (Debian package names; other systems name them" \
       "differently) and run again" >&2
  exit 1
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "deps.sh: missing: ${missing[*]}; run as root or install sudo to install them" >&2
    exit 1
  fi
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
