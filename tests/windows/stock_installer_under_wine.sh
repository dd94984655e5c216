#!/usr/bin/env bash
# The stock installer under wine: silent install, upgrade, a failed install
# rolled back, silent uninstall through the entry's QuietUninstallString, an
# install into a folder outside the ANSI code page removed by its
# uninstaller started without an id, a per-machine setup.
#
#   stock_installer_under_wine.sh QXARC SETUP_STUB QXINSTALL_EXE WORKDIR [HOLD_EXE]
#
# QXARC is the native qxarc, SETUP_STUB the Setup.exe the setups are made
# from (by qxarc setup --from, which turns pass-through on), QXINSTALL_EXE
# the stock installer; HOLD_EXE (qx_hold_file.exe), when given, keeps a file
# in use during the upgrade and during an uninstall, which must then replace
# or remove it at restart. WINE, WINESERVER and WINEPREFIX come from the
# environment (scripts/test-windows.sh sets them up).
# The setups are run as fleet tools run them, with the silent switches on
# their own command line, which the launcher passes through to the
# installer, and whose exit code it returns (Linux sees it modulo 256).
set -euo pipefail
QXARC=$1
STUB=$2
INSTALLER=$3
WORK=$4
HOLD=${5:-}
WINE=${WINE:-wine}
WINESERVER=${WINESERVER:-wineserver}
: "${WINEPREFIX:?WINEPREFIX must name the wine prefix}"
# Non-ASCII names reach the Linux side as UTF-8 only under a UTF-8 locale.
export LC_ALL=C.UTF-8
locale -a 2>/dev/null | grep -qix 'en_US.utf-\?8' && export LC_ALL=en_US.UTF-8

fail() { echo "stock installer: $*" >&2; exit 1; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }
DRIVE_C="$WINEPREFIX/drive_c"
NAME="QX Stock Test"
ID=qx-stock-test
KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\'$ID
TARGET_WIN='C:\QX Stock\App'
TARGET="$DRIVE_C/QX Stock/App"
LOG="$WORK/install.log"
WIDE_WIN='C:\Ω 中文\App'  # outside every ANSI code page
WIDE="$DRIVE_C/Ω 中文/App"
rm -rf "$WORK" "$DRIVE_C/QX Stock" "$DRIVE_C/Ω 中文"
mkdir -p "$WORK"
"$WINE" reg delete "$KEY" /f </dev/null >/dev/null 2>&1 || true  # from a run that failed halfway

# The trees: non-ASCII names (inside and outside code page 1252), deep
# folders, an empty folder, a 0-byte file, a read-only file.
make_tree() {
  local tree=$1 version=$2
  mkdir -p "$tree/bin" "$tree/a/b/c/d/e/f/g/h/i/j" "$tree/empty/inner" "$tree/Ünïcødé ✓"
  printf 'app %s\n' "$version" >"$tree/bin/app.exe"
  printf 'deep\n' >"$tree/a/b/c/d/e/f/g/h/i/j/deep.txt"
  printf 'Привет, %s\n' "$version" >"$tree/Ünïcødé ✓/Überblick – Ω.txt"
  : >"$tree/zero.dat"
  printf 'read only\n' >"$tree/readonly.txt"
  chmod a-w "$tree/readonly.txt"
  printf 'changed in %s\n' "$version" >"$tree/changed.txt"
}
make_tree "$WORK/v1.0" 1.0
printf 'only in 1.0\n' >"$WORK/v1.0/dropped.txt"
make_tree "$WORK/v1.1" 1.1
printf 'longer in 1.1, so that the size differs too\n' >>"$WORK/v1.1/changed.txt"
# 1.2 changes a file and adds two, the last of which comes out damaged.
cp -a "$WORK/v1.1" "$WORK/v1.2"
chmod u+w "$WORK/v1.2/changed.txt"
printf 'changed in 1.2\n' >"$WORK/v1.2/changed.txt"
printf 'new in 1.2\n' >"$WORK/v1.2/new.txt"
head -c 60000 /dev/urandom >"$WORK/v1.2/zz-big.bin"

# Makes setup OUT of version VERSION from TREE.
make_setup() {
  "$QXARC" setup -q --from "$2" --name "$NAME" --version "$1" --publisher "Example Publisher" --id "$ID" \
    --shortcut bin/app.exe --installer "$INSTALLER" --stub "$STUB" -o "$3"
}

