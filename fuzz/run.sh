#!/usr/bin/env bash
# Builds the fuzz targets (build-fuzz/, clang with libFuzzer, AddressSanitizer
# with leak checking and UndefinedBehaviorSanitizer), writes their seed
# corpora and runs each target for SECONDS (default 60). Exits non-zero when
# any target reports a crash, a leak, a time-out or a failed check; the
# input that caused it is left in <build>/findings/. Installs clang and its
# runtimes through scripts/deps.sh when they are missing.
#
# Usage: fuzz/run.sh [SECONDS] [TARGET...]
#   QX_FUZZ_BUILD  build directory (default build-fuzz)
#   QX_FUZZ_JOBS   parallel build jobs (default 2)
#   QX_FUZZ_TMP    scratch directory of the targets (default /dev/shm)
#   QX_FUZZ_CXX    the clang++ to build with (default clang++)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-60}
shift || true
BUILD=${QX_FUZZ_BUILD:-build-fuzz}
FUZZ_CXX=${QX_FUZZ_CXX:-clang++}
ALL_TARGETS=(fuzz_archive_walk fuzz_expand fuzz_round_trip fuzz_locate_payload fuzz_qxarc_extract fuzz_host_codecs)
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=("${ALL_TARGETS[@]}")

# clang with its sanitizer and libFuzzer runtimes (the runtime package is
# named after clang's major version).
bash scripts/deps.sh cmake make g++ clang liblzma-dev libzstd-dev
CLANG_MAJOR=$("$FUZZ_CXX" --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
if [ -n "$CLANG_MAJOR" ]; then bash scripts/deps.sh "libclang-rt-$CLANG_MAJOR-dev"; fi

cmake -S fuzz -B "$BUILD" -DCMAKE_CXX_COMPILER="$FUZZ_CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
SEED_WRITERS=(make_seeds)
case " ${TARGETS[*]} " in *" fuzz_host_codecs "*) SEED_WRITERS+=(make_host_seeds) ;; esac
cmake --build "$BUILD" -j"${QX_FUZZ_JOBS:-2}" --target "${SEED_WRITERS[@]}" "${TARGETS[@]}"

SEEDS="$BUILD/seeds"
rm -rf "$SEEDS"
"$BUILD/make_seeds" "$SEEDS"
if [ -x "$BUILD/make_host_seeds" ]; then "$BUILD/make_host_seeds" "$SEEDS/fuzz_host_codecs"; fi
mkdir -p "$BUILD/findings"

# Inputs larger than a scan block reach the payload locator's block overlap;
# the others stay small so that each run is fast.
max_len() {
  case "$1" in
    fuzz_locate_payload) echo 40000 ;;
    fuzz_round_trip|fuzz_expand|fuzz_host_codecs) echo 32768 ;;
    *) echo 16384 ;;
  esac
}

# The targets write their inputs to files; memory-backed scratch space keeps
# them from waiting on the disk.
if [ -z "${QX_FUZZ_TMP:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then QX_FUZZ_TMP=/dev/shm; fi
# One directory for the whole run, removed at its end: libFuzzer's exit
# skips the targets' own clean-up.
SCRATCH=$(mktemp -d "${QX_FUZZ_TMP:-${TMPDIR:-/tmp}}/qxfuzz.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
export TMPDIR="$SCRATCH"

# The log goes through a pipe: a target may cap the size of the files it
# writes (fuzz_qxarc_extract does), and a cap on the log would cut off the
# final statistics or the report of a finding.
status=0
for target in "${TARGETS[@]}"; do
  corpus="$BUILD/corpus/$target"
  mkdir -p "$corpus"
  echo "== $target: ${SECONDS_PER_TARGET}s"
  if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 UBSAN_OPTIONS=print_stacktrace=1 \
      "$BUILD/$target" "$corpus" "$SEEDS/$target" \
      -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$target")" \
      -artifact_prefix="$BUILD/findings/$target-" -print_final_stats=1 \
      2>&1 | cat > "$BUILD/$target.log"; then
    echo "!! $target: finding (log: $BUILD/$target.log)"
    tail -n 40 "$BUILD/$target.log"
    status=1
  else
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)|^Done' "$BUILD/$target.log" || true
  fi
done
exit $status
