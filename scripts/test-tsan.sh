#!/usr/bin/env bash
# Builds qxarc under ThreadSanitizer and runs its parallel create, test and
# extract over a small tree whose files all have different times, so that a
# data race between jobs fails here. The parallel archive must also equal
# the one-job archive byte for byte.
# GCC 12's ThreadSanitizer cannot start where the address-space layout is
# randomised with more than 28 bits: the runs go through setarch -R.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE_THREAD=ON -DQX_BUILD_TESTS=OFF \
  -DQX_WERROR=ON
cmake --build build-tsan -j"$JOBS" --target qxarc
qxarc="$PWD/build-tsan/tools/qxarc"

work=$(mktemp -d "${TMPDIR:-/tmp}/qx-tsan.XXXXXX")
trap 'rm -rf "$work"' EXIT
# 240 files in 4 directories, each an hour and a minute apart from the one
# before, so that every member has a stamp of its own.
for i in $(seq 0 239); do
  dir="$work/src/d$((i % 4))"
  mkdir -p "$dir"
  printf 'file %d %0*d\n' "$i" $((i * 7 % 400)) 0 >"$dir/f$i.txt"
  touch -d "@$((1000000000 + i * 3660))" "$dir/f$i.txt"
done

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}"
run() { setarch "$(uname -m)" -R "$qxarc" "$@"; }
for method in NON LH5; do
  run create -q -j 1 -m "$method" -C "$work/src" "$work/one.qxa" .
  run create -q -j 8 -m "$method" -C "$work/src" "$work/par.qxa" .
  cmp "$work/one.qxa" "$work/par.qxa" || { echo "create -j 8 -m $method differs from -j 1" >&2; exit 1; }
  run test -j 8 "$work/par.qxa" >/dev/null
  rm -rf "$work/out"
  run extract -q -j 8 -C "$work/out" "$work/par.qxa"
  diff -r "$work/src" "$work/out"
  # The times come back as they went in (to the two seconds DOS keeps).
  (cd "$work/src" && find . -type f -printf '%p %T@\n' | sort) | awk '{ print $1, int($2 / 2) }' >"$work/src.times"
  (cd "$work/out" && find . -type f -printf '%p %T@\n' | sort) | awk '{ print $1, int($2 / 2) }' >"$work/out.times"
  cmp "$work/src.times" "$work/out.times" || { echo "extract -j 8 -m $method: times differ" >&2; exit 1; }
done
echo "qxarc under ThreadSanitizer: no race."