# Archive 1 of a setup, as the launcher copies it for /DATA=.
first_archive() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = struct.unpack_from("<I", data, data.index(b"QXI_SIZE") + 8)[0]
size = struct.unpack_from("<I", data, at)[0]
open(sys.argv[2], "wb").write(data[at + 4:at + 4 + size])
PY
}

# Runs setup $1 with the switches that follow; prints its exit code. The
# launcher's copy of archive 1 (/DATA=) must be gone afterwards: the
# installer removes it. With RELEASE set, that marker is made once the
# setup has ended, so that a file holder ends before wine is waited for.
install() {
  local setup=$1
  shift
  local code=0
  "$WINE" "$setup" "$@" </dev/null >/dev/null 2>&1 || code=$?
  [ -z "${RELEASE:-}" ] || touch "$RELEASE"
  "$WINESERVER" -w
  local left
  left=$(find "$DRIVE_C" -name 'QXI*.tmp')
  [ -z "$left" ] || fail "the launcher's copy of archive 1 was left behind: $left"
  echo "$code"
}

# Runs the installer of setup $1 directly, as the launcher starts it
# ("/SOURCE=", "/DATA=" naming a copy of archive 1 made here), with the
# switches that follow; prints its exit code.
install_directly() {
  local setup=$1
  shift
  local data="$DRIVE_C/QXI-data.tmp"
  first_archive "$setup" "$data"
  local code=0
  "$WINE" "$INSTALLER" "/SOURCE=$(winpath "$setup")" '/DATA=C:\QXI-data.tmp' "$@" </dev/null >/dev/null 2>&1 || code=$?
  "$WINESERVER" -w
  [ ! -e "$data" ] || fail "the /DATA= archive was left behind"
  echo "$code"
}

entry_value() {
  "$WINE" reg query "$KEY" /v "$1" ${REGVIEW:-} 2>/dev/null </dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}

