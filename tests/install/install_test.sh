#!/usr/bin/env bash
# The install tree: `cmake --install` into a prefix, the prefix moved
# elsewhere, then a host program built against it with find_package(qxinst)
# and with pkg-config, and qxarc finding its Setup stub in the moved tree.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR CXX [EXTRA_CXX_FLAGS]
set -euo pipefail
build=$1 source=$2 cxx=$3 flags=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/qx-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/qxarc libexec/qxinst/Setup lib/cmake/qxinst/qxinstConfig.cmake lib/cmake/qxinst/qxinstTargets.cmake \
         lib/pkgconfig/qxinst.pc include/qxinst/archive/inst_compress.h include/qxinst/qxinst.h \
         include/qxinst/platform/stream.h include/qxinst/installer/member_path.h lib/libqxinstaller.a \
         share/man/man1/qxarc.1; do
  [ -e "$work/prefix/$f" ] || fail "not installed: $f"
done
# Each component installs its own part alone.
for component in tools:bin/qxarc stub:libexec/qxinst/Setup development:lib/pkgconfig/qxinst.pc; do
  name=${component%%:*} file=${component#*:}
  cmake --install "$build" --component "$name" --prefix "$work/only-$name" >/dev/null
  [ -e "$work/only-$name/$file" ] || fail "the $name component does not install $file"
  [ "$(find "$work/only-$name" -type f | wc -l)" -lt "$(find "$work/prefix" -type f | wc -l)" ] ||
    fail "the $name component installs everything"
  rm -rf "$work/only-$name"
done

echo "== the public headers, and only they"
public="archive/archive_format.h archive/archive_reader.h archive/archive_writer.h archive/inst_compress.h
archive/setup_payload.h codec/codec_settings.h codec/errors.h codec/method.h installer/file_io.h installer/member_names.h
installer/member_path.h installer/setup_package.h platform/component.h platform/exceptions.h platform/stream.h qxinst.h"
# The host-codec layer's header, when the build has the layer.
if grep -q '^QX_HOST_CODECS:BOOL=ON' "$build/CMakeCache.txt"; then public="$public hostcodec/host_codecs.h"; fi
installed=$(cd "$work/prefix/include/qxinst" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
expected=$(printf '%s\n' $public | LC_ALL=C sort)
[ "$installed" = "$expected" ] ||
  fail "the installed headers differ from the public ones:$(diff <(echo "$expected") <(echo "$installed") | sed -n 's/^[<>]/&/p' | tr '\n' ' ')"
# Each one alone, with the include roots a host gets (include/qxinst for
# "archive/...", include/ for <qxinst/qxinst.h>).
for h in $public; do
  # shellcheck disable=SC2086
  printf '#include "%s"\n#include "%s"\n' "$h" "$h" |
    "$cxx" -std=c++20 $flags -Wall -Wextra -Werror -fsyntax-only -I"$work/prefix/include/qxinst" -I"$work/prefix/include" -x c++ - ||
    fail "$h does not compile on its own"
done
printf '#include <qxinst/qxinst.h>\nint main() { qx::TQXInstCompress c; qx::TMemoryStream m; (void)c; (void)m; return qx::MemberRelativePath("a").empty(); }\n' |
  "$cxx" -std=c++20 -fsyntax-only -I"$work/prefix/include/qxinst" -I"$work/prefix/include" -x c++ - ||
  fail "the umbrella header <qxinst/qxinst.h> does not compile"
# Moved: nothing may point into the old place.
mv "$work/prefix" "$work/moved"
prefix="$work/moved"

echo "== find_package(qxinst)"
cmake -S "$source/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
      -DQX_EXAMPLE="$source/docs/example/installer_example.cpp" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" "$work/a.qxa"
"$prefix/bin/qxarc" test "$work/a.qxa" >/dev/null || fail "qxarc cannot read the consumer's archive"

echo "== pkg-config"
if command -v pkg-config >/dev/null; then
  cflags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags qxinst)
  libs=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --libs qxinst)
  incdir=$(printf '%s\n' $cflags | sed -n 's/^-I//p' | head -n 1)
  [ -n "$incdir" ] && [ "$(realpath "$incdir")" = "$(realpath "$prefix/include/qxinst")" ] ||
    fail "pkg-config --cflags gives '$cflags', not the moved prefix's include/qxinst"
  # shellcheck disable=SC2086
  "$cxx" -std=c++20 $flags $cflags "$source/tests/install/consumer/main.cpp" -o "$work/consumer-pc" $libs
  # A shared library in a prefix of its own is found through the loader path.
  LD_LIBRARY_PATH="$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$work/consumer-pc" "$work/b.qxa"
