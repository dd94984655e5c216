#!/usr/bin/env bash
# The Windows builds and their tests: cross-builds Setup.exe for 32-bit
# Windows (the shipped target) and everything for 64-bit Windows with
# mingw-w64, checks the 32-bit Setup.exe (its size among others), runs the
# Windows test programs under wine in a private wine prefix with the 64-bit
# and, where the machine runs 32-bit programs, the 32-bit Setup.exe, and
# signs setups made from both and runs them. Installs mingw-w64, wine (with
# its 32-bit half where the system offers it), osslsigncode and openssl when
# missing. Works without a display and without a terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/deps.sh cmake make file g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64 osslsigncode openssl
# pefile cross-checks the setups' resources; objdump, llvm-readobj and
# windres read them as tools do, by the section's name.
bash scripts/deps.sh python3-pefile llvm binutils-mingw-w64-x86-64
# The 32-bit wine comes from the i386 architecture; without it the 32-bit
# runs below are skipped.
if ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then $SUDO dpkg --add-architecture i386 || true; fi
  { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends wine32:i386; } ||
    echo "test-windows: note: wine32:i386 could not be installed" >&2
fi
JOBS=$(nproc 2>/dev/null || echo 2)

# --- liblzma and libzstd for Windows ------------------------------------------
# Built once from Debian's source packages into build-deps/win32 and
# build-deps/win64 (a rerun finds them built), before the Windows builds are
# configured so that cmake/QxHostLibraries.cmake finds them.
bash scripts/build-win-deps.sh all
# --- end of liblzma and libzstd -------------------------------------------------

cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build build-win32 --target Setup -j"$JOBS"
cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build build-win64 -j"$JOBS"
cmake --build build-win64 --target qx_test_installer -j"$JOBS"

fail() { echo "test-windows: $*" >&2; exit 1; }
PYTHON=/usr/bin/python3  # the one Debian's pefile is installed for
[ -x "$PYTHON" ] || PYTHON=python3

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
size32=$(stat -c %s "$SETUP32")
[ "$size32" -le 163840 ] || fail "$SETUP32 is $size32 bytes, more than 163840"
echo "Setup.exe (i686): $size32 bytes (at most 163840), imports: $imports"

# wine runs the 64-bit programs, and the 32-bit ones where its 32-bit half
# is installed.
WINE=$(command -v wine || command -v wine64 || true)
[ -n "$WINE" ] || WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || fail "wine not found"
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
CHECKS="$(winpath "$ROOT/build-win64/tests/windows/qx_win_checks.exe")"
SETUP64=build-win64/src/launcher/Setup.exe
echo "Windows checks with the x86_64 Setup.exe"
"$WINE" "$CHECKS" "$(winpath "$ROOT/$SETUP64")" 'C:\qxwt\' </dev/null
"$WINESERVER" -w

# Whether this machine runs 32-bit Windows programs: a tiny one must start
# and give its exit code.
RUNS32=no
TINY=$(mktemp -d /tmp/qx-tiny.XXXXXX)
printf 'int main(void) { return 42; }\n' >"$TINY/tiny.c"
if i686-w64-mingw32-gcc -o "$TINY/tiny.exe" "$TINY/tiny.c" 2>/dev/null; then
  code=0
  "$WINE" "$TINY/tiny.exe" </dev/null >/dev/null 2>&1 || code=$?
  [ "$code" -eq 42 ] && RUNS32=yes
fi
rm -rf "$TINY"

