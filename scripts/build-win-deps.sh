#!/usr/bin/env bash
# Builds liblzma and libzstd as static libraries for the Windows builds, with
# mingw-w64, from Debian's source packages of them (xz-utils, libzstd):
#   bash scripts/build-win-deps.sh [win32|win64|all]     (default: all)
# win32 is i686-w64-mingw32, win64 is x86_64-w64-mingw32. Each target gets
# two prefixes, which cmake/QxHostLibraries.cmake finds (include/,
# lib/liblzma.a, lib/libzstd.a in each): build-deps/<target>/, built for
# speed (qxarc.exe), and build-deps/<target>-small/, the same libraries built
# for size (installers, which only expand). The sources are
# fetched with `apt-get source`, which checks them against the signed
# indexes of the Debian suites this machine already uses; a `deb-src` entry
# for those suites is added to /etc/apt when there is none. A target that is
# built (its stamp names the same source versions and recipe) is left alone;
# `rm -rf build-deps` starts over. QX_WIN_DEPS_DIR moves build-deps/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
DEPS=${QX_WIN_DEPS_DIR:-$ROOT/build-deps}
# Changing how the libraries are built changes this, so that built
# prefixes are rebuilt.
RECIPE=2
SOURCES=(xz-utils libzstd)
JOBS=$(nproc 2>/dev/null || echo 2)

say() { echo "build-win-deps: $*" >&2; }
fail() {
  say "$*"
  exit 1
}

case "${1:-all}" in
  win32) TARGETS=(win32 win32-small) ;;
  win64) TARGETS=(win64 win64-small) ;;
  all) TARGETS=(win32 win32-small win64 win64-small) ;;
  *) fail "unknown target '$1' (win32, win64 or all)" ;;
esac
triplet() { [ "${1%-small}" = win32 ] && echo i686-w64-mingw32 || echo x86_64-w64-mingw32; }

