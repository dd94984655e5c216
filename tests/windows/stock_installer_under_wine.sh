#!/usr/bin/env bash
# The stock installer under wine: silent install, upgrade, a failed install
# rolled back, silent uninstall through the entry's QuietUninstallString.
#
#   stock_installer_under_wine.sh QXARC SETUP_STUB QXINSTALL_EXE WORKDIR [HOLD_EXE]
#
# QXARC is the native qxarc, SETUP_STUB the Setup.exe the setups are made
# from, QXINSTALL_EXE the stock installer; HOLD_EXE (qx_hold_file.exe), when
# given, keeps a file in use during the upgrade, which must then replace it
# at restart. WINE, WINESERVER and WINEPREFIX
# come from the environment (scripts/test-windows.sh sets them up).
# The installer is started as the launcher starts it, with "/SOURCE=" and
# "/DATA=" (a copy of archive 1 taken from the setup), followed by the
# silent switches.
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
rm -rf "$WORK" "$DRIVE_C/QX Stock"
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

# Makes setup OUT of version VERSION from TREE: with qxarc setup --from,
# else by hand as it does (archive 1: the installer and its settings;
# archive 2: the tree).
FROM=no
[[ $("$QXARC" help setup 2>&1) == *"--from DIR"* ]] && FROM=yes
make_setup() {
  local version=$1 tree=$2 out=$3 first="$WORK/first-$1"
  if [ "$FROM" = yes ]; then
    "$QXARC" setup -q --from "$tree" --name "$NAME" --version "$version" --publisher "Example Publisher" --id "$ID" \
      --shortcut bin/app.exe --installer "$INSTALLER" --stub "$STUB" -o "$out"
    return
  fi
  rm -rf "$first"
  mkdir -p "$first/Installer"
  cp "$INSTALLER" "$first/Installer/QXInstall.exe"
  printf 'format=1\nid=%s\nname=%s\nversion=%s\npublisher=Example Publisher\nscope=user\nlicense=0\nshortcut=bin\\app.exe\ncodepage=65001\nfolder=empty\\inner\n' \
    "$ID" "$NAME" "$version" >"$first/Installer/QXSetup.ini"
  "$QXARC" create -q -C "$first" "$WORK/first-$version.qxa" Installer
  "$QXARC" create -q --codepage utf-8 -C "$tree" "$WORK/tree-$version.qxa" .
  "$QXARC" setup -q --stub "$STUB" -o "$out" "$WORK/first-$version.qxa" "$WORK/tree-$version.qxa"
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

# Runs the installer of setup $1 with the switches that follow; prints its
# exit code.
install() {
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
  "$WINE" reg query "$KEY" /v "$1" 2>/dev/null </dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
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
[ "$FROM" = yes ] && echo "stock installer: setups made with qxarc setup --from"

# A relative /D= is refused.
code=$(install "$WORK/setup-1.0.exe" /S "/LOG=$(winpath "$LOG")" '/D=relative\folder')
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
echo "stock installer: 1.0 installed silently (unquoted /D=), tree equal, read-only kept, entry and shortcut present"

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
code=$(install "$WORK/setup-1.1.exe" /S "/LOG=$(winpath "$LOG")")
if [ -n "$HOLD" ]; then
  touch "$WORK/release"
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
code=$(install "$WORK/setup-1.2.exe" /S "/LOG=$(winpath "$LOG")" "/D=$TARGET_WIN")
[ "$code" -eq $((1603 % 256)) ] || fail "the damaged setup exited with $code, not 1603"
tail -n 1 "$LOG" | grep -q "nothing was changed" || fail "the damaged setup: the log ends with $(tail -n 1 "$LOG")"
diff -r "$snapshot" "$TARGET" >&2 || fail "the damaged setup changed the installation"
[ "$(entry_value DisplayVersion)" = 1.1 ] || fail "the damaged setup: the entry's version is '$(entry_value DisplayVersion)'"
no_leftovers "the damaged setup"
echo "stock installer: a damaged member gives 1603 and leaves the 1.1 installation and entry as they were"

# Silent uninstall through QuietUninstallString: a file the user added stays
# with its folder; everything else goes, the shortcut and the entry too.
printf 'mine\n' >"$TARGET/user notes.txt"
program=${quiet#\"}
program=${program%%\"*}
eval "set -- ${quiet#\"$program\"}"
code=0
"$WINE" "$program" "$@" </dev/null >/dev/null 2>&1 || code=$?
"$WINESERVER" -w
[ "$code" -eq 0 ] || fail "the silent uninstall exited with $code"
left=$(cd "$TARGET" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$left" = "./user notes.txt " ] || fail "the uninstall left: $left"
[ ! -e "$shortcut" ] || fail "the uninstall left the shortcut"
[ -z "$(entry_value DisplayName)" ] || fail "the uninstall left the entry"
rm "$TARGET/user notes.txt"
echo "stock installer: uninstalled silently through QuietUninstallString; the user's file stayed, the rest is gone"
