#!/usr/bin/env bash
# Drives the stock installer's wizard from the keyboard alone, under Xvfb
# and wine64, through every page, taking a screenshot of each:
#   tests/windows/wizard_under_xvfb.sh HARNESS_EXE SCREENSHOT_DIR [QXARC SETUP_STUB QXINSTALL_EXE]
# HARNESS_EXE is the wizard over the fake engine (qx_wizard_harness.exe).
# Four runs over it: an install through welcome, licence, folder, progress and
# finish ("Run" ticked: the program must start), exit 0 and the files in
# place; a cancel on the progress page, confirmed, exit 1602 and nothing
# left; Browse opening the folder picker and Esc closing it, a relative
# folder refused, then a failing install whose reason the
# finish page shows, exit 1603; at 144 DPI the window grows by half, and Esc
# on the welcome page, confirmed, gives 1602. Given the native qxarc, a
# Setup.exe and the stock installer, a fifth run makes a setup with qxarc
# setup --from and installs it through the window with the real engine: the
# tree in place, the program started, the uninstall entry written; a sixth
# cancels the real engine on the progress page, held there by a large file:
# exit 1602, nothing left, no entry; a seventh starts run 5's Uninstall.exe
# without arguments, as a double-click does: asked, all removed, the entry
# too. Installs Xvfb, xdotool
# and ImageMagick when missing. Every wait polls the screen or the disk,
# bounded by a timeout.
set -euo pipefail
[ $# -eq 2 ] || [ $# -eq 5 ] ||
  { echo "usage: $0 HARNESS_EXE SCREENSHOT_DIR [QXARC SETUP_STUB QXINSTALL_EXE]" >&2; exit 2; }
HARNESS=$(realpath "$1")
SHOTS=$(realpath -m "$2")
REAL=()
[ $# -eq 5 ] && REAL=("$(realpath "$3")" "$(realpath "$4")" "$(realpath "$5")")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

if [ -z "${QX_WIZARD_UNDER_XVFB:-}" ]; then
  bash "$ROOT/scripts/deps.sh" xvfb xdotool imagemagick xauth
  # A screen of its own; xvfb-run picks a free display number and stops the
  # server afterwards.
  exec env QX_WIZARD_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash "$0" "$HARNESS" "$SHOTS" "${REAL[@]}"
fi
# Non-ASCII names reach the Linux side as UTF-8 only under a UTF-8 locale.
export LC_ALL=C.UTF-8

fail() { echo "wizard_under_xvfb: $*" >&2; exit 1; }
WINE=$(command -v wine || command -v wine64 || true)
[ -n "$WINE" ] || WINE=/usr/lib/wine/wine64
WINESERVER=$(command -v wineserver || true)
[ -n "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver
[ -x "$WINE" ] || fail "wine not found"
[ -f "$HARNESS" ] || fail "no $HARNESS"

# A wine prefix of its own, whatever the caller uses: this one must see the
# virtual screen. Wine draws the title bar itself (there is no window
# manager), so that the screenshots show the window's caption.
WINEPREFIX=$(mktemp -d /tmp/qx-wizard-wine.XXXXXX)
WORK=$(mktemp -d /tmp/qx-wizard.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX" "$WORK"
}
trap cleanup EXIT
"$WINE" wineboot -i >/dev/null 2>&1 || fail "wineboot failed"
"$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1 || true
"$WINESERVER" -w
mkdir -p "$SHOTS"
rm -f "$SHOTS"/*.png

TITLE="Sample App 1.2.0 Setup"
DRIVE_C="$WINEPREFIX/drive_c"
# The product's icon, as a setup would carry it.
convert -size 48x48 xc:none -fill '#2a6fdb' -draw 'roundrectangle 2,2 45,45 8,8' -fill white \
  -draw 'rectangle 14,12 34,16' -draw 'rectangle 14,22 34,26' -draw 'rectangle 14,32 28,36' "$WORK/product.ico"

# Polls COMMAND until it succeeds; fails naming WHAT after SECONDS.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "timed out after ${seconds}s waiting for $what"
    sleep 0.2
  done
}
windows_named() { xdotool search --name "^$TITLE\$" 2>/dev/null | wc -l; }
window_count_is() { [ "$(windows_named)" -eq "$1" ]; }
screen() { import -window root "$1"; }
# Pixels that differ between two screenshots; a blinking caret is a few.
differing() { compare -metric AE "$1" "$2" null: 2>&1 | sed 's/[^0-9].*//' || true; }
screen_changed_from() {
  screen "$WORK/now.png"
  [ "$(differing "$1" "$WORK/now.png")" -gt 40 ]
}
screen_settled() {
  screen "$WORK/a.png"
  sleep 0.3
  screen "$WORK/b.png"
  [ "$(differing "$WORK/a.png" "$WORK/b.png")" -le 40 ]
}
# Presses keys and waits until the window shows their effect and is still.
press() {
  screen "$WORK/before.png"
  xdotool key --delay 60 "$@"
  wait_for 30 "the window to answer $*" screen_changed_from "$WORK/before.png"
  wait_for 30 "the window to settle after $*" screen_settled
}
# Saves the wizard as SHOTS/NAME.png: the screen cut to its largest window
# of that title, the wizard's own, over which a message box is centred.
# With TITLE, the window of that title instead.
shot() {
  local name=$1 title=${2:-$TITLE} id best=0 geometry=""
  for id in $(xdotool search --name "^$title\$"); do
    eval "$(xdotool getwindowgeometry --shell "$id")"
    if [ $((WIDTH * HEIGHT)) -gt "$best" ]; then
      best=$((WIDTH * HEIGHT))
      geometry="${WIDTH}x${HEIGHT}+${X}+${Y}"
    fi
  done
  [ -n "$geometry" ] || fail "no window to take $name from"
  screen "$WORK/full.png"
  convert "$WORK/full.png" -crop "$geometry" +repage "$SHOTS/$name.png"
  echo "wizard_under_xvfb: $SHOTS/$name.png"
}
# Starts the harness with its environment (NAME=VALUE...) in the background.
start() {
  start_program "$HARNESS" "/ICON=Z:${WORK//\//\\}\\product.ico" "$@"
}
# Starts PROGRAM with ARGUMENT (none when empty) and the environment
# NAME=VALUE... in the background; waits for its window.
start_program() {
  local command=("$WINE" "$1")
  [ -n "$2" ] && command+=("$2")
  shift 2
  env "$@" "${command[@]}" </dev/null &
  WIZARD_PID=$!
  wait_for 60 "the wizard's window" window_count_is 1
  wait_for 30 "the wizard to settle" screen_settled
}
finish_run() {
  local expected=$1 code=0
  wait "$WIZARD_PID" || code=$?
  "$WINESERVER" -w
  # wine hands a Linux caller the exit code's low byte (1602 arrives as 66).
  [ "$code" -eq $((expected % 256)) ] || fail "the wizard exited with $code, expected $expected (mod 256: $((expected % 256)))"
}
# The folder page starts with the proposed folder selected: typing replaces it.
type_folder() { xdotool type --delay 15 "$1"; wait_for 10 "the folder typed" screen_settled; }

# 1. An install from start to finish.
TARGET="$DRIVE_C/qxwizard/Sample App"
start QX_FAKE_BLOCK_MS=120
shot 1-welcome
press Return
shot 2-license
# Next stays off until the licence is accepted: Enter changes nothing.
screen "$WORK/before.png"
xdotool key Return
sleep 1
screen "$WORK/after.png"
[ "$(differing "$WORK/before.png" "$WORK/after.png")" -le 40 ] || fail "Enter left the licence page before it was accepted"
press alt+a
shot 3-license-accepted
press alt+n
shot 4-folder
type_folder 'C:\qxwizard\Sample App'
# Install: the progress page moves until the end, so the disk tells where
# the install is.
xdotool key Return
wait_for 60 "the installation to be half-way" test -f "$TARGET/data/images/logo.png"
shot 5-progress
wait_for 120 "the last file" test -f "$TARGET/readme.txt"
wait_for 30 "the finish page" screen_settled
shot 6-finish
press Return  # Finish: the window closes
finish_run 0
for file in bin/app.exe bin/core.dll data/images/logo.png 'data/Übersicht.txt' lib/plugins/extra.dat readme.txt; do
  [ -f "$TARGET/$file" ] || fail "the install left no $file"
done
[ "$(stat -c %s "$TARGET/bin/core.dll")" -eq $((640 * 1024)) ] || fail "bin/core.dll is incomplete"
wait_for 30 "the program started by the finish page" test -f "$TARGET/bin/started.txt"
echo "wizard_under_xvfb: installed through every page, exit 0, the program started"

# 2. A cancel while the files are written: asked, confirmed, rolled back.
TARGET="$DRIVE_C/qxwizard/Cancelled App"
start QX_FAKE_BLOCK_MS=200 QX_FAKE_NO_LICENSE=1
press Return
type_folder 'C:\qxwizard\Cancelled App'
xdotool key Return
wait_for 60 "the first file" test -f "$TARGET/bin/app.exe"
xdotool key Escape
wait_for 30 "the question whether to cancel" window_count_is 2
wait_for 10 "the question to settle" screen_settled
shot 7-cancel-question
xdotool key y
wait_for 60 "the rollback" test ! -e "$TARGET"
wait_for 30 "the cancelled page" screen_settled
shot 8-cancelled
press Return
finish_run 1602
[ ! -e "$DRIVE_C/qxwizard/Cancelled App" ] || fail "the cancelled install left its folder"
echo "wizard_under_xvfb: cancelled on the progress page, exit 1602, nothing left"

# 3. A relative folder is refused; a failing install says why.
TARGET="$DRIVE_C/qxwizard/Failed App"
start QX_FAKE_BLOCK_MS=20 QX_FAKE_NO_LICENSE=1 QX_FAKE_FAIL_AT=3
press Return
# Browse (Alt+R) opens the system's folder picker; Esc closes it.
PICKER="Choose the destination folder"
picker_count_is() { [ "$(xdotool search --name "^$PICKER\$" 2>/dev/null | wc -l)" -eq "$1" ]; }
xdotool key alt+r
wait_for 30 "the folder picker" picker_count_is 1
wait_for 10 "the folder picker to settle" screen_settled
shot 9-browse "$PICKER"
xdotool key Escape
wait_for 30 "the folder picker to close" picker_count_is 0
wait_for 10 "the folder page" screen_settled
# The focus is back on Browse; Alt+D (the label's mnemonic) gives it to the
# folder field, its text selected, so that typing replaces it.
xdotool key alt+d
wait_for 10 "the folder field" screen_settled
type_folder 'Programs\Failed App'
xdotool key Return
wait_for 30 "the message about the relative folder" window_count_is 2
wait_for 10 "the message to settle" screen_settled
shot 10-relative-folder
press Return
wait_for 10 "the message to close" window_count_is 1
xdotool key alt+d
wait_for 10 "the folder field" screen_settled
type_folder 'C:\qxwizard\Failed App'
# The progress page moves until the install fails: once still, it is over.
press Return
[ ! -e "$TARGET" ] || fail "the failed install left its folder"
shot 11-failed
press Escape
finish_run 1603
echo "wizard_under_xvfb: a relative folder refused, a failed install reported, exit 1603"

# 4. At 144 DPI (150 %) the window grows with its font and its icon with the
# DPI; Esc on the welcome page asks, and leaving gives 1602.
width_of() { identify -format '%w' "$1"; }
"$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1 ||
  fail "cannot set the DPI"
"$WINESERVER" -w
start
shot 12-welcome-144dpi
ratio=$(( $(width_of "$SHOTS/12-welcome-144dpi.png") * 100 / $(width_of "$SHOTS/1-welcome.png") ))
[ "$ratio" -ge 135 ] && [ "$ratio" -le 165 ] || fail "at 144 DPI the window is $ratio % as wide as at 96 DPI"
xdotool key Escape
wait_for 30 "the question whether to leave" window_count_is 2
wait_for 10 "the question to settle" screen_settled
shot 13-leave-question-144dpi
xdotool key y
finish_run 1602
"$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
"$WINESERVER" -w
echo "wizard_under_xvfb: at 144 DPI the window is $ratio % as wide; Esc and Yes on the welcome page, exit 1602"

[ ${#REAL[@]} -eq 3 ] || exit 0
# 5. A setup made by qxarc setup --from, installed through the window by the
# real engine. Its program is a copy of the harness, which notes that it
# was started.
QXARC=${REAL[0]}
TREE="$WORK/tree"
mkdir -p "$TREE/bin" "$TREE/data/Überblick" "$TREE/empty"
cp "$HARNESS" "$TREE/bin/app.exe"
head -c 300000 /dev/urandom >"$TREE/data/payload.bin"
printf 'Grüße – Ω\n' >"$TREE/data/Überblick/notes.txt"
: >"$TREE/data/zero.dat"
printf 'SAMPLE APP LICENCE\n\nYou may install and use the program anywhere.\n' >"$WORK/licence.txt"
"$QXARC" setup -q --from "$TREE" -o "$WORK/SampleSetup.exe" --name "Sample App" --version 1.2.0 \
  --publisher "Example Software Ltd" --license "$WORK/licence.txt" --run bin/app.exe --icon "$WORK/product.ico" \
  --stub "${REAL[1]}" --installer "${REAL[2]}" || fail "qxarc setup --from failed"
TARGET="$DRIVE_C/qxreal/Sample App"
start_program "$WORK/SampleSetup.exe" ""
shot 14-real-welcome
press Return
press alt+a
press alt+n
type_folder 'C:\qxreal\Sample App'
shot 15-real-folder
xdotool key Return
wait_for 120 "the installation's record" test -f "$TARGET/QXUninstall.dat"
wait_for 30 "the finish page" screen_settled
shot 16-real-finish
press Return
finish_run 0
wait_for 30 "the program started by the finish page" test -f "$TARGET/bin/started.txt"
rm "$TARGET/bin/started.txt"
diff -r -x QXUninstall.dat -x Uninstall.exe "$TREE" "$TARGET" || fail "the installed tree differs from the setup's folder"
"$WINE" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\' /s </dev/null 2>/dev/null | tr -d '\r' |
  grep -q "DisplayName.*Sample App" || fail "no uninstall entry names Sample App"
echo "wizard_under_xvfb: a setup made by qxarc setup --from installed through the window by the real engine"

# 6. A cancel with the real engine: a gibibyte of zeros (a small setup, but
# seconds of writing) keeps the progress page up; confirmed, the engine
# stops inside the file and rolls back.
LARGE="$WORK/large"
mkdir -p "$LARGE/bin"
printf 'first\n' >"$LARGE/bin/a.txt"
head -c $((1024 * 1024 * 1024)) /dev/zero >"$LARGE/zz-large.bin"
"$QXARC" setup -q --from "$LARGE" -o "$WORK/LargeSetup.exe" --name "Large App" --version 1.0 \
  --stub "${REAL[1]}" --installer "${REAL[2]}" || fail "qxarc setup --from failed for the large setup"
rm -rf "$LARGE"
TITLE="Large App 1.0 Setup"
TARGET="$DRIVE_C/qxreal/Large App"
start_program "$WORK/LargeSetup.exe" ""
press Return
type_folder 'C:\qxreal\Large App'
xdotool key Return
wait_for 60 "the first file" test -f "$TARGET/bin/a.txt"
xdotool key Escape
wait_for 30 "the question whether to cancel" window_count_is 2
xdotool key y
wait_for 120 "the rollback" test ! -e "$TARGET"
wait_for 30 "the cancelled page" screen_settled
shot 17-real-cancelled
press Return
finish_run 1602
"$WINE" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\' /s </dev/null 2>/dev/null | tr -d '\r' |
  grep -q "DisplayName.*Large App" && fail "the cancelled install left an uninstall entry"
echo "wizard_under_xvfb: the real engine cancelled on the progress page, exit 1602, nothing left"

# 7. The installed Uninstall.exe of run 5, started without arguments as a
# double-click starts it: it asks (Yes), removes the installation, and
# finds the uninstall entry to remove in the installation's record.
TARGET="$DRIVE_C/qxreal/Sample App"
message_count_is() { [ "$(xdotool search --name '^Setup$' 2>/dev/null | wc -l)" -eq "$1" ]; }
"$WINE" "$TARGET/Uninstall.exe" </dev/null &
WIZARD_PID=$!
wait_for 60 "the uninstaller's question" message_count_is 1
wait_for 10 "the question to settle" screen_settled
shot 18-uninstall-question Setup
xdotool key y
wait_for 60 "the removal" test ! -e "$TARGET/QXUninstall.dat"
wait_for 30 "the uninstaller's message" message_count_is 1
wait_for 10 "the message to settle" screen_settled
shot 19-uninstalled Setup
xdotool key Return
finish_run 0
[ ! -e "$TARGET" ] || fail "Uninstall.exe left $(find "$TARGET" | tr '\n' ' ')"
"$WINE" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\' /s </dev/null 2>/dev/null | tr -d '\r' |
  grep -q "DisplayName.*Sample App" && fail "Uninstall.exe started without arguments left the uninstall entry"
echo "wizard_under_xvfb: Uninstall.exe started without arguments asked, removed the installation and its entry"