else
  echo "pkg-config not installed: skipped"
fi

echo "== qxarc setup finds the stub in the moved tree"
mkdir -p "$work/stage/Installer"
printf 'an installer\n' >"$work/stage/Installer/QXInstall.exe"
"$prefix/bin/qxarc" create -q -C "$work/stage" "$work/app.qxa" .
"$prefix/bin/qxarc" setup -o "$work/setup-app" "$work/app.qxa"
stub_size=$(wc -c <"$prefix/libexec/qxinst/Setup")
[ "$(wc -c <"$work/setup-app")" -gt "$stub_size" ] || fail "the setup is no larger than the stub"

echo "== --stub-for finds a Windows stub installed into the same prefix"
# The native stub stands in for a mingw build's, installed where its stub
# component puts it; qxarc only looks it up.
mkdir -p "$prefix/libexec/qxinst/win32"
cp "$prefix/libexec/qxinst/Setup" "$prefix/libexec/qxinst/win32/Setup.exe"
"$prefix/bin/qxarc" setup -q --stub-for win32 -o "$work/setup-win32" "$work/app.qxa"
cmp -s -n "$stub_size" "$work/setup-win32" "$work/setup-app" || fail "--stub-for win32 did not take win32/Setup.exe"
if "$prefix/bin/qxarc" setup --stub-for win64 -o "$work/setup-win64" "$work/app.qxa" 2>"$work/err"; then
  fail "--stub-for win64 succeeded without a win64 stub"
fi
grep -q "win64/Setup.exe: no Setup launcher for win64 here: install the stub component" "$work/err" ||
  fail "the message for a missing win64 stub: $(cat "$work/err")"

echo "== the API reference's example installs archives 2 and 3 of a setup, else archive 1"
mkdir -p "$work/data/docs/deep" "$work/data3"
printf 'read me\n' >"$work/data/readme.txt"
seq 1 3000 >"$work/data/docs/deep/numbers.txt"
printf 'third\n' >"$work/data3/third.txt"
"$prefix/bin/qxarc" create -q -C "$work/data" "$work/data.qxa" .
"$prefix/bin/qxarc" create -q -C "$work/data3" "$work/data3.qxa" .
"$prefix/bin/qxarc" setup -q -o "$work/setup-data" "$work/app.qxa" "$work/data.qxa" "$work/data3.qxa"
cp "$work/app.qxa" "$work/QXI1.tmp"
QXINSTALL_TARGET="$work/target" "$work/consumer/installer_example" "/SOURCE=$work/setup-data" "/DATA=$work/QXI1.tmp" \
  >/dev/null || fail "the example installer failed"
cp "$work/data3/third.txt" "$work/data/"
diff -r "$work/data" "$work/target" >/dev/null || fail "the example installed other files: $(diff -r "$work/data" "$work/target")"
[ ! -e "$work/QXI1.tmp" ] || fail "the example left the /DATA= archive behind"
# Archive 1 alone: its members but the installer from the /DATA= copy.
printf 'with the installer\n' >"$work/stage/beside.txt"
"$prefix/bin/qxarc" create -q -C "$work/stage" "$work/QXI2.tmp" .
"$prefix/bin/qxarc" setup -q -o "$work/setup-one" "$work/QXI2.tmp"
QXINSTALL_TARGET="$work/target-one" "$work/consumer/installer_example" "/SOURCE=$work/setup-one" "/DATA=$work/QXI2.tmp" \
  >/dev/null || fail "the example failed on a setup without archive 2"
[ "$(cd "$work/target-one" && find . -type f)" = "./beside.txt" ] ||
  fail "the example installed from archive 1: $(cd "$work/target-one" && find . -type f | tr '\n' ' ')"

echo "== without a stub anywhere the error names --stub"
mkdir -p "$work/lonely/bin"
cp "$prefix/bin/qxarc" "$work/lonely/bin/"
[ -z "$(ldd "$work/lonely/bin/qxarc" 2>/dev/null | grep libqx)" ] || fail "qxarc links the shared library"
[ -z "$(ldd "$prefix/libexec/qxinst/Setup" 2>/dev/null | grep libqx)" ] || fail "the Setup stub links the shared library"
if "$work/lonely/bin/qxarc" setup -o "$work/setup-2" "$work/app.qxa" 2>"$work/err"; then fail "setup without a stub succeeded"; fi
grep -q -- "--stub" "$work/err" || fail "the message does not name --stub: $(cat "$work/err")"
[ ! -e "$work/setup-2" ] || fail "a setup was written"
echo "install test passed"
