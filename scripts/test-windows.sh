#!/usr/bin/env bash
# The Windows builds and their tests: cross-builds Setup.exe for 32-bit
# Windows (the shipped target) and everything for 64-bit Windows with
# mingw-w64, checks the 32-bit Setup.exe, and runs the Windows test programs
# under wine64 in a private wine prefix. Installs mingw-w64 and wine64 when
# missing. Works without a display and without a terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/deps.sh cmake make file g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64
JOBS=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build build-win32 --target Setup -j"$JOBS"
cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build build-win64 -j"$JOBS"

fail() { echo "test-windows: $*" >&2; exit 1; }

# The shipped Setup.exe: a 32-bit GUI program, stripped, whose marker occurs
# once and which imports only DLLs that the system always loads from its own
# directory.
SETUP32=build-win32/src/launcher/Setup.exe
file "$SETUP32" | grep -q "PE32 executable (GUI) Intel 80386" || fail "$SETUP32 is not a PE32 i386 GUI program: $(file -b "$SETUP32")"
markers=$(grep -a -o "QXI_SIZE" "$SETUP32" | wc -l)
[ "$markers" -eq 1 ] || fail "the marker occurs $markers times in $SETUP32"
i686-w64-mingw32-nm "$SETUP32" 2>&1 | grep -q "no symbols" || fail "$SETUP32 is not stripped"
imports=$(i686-w64-mingw32-objdump -p "$SETUP32" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
[ "$imports" = "kernel32.dll msvcrt.dll user32.dll " ] || fail "$SETUP32 imports: $imports"
i686-w64-mingw32-objdump -h "$SETUP32" | grep -q " .rsrc " || fail "$SETUP32 carries no manifest resource"
echo "Setup.exe (i686): $(stat -c %s "$SETUP32") bytes, imports: $imports"

# wine64 runs the 64-bit build; 32-bit programs cannot run on these machines.
WINE=$(command -v wine64 || true)
[ -n "$WINE" ] || WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || fail "wine64 not found"
WINESERVER=$(command -v wineserver || true)
[ -n "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver

WINEPREFIX=$(mktemp -d /tmp/qx-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
"$WINE" wineboot -i >/dev/null 2>&1 || fail "wineboot failed"
"$WINESERVER" -w

winpath() { printf 'Z:%s' "${1//\//\\}"; }
"$WINE" "$(winpath "$ROOT/build-win64/tests/windows/qx_win_checks.exe")" \
  "$(winpath "$ROOT/build-win64/src/launcher/Setup.exe")" 'C:\qxwt\' </dev/null
"$WINESERVER" -w