# --- liblzma and libzstd for Windows ------------------------------------------
# A program of each width that links both libraries statically, as built
# for speed and for size: it imports no DLL beyond the C runtime's and
# kernel32's, and round-trips bytes through both under wine (the 32-bit one
# where this machine runs 32-bit programs).
for check in build-win{32,64}/tests/windows/qx_host_libraries_check{,_small}.exe; do
  build=${check%%/*}
  cmake --build "$build" --target "$(basename "$check" .exe)" -j"$JOBS"
  imports=$(x86_64-w64-mingw32-objdump -p "$check" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
  [ "$imports" = "kernel32.dll msvcrt.dll " ] || fail "$check imports: $imports"
  if [ "$build" = build-win64 ] || [ "$RUNS32" = yes ]; then
    "$WINE" "$(winpath "$ROOT/$check")" </dev/null | tr -d '\r' || fail "$check: a round trip through liblzma or libzstd failed"
    "$WINESERVER" -w
  fi
  echo "liblzma and libzstd ($check): linked statically, imports: $imports"
done
# --- end of liblzma and libzstd -------------------------------------------------
STUBS=("$SETUP64")
if [ "$RUNS32" = yes ]; then
  echo "Windows checks with the i686 Setup.exe (32-bit wine)"
  "$WINE" "$CHECKS" "$(winpath "$ROOT/$SETUP32")" 'C:\qxwt32\' </dev/null
  "$WINESERVER" -w
  STUBS+=("$SETUP32")
else
  # Why not: no 32-bit wine, or a kernel that runs no 32-bit programs at all
  # (its 32-bit loader, an i386 ELF program, then fails to execute).
  LOADER32=/usr/lib/wine/wine
  loader=0
  said=$(LC_ALL=C "$LOADER32" --version 2>&1) || loader=$?
  if [ ! -e "$LOADER32" ]; then
    why="the 32-bit wine is missing (no $LOADER32: install wine32:i386)"
  elif [[ $said == *"Exec format error"* ]]; then
    why="the kernel runs no 32-bit programs (the 32-bit wine loader $LOADER32 gives 'Exec format error')"
  elif [ "$loader" -ne 0 ]; then
    why="the 32-bit wine loader $LOADER32 fails: ${said%%$'\n'*}"
  else
    why="the 32-bit wine runs ($said), but a 32-bit Windows program did not"
  fi
  echo "test-windows: note: this machine runs no 32-bit Windows programs: $why;" \
    "the i686 Setup.exe runs and its signed setup are skipped" >&2
fi

# Signed setups: qxarc makes a setup from each stub, osslsigncode signs it
# with a throwaway self-signed certificate, and the signed setup must verify
# and start its installer just as the unsigned one does. A stub that is
# already signed is refused.
SIGN=$(mktemp -d /tmp/qx-sign.XXXXXX)
trap 'cleanup; rm -rf "$SIGN"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$SIGN/key.pem" -out "$SIGN/cert.pem" -days 2 \
  -subj "/CN=qxinst test signer" >/dev/null 2>&1 || fail "openssl could not make a certificate"
QXARC="$ROOT/build-win64/tools/qxarc.exe"
[ -f "$QXARC" ] || QXARC="$ROOT/build-win64/tests/windows/qxarc.exe"
mkdir -p "$SIGN/tree/Installer" "$SIGN/second"
cp build-win64/tests/windows/qx_test_installer.exe "$SIGN/tree/Installer/QXInstall.exe"
head -c 70000 /dev/urandom >"$SIGN/tree/data.bin"
printf 'the second archive\n' >"$SIGN/second/more.txt"
"$WINE" "$QXARC" create -q -C "$(winpath "$SIGN/tree")" "$(winpath "$SIGN/first.qxa")" Installer data.bin </dev/null
"$WINE" "$QXARC" create -q -C "$(winpath "$SIGN/second")" "$(winpath "$SIGN/second.qxa")" more.txt </dev/null
# Runs a setup; prints the installer's command line, or fails.
run_setup() {
  local setup=$1 record="$SIGN/record.txt"
  rm -f "$record"
  find "$WINEPREFIX/drive_c" -name 'QXI*.tmp' -delete
  local code=0
  QX_TEST_RECORD="$(winpath "$record")" QX_ERROR_TO_STDERR=1 "$WINE" "$(winpath "$setup")" </dev/null || code=$?
  "$WINESERVER" -w
  [ "$code" -eq 0 ] || fail "$setup exited with $code"
  [ -f "$record" ] || fail "$setup did not start its installer"
  local temp
  temp=$(find "$WINEPREFIX/drive_c" -name 'QXI*.tmp' | head -n 1)
  [ -n "$temp" ] || fail "$setup left no temporary archive"
  cmp -s "$temp" "$SIGN/first.qxa" || fail "$setup: the temporary archive is not the first archive"
  sed -n 's/^command=//p' "$record" | tr -d '\r'
}
for stub in "${STUBS[@]}"; do
  bits=$(basename "$(dirname "$(dirname "$(dirname "$stub")")")")
  unsigned="$SIGN/setup-$bits.exe"
  signed="$SIGN/setup-$bits-signed.exe"
  "$WINE" "$QXARC" setup --stub "$(winpath "$ROOT/$stub")" -o "$(winpath "$unsigned")" \
    "$(winpath "$SIGN/first.qxa")" "$(winpath "$SIGN/second.qxa")" </dev/null
  # Without resource options too, the checksum is the finished file's.
  "$PYTHON" -c 'import pefile, sys
pe = pefile.PE(sys.argv[1], fast_load=True)
sys.exit(pe.OPTIONAL_HEADER.CheckSum != pe.generate_checksum())' "$unsigned" ||
    fail "$unsigned: its checksum is not the file's"
  osslsigncode sign -certs "$SIGN/cert.pem" -key "$SIGN/key.pem" -n "qxinst test" -in "$unsigned" -out "$signed" \
    >/dev/null || fail "osslsigncode could not sign $unsigned"
  osslsigncode verify -CAfile "$SIGN/cert.pem" -in "$signed" >"$SIGN/verify.txt" 2>&1 ||
    { cat "$SIGN/verify.txt" >&2; fail "$signed does not verify"; }
  plain=$(run_setup "$unsigned")
  cp "$signed" "$unsigned"  # the same path, so that the command lines compare
  signedLine=$(run_setup "$unsigned")
  [ "${plain%%/DATA=*}" = "${signedLine%%/DATA=*}" ] || fail "signed setup ($bits): $signedLine, unsigned: $plain"
  echo "signed setup ($bits): verified, $(stat -c %s "$signed") bytes, started its installer as the unsigned one"

  # A signed stub is refused.
  osslsigncode sign -certs "$SIGN/cert.pem" -key "$SIGN/key.pem" -in "$stub" -out "$SIGN/stub-signed.exe" >/dev/null
  if "$WINE" "$QXARC" setup --stub "$(winpath "$SIGN/stub-signed.exe")" -o "$(winpath "$SIGN/refused.exe")" \
    "$(winpath "$SIGN/first.qxa")" </dev/null 2>"$SIGN/refused.txt"; then
    fail "qxarc setup took a signed stub"
  fi
  grep -q "already signed" "$SIGN/refused.txt" || fail "qxarc setup: $(cat "$SIGN/refused.txt")"
  rm -f "$SIGN/stub-signed.exe"
done

# The demo installer built for Windows from the API reference's example: a
# setup made from each stub that runs here, with it as the installer and two
# more archives, installs archives 2 and 3 (compared with the trees they
# came from) into QXINSTALL_TARGET and removes its temporary archive.
DEMO="$SIGN/demo"
mkdir -p "$DEMO/first/Installer" "$DEMO/second/docs" "$DEMO/third" "$DEMO/expected"
cp build-win64/tools/qxinstall-demo.exe "$DEMO/first/Installer/QXInstall.exe"
printf 'stays in archive 1\r\n' >"$DEMO/first/first.txt"
printf 'from archive 2\r\n' >"$DEMO/second/readme.txt"
head -c 50000 /dev/urandom >"$DEMO/second/docs/data.bin"
printf 'from archive 3\n' >"$DEMO/third/third.txt"
for part in first second third; do
  "$WINE" "$QXARC" create -q -C "$(winpath "$DEMO/$part")" "$(winpath "$DEMO/$part.qxa")" . </dev/null
done
cp -R "$DEMO/second/." "$DEMO/third/." "$DEMO/expected/"
for stub in "${STUBS[@]}"; do
  bits=$(basename "$(dirname "$(dirname "$(dirname "$stub")")")")
  rm -rf "$DEMO/target"
  find "$WINEPREFIX/drive_c" -name 'QXI*.tmp' -delete
  "$WINE" "$QXARC" setup -q --stub "$(winpath "$ROOT/$stub")" -o "$(winpath "$DEMO/setup-$bits.exe")" \
    "$(winpath "$DEMO/first.qxa")" "$(winpath "$DEMO/second.qxa")" "$(winpath "$DEMO/third.qxa")" </dev/null
  code=0
  QXINSTALL_TARGET="$(winpath "$DEMO/target")" "$WINE" "$(winpath "$DEMO/setup-$bits.exe")" </dev/null || code=$?
  "$WINESERVER" -w
  [ "$code" -eq 0 ] || fail "demo setup ($bits) exited with $code"
  [ -d "$DEMO/target" ] || fail "demo setup ($bits): the demo installer installed nothing"
  diff -r "$DEMO/expected" "$DEMO/target" >&2 || fail "demo setup ($bits): the installed files differ from archives 2 and 3"
  [ -z "$(find "$WINEPREFIX/drive_c" -name 'QXI*.tmp')" ] || fail "demo setup ($bits): the temporary archive was left behind"
  echo "demo setup ($bits): the Windows demo installer installed archives 2 and 3 and removed its temporary archive"
done

# --- Elevated start (runas) ---------------------------------------------------
# qx_setup_runas is a test build of Setup whose CreateProcess fails as it does
# for an installer that asks for administrator rights, so that the installer
# is started through the shell's "runas"; wine has no user account control
# and simply starts it. A setup made from it with qxarc must start the
# recording installer from the same place with the same arguments as one
# made from the shipped stub; only the shell quotes the installer's path.
RUNAS_STUBS=(build-win64/tests/windows/qx_setup_runas.exe)
if [ "$RUNS32" = yes ]; then
  cmake --build build-win32 --target qx_setup_runas -j"$JOBS"
  RUNAS_STUBS+=(build-win32/tests/windows/qx_setup_runas.exe)
fi
# Makes setup $2 from stub $1 with the two archives.
make_runas_setup() {
  rm -f "$2"
  "$WINE" "$QXARC" setup --stub "$(winpath "$ROOT/$1")" -o "$(winpath "$2")" \
    "$(winpath "$SIGN/first.qxa")" "$(winpath "$SIGN/second.qxa")" </dev/null
}
for runas in "${RUNAS_STUBS[@]}"; do
  build=$(basename "$(dirname "$(dirname "$(dirname "$runas")")")")
  setup="$SIGN/runas-$build.exe"
  make_runas_setup "$build/src/launcher/Setup.exe" "$setup"
  plain=$(run_setup "$setup")
  make_runas_setup "$runas" "$setup"
  elevated=$(run_setup "$setup")
  program=${plain%% \"/SOURCE=*}
  rest=${plain#"$program "}
  [ "${elevated%%\"/DATA=*}" = "\"$program\" ${rest%%\"/DATA=*}" ] ||
    fail "runas setup ($build): $elevated, plain: $plain"
  echo "runas setup ($build): started its installer through the shell: $elevated"
done
# --- end of elevated start -----------------------------------------------------

# --- Pass-through ----------------------------------------------------------------
# A setup made with qxarc setup --pass-through hands the installer its own
# command-line tail, a /D= folder outside any ANSI code page intact, and
# exits with the installer's exit code (3010 here; the shell sees its low 8
# bits, 194); made with --no-pass-through, or with neither, the same run
# gets the installer the two arguments alone and exits with 0, and the
# setup is the stub's bytes but for the payload slot and the PE checksum.
# Both start paths: the shipped stub, and the test build that starts the
# installer through the shell's "runas" (ShellExecuteExW in this mode).
PASSDIR="$SIGN/pass"
mkdir -p "$PASSDIR"
PASS_FOLDER='/D=C:\Program Files\Ω 中文\App'
for stub in "$SETUP64" build-win64/tests/windows/qx_setup_runas.exe; do
  for mode in "" --no-pass-through --pass-through; do
    setup="$PASSDIR/setup${mode}.exe"
    rm -f "$setup"
    "$WINE" "$QXARC" setup -q --stub "$(winpath "$ROOT/$stub")" $mode -o "$(winpath "$setup")" \
      "$(winpath "$SIGN/first.qxa")" </dev/null
    shown=$("$WINE" "$QXARC" list "$(winpath "$setup")" </dev/null | tr -d '\r' | sed -n 's/^Pass-through: //p')
    want=off
    [ "$mode" = --pass-through ] && want=on
    [ "$shown" = "$want" ] || fail "qxarc list shows pass-through '$shown' for a setup made with '${mode:-no option}'"
    if [ "$mode" != --pass-through ]; then
      "$PYTHON" - "$ROOT/$stub" "$setup" <<'PY' || fail "setup ${mode:-without option} from $stub differs from the stub"
import struct, sys
stub, setup = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
slot = stub.index(b"QXI_" + b"SIZE") + 8
checksum = struct.unpack_from("<I", stub, 0x3C)[0] + 24 + 64
changed = [i for i in range(len(stub)) if stub[i] != setup[i] and not (slot <= i < slot + 4 or checksum <= i < checksum + 4)]
sys.exit(1 if changed else 0)
PY
    fi
    record="$PASSDIR/record.txt"
    rm -f "$record"
    find "$WINEPREFIX/drive_c" -name 'QXI*.tmp' -delete
    code=0
    LC_ALL=C.UTF-8 QX_TEST_RECORD="$(winpath "$record")" QX_TEST_EXIT_CODE=3010 QX_ERROR_TO_STDERR=1 \
      "$WINE" "$(winpath "$setup")" /S "$PASS_FOLDER" </dev/null || code=$?
    LC_ALL=C.UTF-8 "$WINESERVER" -w
    [ -f "$record" ] || fail "pass-through setup ($stub, ${mode:-no option}) did not start its installer"
    line=$(sed -n 's/^wcommand=//p' "$record" | tr -d '\r')
    if [ "$mode" = --pass-through ]; then
      [ "$code" -eq $((3010 & 255)) ] || fail "pass-through setup ($stub) exited with $code, not 3010's 194"
      [[ $line == *"\"/DATA="*"\" /S \"$PASS_FOLDER\"" ]] ||
        fail "pass-through setup ($stub): the installer got: $line"
    else
      [ "$code" -eq 0 ] || fail "setup ($stub, ${mode:-no option}) exited with $code"
      [[ $line == *"\"/DATA="*".tmp\"" ]] || fail "setup ($stub, ${mode:-no option}): the installer got: $line"
    fi
  done
  echo "pass-through ($stub): the tail with $PASS_FOLDER and the exit code pass with --pass-through, not without"
done
# --- end of pass-through ---------------------------------------------------------

# Member names in the installer's code page: a setup made on Linux with
# --codepage 1252, whose installer asks the component for "Überblick.txt"
# in code page 1252 and creates it with the ANSI file functions; Linux must
# read the name back as written here. wine takes its code page from the
# locale; where that gives another than 1252 the check is skipped.
CPDIR=$(mktemp -d /tmp/qx-codepage.XXXXXX)
trap 'cleanup; rm -rf "$SIGN" "$CPDIR"' EXIT
[ -f build/CMakeCache.txt ] || cmake -S . -B build -DQX_BUILD_TESTS=OFF >/dev/null
cmake --build build --target qxarc -j"$JOBS" >/dev/null
cmake --build build-win64 --target qx_codepage_installer -j"$JOBS"
mkdir -p "$CPDIR/tree/Installer" "$CPDIR/out"
cp build-win64/tests/windows/qx_codepage_installer.exe "$CPDIR/tree/Installer/QXInstall.exe"
printf 'named in code page 1252\n' >"$CPDIR/tree/Überblick.txt"
build/tools/qxarc create -q --codepage 1252 -C "$CPDIR/tree" "$CPDIR/names.qxa" Installer Überblick.txt
build/tools/qxarc setup --codepage 1252 --stub "$SETUP64" -o "$CPDIR/setup.exe" "$CPDIR/names.qxa"
CPLOCALE=C.UTF-8
locale -a 2>/dev/null | grep -qix 'en_US.utf-\?8' && CPLOCALE=en_US.UTF-8
"$WINESERVER" -w
LC_ALL=$CPLOCALE QX_TEST_RECORD="$(winpath "$CPDIR/record.txt")" QX_TEST_OUTPUT="$(winpath "$CPDIR/out")" \
  "$WINE" "$(winpath "$CPDIR/setup.exe")" </dev/null
LC_ALL=$CPLOCALE "$WINESERVER" -w
[ -f "$CPDIR/record.txt" ] || fail "code page setup: the installer did not run"
acp=$(sed -n 's/^acp=//p' "$CPDIR/record.txt" | tr -d '\r')
if [ "$acp" != 1252 ]; then
  echo "test-windows: note: wine runs in code page $acp under LC_ALL=$CPLOCALE, not 1252;" \
    "the check of member names in code page 1252 is skipped" >&2
else
  grep -q '^created' "$CPDIR/record.txt" || fail "code page setup: $(tr -d '\r' <"$CPDIR/record.txt")"
  cmp -s "$CPDIR/out/Überblick.txt" "$CPDIR/tree/Überblick.txt" ||
    fail "code page setup: no Überblick.txt with its content, but: $(ls "$CPDIR/out")"
  echo "code page 1252: the installer created Überblick.txt under that name (LC_ALL=$CPLOCALE)"
  # qxarc.exe takes the name through the ANSI file functions and stores the
  # same bytes as qxarc here.
  build/tools/qxarc create -q --codepage 1252 --mtime 2020-01-01 -C "$CPDIR/tree" "$CPDIR/here.qxa" Überblick.txt
  LC_ALL=$CPLOCALE "$WINE" "$QXARC" create -q --codepage 1252 --mtime 2020-01-01 -C "$(winpath "$CPDIR/tree")" \
    "$(winpath "$CPDIR/there.qxa")" Überblick.txt </dev/null
  LC_ALL=$CPLOCALE "$WINESERVER" -w
  cmp -s "$CPDIR/here.qxa" "$CPDIR/there.qxa" || fail "qxarc.exe --codepage 1252 stored another archive than qxarc"
  echo "code page 1252: qxarc.exe stores Überblick.txt as qxarc does"
fi
# Setups with an icon, version information and an execution level, made
# from both stubs: pefile cross-checks the layout (sections adjacent,
# SizeOfImage, checksum, imports) and the resources, Windows' own API reads
# every string and finds the icon, and the setup (where this machine runs
# it) still starts its installer, also once signed.
PROBE="$(winpath "$ROOT/build-win64/tests/windows/qx_version_probe.exe")"
"$PYTHON" - "$SIGN/app.ico" <<'PY'
import struct, sys
images = []
for size in (16, 32):  # 32-bit bitmaps: a colour part, then the mask
    pixels = b"\x20\x80\xe0\xff" * (size * size)
    images.append((size, struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(pixels), 0, 0, 0, 0) +
                   pixels + b"\0" * (4 * size * ((size + 31) // 32))))
header, body, offset = struct.pack("<HHH", 0, 1, len(images)), b"", 6 + 16 * len(images)
for size, data in images:  # planes and bit count 0, as many icon writers leave them
    header += struct.pack("<BBBBHHII", size, size, 0, 0, 0, 0, len(data), offset + len(body))
    body += data
open(sys.argv[1], "wb").write(header + body)
PY
VERSION_INFO=(ProductName="QX Demo" FileVersion=1.2.3 ProductVersion=1.2 CompanyName="Example Company"
  FileDescription="QX Demo Setup" LegalCopyright="Copyright 2026 Example" OriginalFilename=Setup.exe
  InternalName=Setup Comments="made by qxarc" Build=42)
for stub in "$SETUP64" "$SETUP32"; do
  bits=$(basename "$(dirname "$(dirname "$(dirname "$stub")")")")
  branded="$SIGN/branded-$bits.exe"
  args=(--icon "$(winpath "$SIGN/app.ico")" --execution-level requireAdministrator)
  for pair in "${VERSION_INFO[@]}"; do args+=(--version-info "$pair"); done
  "$WINE" "$QXARC" setup --stub "$(winpath "$ROOT/$stub")" "${args[@]}" -o "$(winpath "$branded")" \
    "$(winpath "$SIGN/first.qxa")" "$(winpath "$SIGN/second.qxa")" </dev/null
  "$PYTHON" tests/windows/check_pe.py "$stub" "$branded" requireAdministrator "${VERSION_INFO[@]}"
  # Tools that go by the section's name read the new tree, not the stub's,
  # and the stub's manifest is gone from the file.
  dump=$(x86_64-w64-mingw32-objdump -p "$branded" | sed -n '/The .rsrc Resource Directory section/,$p')
  for id in 3 e 10 18; do  # icon, icon group, version, manifest
    grep -q "Entry: ID: 0x0000$(printf '%02x' "0x$id")," <<<"$dump" ||
      fail "objdump -p ($bits) finds no resource type 0x$id in .rsrc"
  done
  dump=$(llvm-readobj --coff-resources "$branded")
  for type in "ICON (ID 3)" "GROUP_ICON (ID 14)" "VERSIONINFO (ID 16)" "MANIFEST (ID 24)"; do
    grep -qF "Type: $type" <<<"$dump" || fail "llvm-readobj --coff-resources ($bits) finds no $type"
  done
  dump=$(x86_64-w64-mingw32-windres -i "$branded" -O rc)
  for line in 'level=""requireAdministrator""' 'VALUE "ProductName", "QX Demo"' 'VALUE "FileVersion", "1.2.3"' \
    '1 14 /* RT_GROUP_ICON */'; do
    grep -qF "$line" <<<"$dump" || fail "windres -i ($bits) reads no $line"
  done
  ! grep -aq 'level="asInvoker"' "$branded" || fail "$branded still holds the stub's manifest"
  keys=()
  for pair in "${VERSION_INFO[@]}"; do keys+=("${pair%%=*}"); done
  probe=$("$WINE" "$PROBE" "$(winpath "$branded")" "${keys[@]}" </dev/null | tr -d '\r') ||
    fail "version probe ($bits): $probe"
  expected=$(printf 'fixed=1.2.3.0\n'; printf '%s\n' "${VERSION_INFO[@]}"; printf 'icons=1\n')
  [ "$probe" = "$expected" ] || fail "version probe ($bits): got
$probe
expected
$expected"
  "$WINE" "$QXARC" list "$(winpath "$branded")" </dev/null | tr -d '\r' | grep -qx "Execution level: requireAdministrator" ||
    fail "qxarc list shows no execution level for $branded"
  osslsigncode sign -certs "$SIGN/cert.pem" -key "$SIGN/key.pem" -n "qxinst test" -in "$branded" \
    -out "$SIGN/branded-$bits-signed.exe" >/dev/null || fail "osslsigncode could not sign $branded"
  osslsigncode verify -CAfile "$SIGN/cert.pem" -in "$SIGN/branded-$bits-signed.exe" >"$SIGN/verify.txt" 2>&1 ||
    { cat "$SIGN/verify.txt" >&2; fail "$SIGN/branded-$bits-signed.exe does not verify"; }
  if [ "$stub" = "$SETUP32" ] && [ "$RUNS32" != yes ]; then
    echo "setup with resources ($bits): read back by Windows' API, signed and verified; not run (no 32-bit wine)"
    continue
  fi
  plain=$(run_setup "$branded")
  cp "$SIGN/branded-$bits-signed.exe" "$branded"
  signedLine=$(run_setup "$branded")
  [ "${plain%%/DATA=*}" = "${signedLine%%/DATA=*}" ] || fail "signed setup with resources ($bits): $signedLine"
  echo "setup with resources ($bits): read back by Windows' API, started its installer, signed, verified, started it"
done
# --- Stock installer -----------------------------------------------------------
# QXInstall.exe, the installer of setups made from a folder: the stripped
# i686 build's size, then, through setups made by qxarc setup --from (their
# switches and exit code passed through Setup.exe), silent install, upgrade
# (with a file in use), rollback, uninstall (with a file in use, and by
# Uninstall.exe without /ID=), a folder outside the ANSI code page, per machine
# under wine (tests/windows/stock_installer_under_wine.sh) with the x86_64
# build, and with the i686 one where this machine runs 32-bit programs.
cmake --build build-win32 --target QXInstall -j"$JOBS"
STOCK32=build-win32/tools/qxinstall/QXInstall.exe
file "$STOCK32" | grep -q "PE32 executable (GUI) Intel 80386" || fail "$STOCK32 is not a PE32 i386 GUI program"
i686-w64-mingw32-nm "$STOCK32" 2>&1 | grep -q "no symbols" || fail "$STOCK32 is not stripped"
# Its manifest: no elevation of its own, themed controls, per-monitor DPI
# awareness, long paths.
for needed in 'level="asInvoker"' 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' 'PerMonitorV2' \
  '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>'; do
  grep -aqF "$needed" "$STOCK32" || fail "$STOCK32: its manifest lacks $needed"
done
# The size goals: reported here, enforced with QX_STOCK_SIZE_STRICT=1 until
# met. Known: the std::filesystem operations and path conversions that the
# installer layer uses bring libstdc++'s file streams and locale (about
# 1 MB).
size_goal() {
  local what=$1 size=$2 limit=$3
  if [ "$size" -le "$limit" ]; then
    echo "$what: $size bytes (at most $limit)"
  elif [ "${QX_STOCK_SIZE_STRICT:-0}" = 1 ]; then
    fail "$what is $size bytes, more than $limit"
  else
    echo "test-windows: note: $what is $size bytes, more than the goal of $limit" >&2
  fi
}
size_goal "QXInstall.exe (i686)" "$(stat -c %s "$STOCK32")" 327680  # 320 KiB
# --- size of a setup made from an empty folder (i686) ---
EMPTY_SETUP_DIR=$(mktemp -d /tmp/qx-empty-setup.XXXXXX)
mkdir "$EMPTY_SETUP_DIR/empty"
build/tools/qxarc setup -q --from "$EMPTY_SETUP_DIR/empty" --name Empty --version 1.0 --installer "$STOCK32" \
  --stub "$SETUP32" -o "$EMPTY_SETUP_DIR/EmptySetup.exe" || fail "qxarc setup --from an empty folder (i686) failed"
size_goal "a setup of an empty folder (i686)" "$(stat -c %s "$EMPTY_SETUP_DIR/EmptySetup.exe")" 409600  # 400 KiB
rm -rf "$EMPTY_SETUP_DIR"
# --- end of size of a setup made from an empty folder ---
STOCK_WORK=$(mktemp -d /tmp/qx-stock.XXXXXX)
trap 'cleanup; rm -rf "$SIGN" "$CPDIR" "$STOCK_WORK"' EXIT
STOCK_BUILDS=(build-win64)
[ "$RUNS32" = yes ] && STOCK_BUILDS+=(build-win32)
for build in "${STOCK_BUILDS[@]}"; do
  echo "stock installer ($build) under wine"
  WINE="$WINE" WINESERVER="$WINESERVER" bash tests/windows/stock_installer_under_wine.sh "$ROOT/build/tools/qxarc" \
    "$ROOT/$build/src/launcher/Setup.exe" "$ROOT/$build/tools/qxinstall/QXInstall.exe" "$STOCK_WORK/$build" \
    "$ROOT/build-win64/tests/windows/qx_hold_file.exe"
done
[ "$RUNS32" = yes ] || echo "test-windows: note: the i686 stock installer is not run (no 32-bit wine)" >&2
# --- end of stock installer -------------------------------------------------------
# --- The stock installer's wizard under Xvfb ---
# Driven from the keyboard through every page with xdotool, a screenshot of
# each kept in build-win64/wizard-screens/ (look at them after a change to
# the window): over a fake engine, so that the window's own behaviour (keys,
# pages, cancel, failure) is what is checked, then a setup made by the
# native qxarc setup --from, installed through the window by the real engine.
WIZARD_REAL=("$ROOT/build/tools/qxarc" "$ROOT/$SETUP64" "$ROOT/build-win64/tools/qxinstall/QXInstall.exe")
for file in "${WIZARD_REAL[@]}"; do [ -f "$file" ] || fail "the wizard's run with a real setup needs $file"; done
bash tests/windows/wizard_under_xvfb.sh build-win64/tests/windows/qx_wizard_harness.exe build-win64/wizard-screens \
  "${WIZARD_REAL[@]}"
# --- end of the wizard's block ---
echo "test-windows: all passed"
