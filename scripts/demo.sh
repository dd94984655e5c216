#!/usr/bin/env bash
# The demo: builds the tools, packs the sample tree demo/sample/ together
# with the sample installer (as "Installer\QXInstall.exe") into an archive
# with qxarc, turns the archive into a setup program, runs that setup and
# shows what it installed. Everything it makes stays below the build
# directory (QX_BUILD_DIR, default build/); the setup runs with a fresh
# Windows directory and temporary directory of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${QX_BUILD_DIR:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
JOBS=$(nproc 2>/dev/null || echo 2)

step() { printf '\n==> %s\n' "$*"; }

step "Installing what the build needs (when missing)"
bash scripts/deps.sh cmake make g++ pkg-config liblzma-dev libzstd-dev

step "Building qxarc, the Setup launcher and the sample installer"
# The demo needs no GoogleTest: a new build directory is configured without
# the tests; one configured before keeps its choice.
TESTS_OPTION=()
[ -f "$BUILD/CMakeCache.txt" ] || TESTS_OPTION=(-DQX_BUILD_TESTS=OFF)
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${TESTS_OPTION[@]}" >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target qxarc Setup qxinstall-demo
QXARC="$BUILD/tools/qxarc"

WORK="$BUILD/demo"
rm -rf "$WORK"
mkdir -p "$WORK/stage/Installer" "$WORK/run" "$WORK/windir" "$WORK/tmp"
cp -R demo/sample/. "$WORK/stage/"
cp "$BUILD/tools/qxinstall-demo" "$WORK/stage/Installer/QXInstall.exe"

step "qxarc create -C stage demo.qxa .   (the sample tree plus Installer\\QXInstall.exe)"
"$QXARC" create -C "$WORK/stage" "$WORK/demo.qxa" .

step "qxarc list demo.qxa"
"$QXARC" list "$WORK/demo.qxa"

step "qxarc test demo.qxa"
"$QXARC" test "$WORK/demo.qxa"

step "qxarc setup -o setup-demo demo.qxa"
"$QXARC" setup -o "$WORK/setup-demo" "$WORK/demo.qxa"

step "Running the setup (WINDIR and TMPDIR point to fresh directories)"
(cd "$WORK/run" && WINDIR="$WORK/windir" TMPDIR="$WORK/tmp" "$WORK/setup-demo")

step "Installed files in $WORK/run/demo-install"
INSTALLED="$WORK/run/demo-install"
(cd "$INSTALLED" && find . -type f | sort | while read -r f; do printf '  %8d  %s\n' "$(wc -c <"$f")" "${f#./}"; done)
if diff -r demo/sample "$INSTALLED" >/dev/null; then
  echo "The installed tree is identical to demo/sample."
else
  echo "The installed tree differs from demo/sample:" >&2
  diff -r demo/sample "$INSTALLED" >&2 || true
  exit 1
fi
if [ -n "$(ls -A "$WORK/tmp")" ]; then
  echo "The temporary archive was left behind in $WORK/tmp" >&2
  exit 1
fi
echo
echo "Demo complete. Try: $QXARC --help, $QXARC help setup"