stamp_of() { cat "$DEPS/$1/.built" 2>/dev/null || true; }
built() {
  local stamp
  stamp=$(stamp_of "$1")
  [ -f "$DEPS/$1/lib/liblzma.a" ] && [ -f "$DEPS/$1/lib/libzstd.a" ] && [[ $stamp == "recipe $RECIPE"* ]]
}
todo=()
for target in "${TARGETS[@]}"; do built "$target" || todo+=("$target"); done
if [ ${#todo[@]} -eq 0 ]; then
  for target in "${TARGETS[@]}"; do say "$target: built ($(stamp_of "$target" | tail -n +2 | tr '\n' ' '))"; done
  exit 0
fi

command -v apt-get >/dev/null ||
  fail "this machine has no apt-get: the Windows libraries are built from Debian's source packages" \
    "(${SOURCES[*]}); build liblzma and libzstd for $(triplet "${todo[0]}") into $DEPS/<target> by hand"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || fail "adding a deb-src entry and fetching sources needs root or sudo"
  SUDO="sudo"
fi
# dpkg-source unpacks the source packages; the cross compilers build them.
bash scripts/deps.sh dpkg-dev make g++-mingw-w64-i686 g++-mingw-w64-x86-64

# --- deb-src entries ----------------------------------------------------------
# The entries of type deb for Debian's own archives (their URI has a path
# component "debian" or "debian-security", which Debian's mirrors keep),
# repeated as deb-src in a file of our own, unless such entries exist.
APT_DIR=/etc/apt
OUR_SOURCES=$APT_DIR/sources.list.d/qx-deb-src.sources
debian_entries() {
  local file
  for file in "$APT_DIR"/sources.list.d/*.sources; do
    [ -f "$file" ] && [ "$file" != "$OUR_SOURCES" ] || continue
    # deb822: blank-line separated stanzas; Enabled: no skips one.
    awk -v want="$1" '
      function flush() {
        if (types != "" && uris ~ /\/debian(-security)?\/?( |$)/ && enabled != "no") {
          n = split(types, t, /[ \t]+/)
          for (i = 1; i <= n; i++) if (t[i] == want) {
            printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uris, suites, comps
            if (signed != "") printf "Signed-By: %s\n", signed
            printf "\n"
          }
        }
        types = uris = suites = comps = signed = enabled = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]*#/ { next }
      { key = tolower($1); sub(/^[^:]*:[ \t]*/, ""); sub(/[ \t]+$/, "") }
      key == "types:" { types = $0 } key == "uris:" { uris = $0 } key == "suites:" { suites = $0 }
      key == "components:" { comps = $0 } key == "signed-by:" { signed = $0 } key == "enabled:" { enabled = tolower($0) }
      END { flush() }' "$file"
  done
  # The classic one-line form: "deb [options] URI suite components".
  for file in "$APT_DIR"/sources.list "$APT_DIR"/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v want="$1" '
      $1 == want {
        line = $0; sub(/^[ \t]*[^ \t]+[ \t]+/, "", line)
        opts = ""
        if (line ~ /^\[/) { opts = substr(line, 1, index(line, "]")); line = substr(line, index(line, "]") + 1); sub(/^[ \t]+/, "", line) }
        split(line, f, /[ \t]+/)
        if (f[1] !~ /\/debian(-security)?\/?$/) next
        comps = f[3]; for (i = 4; i in f; i++) comps = comps " " f[i]
        signed = ""
        if (match(opts, /signed-by=[^ \]]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
        printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", f[1], f[2], comps
        if (signed != "") printf "Signed-By: %s\n", signed
        printf "\n"
      }' "$file"
  done
}
if [ -n "$(debian_entries deb-src)" ]; then
  say "deb-src entries for Debian's archives are present"
elif [ -f "$OUR_SOURCES" ]; then
  say "using the deb-src entries in $OUR_SOURCES"
else
  entries=$(debian_entries deb)
  [ -n "$entries" ] ||
    fail "no apt entry for Debian's archives found in $APT_DIR/sources.list or $APT_DIR/sources.list.d/;" \
      "add a deb-src line for this machine's Debian suite (e.g. 'deb-src http://deb.debian.org/debian bookworm main')" \
      "and run again"
  printf '# Source entries for the Debian suites this machine uses, added by\n# %s for `apt-get source`.\n%s\n' \
    "qxinst's scripts/build-win-deps.sh" "$entries" | $SUDO tee "$OUR_SOURCES.new" >/dev/null ||
    fail "could not write $OUR_SOURCES (not allowed?); add deb-src entries for this machine's Debian suites by hand"
  $SUDO mv "$OUR_SOURCES.new" "$OUR_SOURCES"
  say "added deb-src entries to $OUR_SOURCES:"
  sed 's/^/    /' "$OUR_SOURCES" >&2
fi

# --- fetching the sources -------------------------------------------------------
# apt-get source checks each file's hash against the Sources index, whose
# Release file apt has checked against the archive's key.
FETCH=$DEPS/src
mkdir -p "$FETCH"
# Every version apt knows of a source package, newest first.
versions_of() { apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -rVu; }
version_of() { versions_of "$1" | head -n 1; }
need_update=no
for pkg in "${SOURCES[@]}"; do [ -n "$(version_of "$pkg")" ] || need_update=yes; done
if [ "$need_update" = yes ]; then
  say "apt-get update (for the source indexes)"
  $SUDO apt-get update -qq -o DPkg::Lock::Timeout=600 ||
    fail "apt-get update failed; the source indexes of $(grep -h '^URIs:' "$OUR_SOURCES" 2>/dev/null | tr '\n' ' ')could not be fetched"
fi
declare -A VERSION DIR
# Unpacks source package $1 at version $2 into $FETCH.
fetch() {
  (cd "$FETCH" && apt-get source -qq -o APT::Sandbox::User=root "$1=$2") >"$FETCH/$1.log" 2>&1
}
for pkg in "${SOURCES[@]}"; do
  mapfile -t versions < <(versions_of "$pkg")
  [ ${#versions[@]} -gt 0 ] ||
    fail "apt knows no source package $pkg after apt-get update; is there a deb-src entry for this machine's Debian suite?"
  stamp=$FETCH/$pkg.fetched
  VERSION[$pkg]=$(cat "$stamp" 2>/dev/null || true)
  if [ -n "${VERSION[$pkg]}" ] && [ -d "$FETCH/$pkg-src" ]; then
    DIR[$pkg]=$FETCH/$pkg-src
    continue
  fi
  # The newest version first; a mirror that lacks its files (seen with a
  # suite's security updates) falls back to the next.
  VERSION[$pkg]=""
  for version in "${versions[@]}"; do
    say "apt-get source $pkg=$version"
    rm -rf "${FETCH:?}/$pkg"[-_]* "$stamp"
    # As root, apt downloads without its sandbox user (it could not write here).
    if fetch "$pkg" "$version"; then
      VERSION[$pkg]=$version
      break
    fi
    say "note: $(grep -m1 '^E:' "$FETCH/$pkg.log" || tail -n 1 "$FETCH/$pkg.log")"
  done
  [ -n "${VERSION[$pkg]}" ] || { cat "$FETCH/$pkg.log" >&2; fail "apt-get source $pkg failed for every version apt knows (${versions[*]})"; }
  # dpkg-source unpacks into <package>-<upstream version>.
  unpacked=$(find "$FETCH" -mindepth 1 -maxdepth 1 -type d -name "$pkg-*" ! -name "$pkg-src" | head -n 1)
  [ -n "$unpacked" ] || fail "apt-get source $pkg unpacked nothing into $FETCH: $(ls "$FETCH")"
  mv "$unpacked" "$FETCH/$pkg-src"
  DIR[$pkg]=$FETCH/$pkg-src
  echo "${VERSION[$pkg]}" >"$stamp"
done

# --- building -----------------------------------------------------------------------
# C libraries that use no threads of the C runtime: liblzma's threads are
# its own on Vista's API (the oldest Windows the programs run on) and zstd's
# are off, so the same archives serve both compiler flavours (win32 and
# posix threads). Sections per function and object let the programs'
# --gc-sections drop what they never call, encoders included: a program that
# only expands links no more of the full library than of a decoder-only
# build of it. What makes an expanding program smaller is building for
# size: liblzma's --enable-small, zstd's one Huffman and one sequence
# decoder without forced inlining and without error strings (about 35 KB
# and 50 KB less in a 32-bit program; liblzma expands about 1.3 times and
# zstd 2.6 times slower).
build_lzma() {
  local prefix=$1 host work cflags small=()
  host=$(triplet "$prefix")
  work=$DEPS/work/$prefix/xz
  cflags="-O2 -ffunction-sections -fdata-sections"
  if [[ $prefix == *-small ]]; then
    cflags="-Os -ffunction-sections -fdata-sections"
    small=(--enable-small)
  fi
  rm -rf "$work"
  mkdir -p "$work"
  (
    cd "$work"
    "${DIR[xz-utils]}/configure" -q --host="$host" --prefix="$DEPS/$prefix" --disable-shared --enable-static \
      --enable-threads=vista "${small[@]}" --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
      --disable-lzma-links --disable-scripts --disable-doc --disable-nls --disable-rpath \
      CC="$host-gcc-win32" CFLAGS="$cflags"
    make -s -C src/liblzma -j"$JOBS"
    make -s -C src/liblzma install
    rm -f "$DEPS/$prefix/lib/liblzma.la"
  ) >"$work.log" 2>&1 || { tail -n 40 "$work.log" >&2; fail "$prefix: building liblzma failed (log: $work.log)"; }
}
build_zstd() {
  local prefix=$1 host work cflags cppflags=""
  host=$(triplet "$prefix")
  work=$DEPS/work/$prefix/zstd
  cflags="-O2 -ffunction-sections -fdata-sections"
  if [[ $prefix == *-small ]]; then
    cflags="-Os -ffunction-sections -fdata-sections"
    cppflags="-DHUF_FORCE_DECOMPRESS_X1 -DZSTD_FORCE_DECOMPRESS_SEQUENCES_SHORT -DZSTD_NO_INLINE -DZSTD_STRIP_ERROR_STRINGS"
  fi
  rm -rf "$work"
  mkdir -p "$(dirname "$work")"
  cp -R "${DIR[libzstd]}/lib" "$work"
  # The library's own Makefile, single-threaded, without the decoders of
  # the old formats.
  (
    cd "$work"
    make -s -j"$JOBS" libzstd.a CC="$host-gcc-win32" AR="$host-ar" CFLAGS="$cflags" CPPFLAGS="$cppflags" \
      ZSTD_LEGACY_SUPPORT=0 ZSTD_LIB_DEPRECATED=0
    mkdir -p "$DEPS/$prefix/lib" "$DEPS/$prefix/include"
    cp libzstd.a "$DEPS/$prefix/lib/"
    cp zstd.h zdict.h zstd_errors.h "$DEPS/$prefix/include/"
  ) >"$work.log" 2>&1 || { tail -n 40 "$work.log" >&2; fail "$prefix: building libzstd failed (log: $work.log)"; }
}
for prefix in "${todo[@]}"; do
  start=$SECONDS
  rm -rf "${DEPS:?}/$prefix"
  say "$prefix: building liblzma ${VERSION[xz-utils]} and libzstd ${VERSION[libzstd]} with $(triplet "$prefix")-gcc"
  build_lzma "$prefix"
  build_zstd "$prefix"
  printf 'recipe %s\nxz-utils %s\nlibzstd %s\n' "$RECIPE" "${VERSION[xz-utils]}" "${VERSION[libzstd]}" >"$DEPS/$prefix/.built"
  say "$prefix: done in $((SECONDS - start)) s: $DEPS/$prefix"
done
rm -rf "$DEPS/work"