# Runs an uninstall entry's command line ("C:\...\Uninstall.exe" /UNINSTALL
# ...) as a fleet tool would and prints its exit code.
run_entry_command() {
  local program=${1#\"}
  program=${program%%\"*}
  eval "set -- ${1#\"$program\"}"
  local code=0
  "$WINE" "$program" "$@" </dev/null >/dev/null 2>&1 || code=$?
  "$WINESERVER" -w
  echo "$code"
}

# The installed tree is the tree, besides the uninstaller and the record.
same_tree() {
  diff -r -x Uninstall.exe -x QXUninstall.dat "$1" "$TARGET" >&2 || fail "$2: the installed files differ from $1"
  [ -f "$TARGET/Uninstall.exe" ] && [ -f "$TARGET/QXUninstall.dat" ] || fail "$2: no uninstaller or record"
}

no_leftovers() {
  local left
  left=$(find "$DRIVE_C/QX Stock" -name '*.~qx*' -o -name '.qxarc-*.tmp')
  [ -z "$left" ] || fail "$1: left behind: $left"
}

make_setup 1.0 "$WORK/v1.0" "$WORK/setup-1.0.exe"
make_setup 1.1 "$WORK/v1.1" "$WORK/setup-1.1.exe"
make_setup 1.2 "$WORK/v1.2" "$WORK/setup-1.2.exe"
find "$DRIVE_C" -name 'QXI*.tmp' -delete  # from earlier runs in this prefix

# A relative /D= is refused. Run directly: the one place the /DATA= archive
# has a name known here, so that its removal after a refusal is seen.
code=$(install_directly "$WORK/setup-1.0.exe" /S "/LOG=$(winpath "$LOG")" '/D=relative\folder')
[ "$code" -eq $((1603 % 256)) ] || fail "a relative /D= gave exit code $code, not 1603"
grep -q "not an absolute path" "$LOG" || fail "a relative /D=: the log says $(cat "$LOG")"
[ -z "$(entry_value DisplayName)" ] || fail "a refused install registered an entry"
echo "stock installer: a relative /D= is refused with 1603 and its reason in the log"

# Silent install; /D= unquoted, blanks and all.
code=$(install "$WORK/setup-1.0.exe" /S "/LOG=$(winpath "$LOG")" '/D=C:\QX' 'Stock\App')
[ "$code" -eq 0 ] || fail "install 1.0 exited with $code: $(cat "$LOG" 2>/dev/null)"
same_tree "$WORK/v1.0" "install 1.0"
[ -d "$TARGET/empty/inner" ] || fail "install 1.0: the empty folder is missing"
# wine keeps the read-only attribute as a file without write permission.
[[ $(stat -c %A "$TARGET/readonly.txt") != *w* ]] || fail "install 1.0: readonly.txt is not read-only"
[[ $(stat -c %A "$TARGET/changed.txt") == *w* ]] || fail "install 1.0: changed.txt is read-only"
[ "$(stat -c %Y "$TARGET/changed.txt")" -ge $(($(stat -c %Y "$WORK/v1.0/changed.txt") - 2)) ] &&
  [ "$(stat -c %Y "$TARGET/changed.txt")" -le "$(stat -c %Y "$WORK/v1.0/changed.txt")" ] ||
  fail "install 1.0: the file time is not kept"
[ "$(entry_value DisplayVersion)" = 1.0 ] || fail "install 1.0: the entry's version is '$(entry_value DisplayVersion)'"
[ "$(entry_value DisplayName)" = "$NAME" ] || fail "install 1.0: the entry's name is '$(entry_value DisplayName)'"
[ "$(entry_value InstallLocation)" = "$TARGET_WIN" ] || fail "install 1.0: InstallLocation is '$(entry_value InstallLocation)'"
[ "$(entry_value Publisher)" = "Example Publisher" ] || fail "install 1.0: Publisher is '$(entry_value Publisher)'"
[ "$(entry_value NoModify)" = 0x1 ] && [ "$(entry_value NoRepair)" = 0x1 ] || fail "install 1.0: NoModify/NoRepair not 1"
[ -n "$(entry_value EstimatedSize)" ] || fail "install 1.0: no EstimatedSize"
quiet=$(entry_value QuietUninstallString)
[[ $quiet == "\"$TARGET_WIN\\Uninstall.exe\""*" /S" ]] || fail "install 1.0: QuietUninstallString is '$quiet'"
shortcut=$(find "$DRIVE_C/users" -name "$NAME.lnk" | head -n 1)
[ -n "$shortcut" ] || fail "install 1.0: no shortcut in the Start menu"
echo "stock installer: 1.0 installed silently through the setup (unquoted /D=), tree equal, read-only kept, entry and shortcut present"

# Upgrade to 1.1: the installed folder is proposed (no /D=); the dropped file
# goes, the changed one is new, the entry says 1.1. With HOLD_EXE, the
# changed file is in use meanwhile: it is replaced at restart (3010), which
# wineboot -r stands for.
if [ -n "$HOLD" ]; then
  rm -f "$WORK/held" "$WORK/release"
  "$WINE" "$HOLD" 'C:\QX Stock\App\changed.txt' "$(winpath "$WORK/held")" "$(winpath "$WORK/release")" </dev/null &
  holder=$!
  for _ in $(seq 300); do [ -e "$WORK/held" ] && break; sleep 0.1; done
  [ -e "$WORK/held" ] || fail "the file holder did not start"
fi
code=$(RELEASE=${HOLD:+$WORK/release} install "$WORK/setup-1.1.exe" /S "/LOG=$(winpath "$LOG")")
if [ -n "$HOLD" ]; then
  wait "$holder"
  [ "$code" -eq $((3010 % 256)) ] || fail "upgrade to 1.1 with a file in use exited with $code, not 3010: $(cat "$LOG")"
  grep -q "in use, replaced at restart: C:.QX Stock.App.changed.txt" "$LOG" || fail "upgrade to 1.1: the log says $(cat "$LOG")"
  cmp -s "$TARGET/changed.txt" "$WORK/v1.0/changed.txt" || fail "upgrade to 1.1: the file in use changed before the restart"
  "$WINE" wineboot -r </dev/null >/dev/null 2>&1
  "$WINESERVER" -w
  echo "stock installer: a file in use during the upgrade gave 3010 and was replaced at restart"
else
  [ "$code" -eq 0 ] || fail "upgrade to 1.1 exited with $code: $(cat "$LOG")"
fi
same_tree "$WORK/v1.1" "upgrade to 1.1"
[ ! -e "$TARGET/dropped.txt" ] || fail "upgrade to 1.1: dropped.txt is still there"
[ "$(entry_value DisplayVersion)" = 1.1 ] || fail "upgrade to 1.1: the entry's version is '$(entry_value DisplayVersion)'"
no_leftovers "upgrade to 1.1"
echo "stock installer: upgraded 1.0 to 1.1 in the installed folder: dropped file gone, changed file new, entry 1.1"

# A setup whose archive 2 holds a damaged member (its last): 1603, the 1.1
# installation and its entry as they were, nothing else left.
python3 - "$WORK/setup-1.2.exe" <<'PY'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
first = struct.unpack_from("<I", data, data.index(b"QXI_SIZE") + 8)[0]
second = first + 4 + struct.unpack_from("<I", data, first)[0]
end = second + 4 + struct.unpack_from("<I", data, second)[0]
data[end - 1000] ^= 0x55
open(path, "wb").write(data)
PY
snapshot="$WORK/snapshot-1.1"
rm -rf "$snapshot"
cp -a "$TARGET" "$snapshot"
code=$(install "$WORK/setup-1.2.exe" /S "/LOG=$(winpath "$LOG")" "/D=$TARGET_WIN")  # /D= as one quoted argument
[ "$code" -eq $((1603 % 256)) ] || fail "the damaged setup exited with $code, not 1603"
tail -n 1 "$LOG" | grep -q "nothing was changed" || fail "the damaged setup: the log ends with $(tail -n 1 "$LOG")"
diff -r "$snapshot" "$TARGET" >&2 || fail "the damaged setup changed the installation"
[ "$(entry_value DisplayVersion)" = 1.1 ] || fail "the damaged setup: the entry's version is '$(entry_value DisplayVersion)'"
no_leftovers "the damaged setup"
echo "stock installer: a damaged member gives 1603 and leaves the 1.1 installation and entry as they were"

# Silent uninstall through QuietUninstallString: a file the user added stays
# with its folder; everything else goes, the shortcut and the entry too.
printf 'mine\n' >"$TARGET/user notes.txt"
code=$(run_entry_command "$quiet")
[ "$code" -eq 0 ] || fail "the silent uninstall exited with $code"
left=$(cd "$TARGET" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$left" = "./user notes.txt " ] || fail "the uninstall left: $left"
[ ! -e "$shortcut" ] || fail "the uninstall left the shortcut"
[ -z "$(entry_value DisplayName)" ] || fail "the uninstall left the entry"
rm "$TARGET/user notes.txt"
echo "stock installer: uninstalled silently through QuietUninstallString; the user's file stayed, the rest is gone"

# A folder outside every ANSI code page, as one quoted /D=, reaches the
# installer intact through the launcher. The installed Uninstall.exe,
# started without /ID= (as when double-clicked; /S here, since no one
# answers its question), finds its entry in the record and removes it too.
# With HOLD_EXE, a file is in use meanwhile: removed at restart (3010, logged).
code=$(install "$WORK/setup-1.0.exe" /S "/LOG=$(winpath "$LOG")" "/D=$WIDE_WIN")
[ "$code" -eq 0 ] || fail "the install into $WIDE_WIN exited with $code: $(cat "$LOG")"
TARGET=$WIDE
same_tree "$WORK/v1.0" "the install into $WIDE_WIN"
# reg query prints in the console's code page; an export is UTF-16.
"$WINE" reg export "$KEY" 'C:\entry.reg' /y </dev/null >/dev/null 2>&1 || fail "cannot export $KEY"
location=$(iconv -f UTF-16 -t UTF-8 "$DRIVE_C/entry.reg" | tr -d '\r' | sed -n 's/^"InstallLocation"="\(.*\)"$/\1/p')
rm -f "$DRIVE_C/entry.reg"
[ "$location" = "${WIDE_WIN//\\/\\\\}" ] || fail "the install into $WIDE_WIN: InstallLocation is '$location'"
if [ -n "$HOLD" ]; then
  rm -f "$WORK/held" "$WORK/release"
  "$WINE" "$HOLD" "$WIDE_WIN\\bin\\app.exe" "$(winpath "$WORK/held")" "$(winpath "$WORK/release")" </dev/null &
  holder=$!
  for _ in $(seq 300); do [ -e "$WORK/held" ] && break; sleep 0.1; done
  [ -e "$WORK/held" ] || fail "the file holder did not start"
fi
rm -f "$LOG"
code=0
"$WINE" "$WIDE/Uninstall.exe" /S "/LOG=$(winpath "$LOG")" </dev/null >/dev/null 2>&1 || code=$?
if [ -n "$HOLD" ]; then
  touch "$WORK/release"
  wait "$holder"
  # Checked before wine starts anew: a fresh wine server processes the
  # restart-time operations as a restart would.
  "$WINESERVER" -w
  [ "$code" -eq $((3010 % 256)) ] || fail "the uninstall with a file in use exited with $code, not 3010: $(cat "$LOG")"
  grep -q "in use, removed at restart: C:.Ω 中文.App.bin.app.exe" "$LOG" || fail "the uninstall with a file in use: the log says $(cat "$LOG")"
  [ -e "$WIDE/bin/app.exe" ] || fail "the file in use went before the restart"
  "$WINE" wineboot -r </dev/null >/dev/null 2>&1
  "$WINESERVER" -w
  [ ! -e "$WIDE/bin/app.exe" ] || fail "the file in use during the uninstall is still there after the restart"
  echo "stock installer: a file in use during the uninstall gave 3010 and was removed at restart"
else
  "$WINESERVER" -w
  [ "$code" -eq 0 ] || fail "Uninstall.exe without /ID= exited with $code: $(cat "$LOG")"
fi
[ -z "$(entry_value DisplayName)" ] || fail "Uninstall.exe without /ID= left the entry"
[ ! -e "$shortcut" ] || fail "Uninstall.exe without /ID= left the shortcut"
left=$(find "$WIDE" -type f 2>/dev/null)
[ -z "$left" ] || fail "Uninstall.exe without /ID= left $left"
rm -rf "$DRIVE_C/Ω 中文"
echo "stock installer: installed into $WIDE_WIN through the setup; Uninstall.exe without /ID= removed it and its entry"

# A per-machine setup (--per-machine): into Program Files by default, its
# entry under HKLM, the shortcut in the common Start menu; its uninstaller
# removes all three.
"$QXARC" setup -q --from "$WORK/v1.0" --name "$NAME" --version 1.0 --id "$ID" --shortcut bin/app.exe --per-machine \
  --installer "$INSTALLER" --stub "$STUB" -o "$WORK/setup-machine.exe"
# A 32-bit installer's entry is in the 32-bit view of HKLM.
[[ $(file -b "$INSTALLER") == "PE32+"* ]] || REGVIEW=/reg:32
KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\'$ID
"$WINE" reg delete "$KEY" /f ${REGVIEW:-} </dev/null >/dev/null 2>&1 || true
code=$(install "$WORK/setup-machine.exe" /S "/LOG=$(winpath "$LOG")")
[ "$code" -eq 0 ] || fail "the per-machine install exited with $code: $(tail -n 1 "$LOG")"
location=$(entry_value InstallLocation)
# A 32-bit installer gets the 32-bit Program Files from the system.
programs='C:\Program Files'
[[ $(file -b "$INSTALLER") == "PE32+"* ]] || programs='C:\Program Files (x86)'
[ "$location" = "$programs\\$NAME" ] || fail "the per-machine install went to '$location'"
TARGET="$DRIVE_C/${location#C:\\}"
TARGET=${TARGET//\\//}
same_tree "$WORK/v1.0" "the per-machine install"
shortcut=$(find "$DRIVE_C/ProgramData" -name "$NAME.lnk" | head -n 1)
[ -n "$shortcut" ] || fail "the per-machine install made no shortcut in the common Start menu"
quiet=$(entry_value QuietUninstallString)
[[ $quiet == *" /MACHINE /S" ]] || fail "the per-machine QuietUninstallString is '$quiet'"
code=$(run_entry_command "$quiet")
[ "$code" -eq 0 ] || fail "the per-machine uninstall exited with $code"
[ ! -e "$TARGET" ] && [ ! -e "$shortcut" ] && [ -z "$(entry_value DisplayName)" ] ||
  fail "the per-machine uninstall left its folder, shortcut or entry"
echo "stock installer: per machine: into $location, entry under HKLM, common shortcut; all removed by its uninstaller"
