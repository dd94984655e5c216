#!/usr/bin/env bash
# Times expanding the corpus as a user does, one process per file: `qxarc
# decode` of our LH5 and LZH bodies beside lhasa's `lha -p` of the same
# bodies in one-member LHA archives, both writing to /dev/null. Each is
# timed on a quiet machine and with a busy loop beside (one shell spinning on
# one core, as other work on a shared build machine would). Prints the median
# of REPS runs (default 7) of each whole set, in seconds, and the ratios.
#
# Usage: bench/decode_bench.sh [REPS] [CORPUS_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
reps=${1:-7}
corpus=${2:-$root/../shared/corpus}
bash "$root/scripts/deps.sh" cmake make g++ pkg-config zlib1g-dev liblhasa-dev libdeflate-dev lhasa bc
source "$root/bench/common.sh"
bench_build qxarc qxbench
qxarc="$build/tools/qxarc"
qxbench="$build/bench/qxbench"
bench_workdir qxdecodebench

files=()
if [ -d "$corpus" ]; then
  for f in "$corpus"/*; do
    [ -f "$f" ] && [ "$(basename "$f")" != MANIFEST ] && files+=("$f")
  done
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "no corpus at $corpus: timing some of the system's programs and headers instead"
  cat /usr/include/*.h > "$work/headers.h"
  files=("$work/headers.h" "$(command -v bash)" "$(command -v tar)")
fi

names=()
for f in "${files[@]}"; do names+=("$(basename "$f")"); done

# Bodies and their LHA archives, checked once with both tools.
for method in LH5 LZH; do
  lha_method=$([ $method = LH5 ] && echo -lh5- || echo -lh1-)
  for f in "${files[@]}"; do
    name=$(basename "$f")
    "$qxarc" encode -m $method "$f" "$work/$name.$method"
    "$qxbench" --wrap-lha $lha_method "$work/$name.$method" "$f" "$work/$name.$method.lzh"
    "$qxarc" decode -m $method -s "$(stat -c %s "$f")" "$work/$name.$method" - | cmp -s - "$f" ||
      { echo "qxarc decode of $name ($method) differs" >&2; exit 1; }
    lha -pq "$work/$name.$method.lzh" | cmp -s - "$f" ||
      { echo "lha -p of $name ($method) differs" >&2; exit 1; }
  done
done

# The command lines are made before the clock runs: only the two programs
# are timed, not the shell's work around them.
sizes=()
for f in "${files[@]}"; do sizes+=("$(stat -c %s "$f")"); done
ours() {  # method: every body through qxarc decode
  for i in "${!files[@]}"; do
    "$qxarc" decode -m "$1" -s "${sizes[i]}" "$work/${names[i]}.$1" - >/dev/null
  done
}
peer() {  # method: every archive through lha -p
  for i in "${!files[@]}"; do
    lha -pq "$work/${names[i]}.$1.lzh" >/dev/null
  done
}

median() {  # median wall time of $reps runs of a command, in seconds
  local times=()
  for _ in $(seq "$reps"); do
    local start end
    start=$(date +%s.%N)
    "$@"
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{ a[NR] = $1 } END { printf "%.3f", a[int((NR + 1) / 2)] }'
}

bytes=$(cat "${files[@]}" | wc -c)
echo "${#files[@]} files, $bytes bytes; median of $reps runs of the whole set, one process per file, seconds"
echo
echo "| method | machine | qxarc decode | lha -p | lha ÷ qxarc |"
echo "|---|---|---:|---:|---:|"
for method in LH5 LZH; do
  for state in quiet busy; do
    [ $state = busy ] && busy_start
    q=$(median ours $method)
    p=$(median peer $method)
    busy_stop
    label=$([ $state = busy ] && echo "busy loop beside" || echo quiet)
    printf '| %s | %s | %s | %s | %sx |\n' "$method" "$label" "$q" "$p" "$(ratio "$p" "$q")"
  done
done
