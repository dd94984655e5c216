#!/usr/bin/env bash
# Times qxarc on many-file trees beside tar with gzip: create with the default
# number of jobs and with one, extract, and tar czf / tar xzf on the same
# tree. The trees are one the script generates (text-like and binary-like
# files of mixed sizes), 100,000 small files (200 folders of 500 files of
# about 45 bytes) and the system's C header tree when it is there, without
# the names an archive cannot hold. Each tree is timed on a quiet machine
# and again with a busy loop running beside (one shell spinning on one
# core, as other work on a shared build machine would). Prints the best of
# REPS runs (default 3) of each in seconds, and the ratios.
#
# Usage: bench/tree_bench.sh [REPS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
reps=${1:-3}
bash "$root/scripts/deps.sh" cmake make g++ tar gzip bc
source "$root/bench/common.sh"
bench_build qxarc
qxarc="$build/tools/qxarc"
bench_workdir qxtreebench

# A generated tree: 1,200 files from 100 bytes to 200 KB (about 55 MB), three
# in four text-like (words of a fixed vocabulary, some lines repeated) and the
# rest binary-like (pieces of the system's programs) or random.
generate() {
  local dir=$1
  mkdir -p "$dir"
  awk -v dir="$dir" 'BEGIN {
    srand(12345)
    split("the of and to in archive member header body window match literal code table block " \
          "return static const int void size offset buffer stream file path name value error " \
          "struct class namespace include define if else while for switch case break", words, " ")
    n = length(words)
    for (f = 0; f < 900; f++) {
      size = int(100 * exp(log(2000) * rand()))
      path = sprintf("%s/t%02d/file%04d.txt", dir, f % 40, f)
      system("mkdir -p " dir "/" sprintf("t%02d", f % 40))
      out = ""; line = ""; written = 0
      while (written < size) {
        if (rand() < 0.1 && last != "") { line = last } else {
          line = ""; k = 4 + int(rand() * 10)
          for (i = 0; i < k; i++) line = line words[1 + int(rand() * n)] " "
        }
        print line > path; written += length(line) + 1; last = line
      }
      close(path)
    }
  }'
  local programs=(/usr/bin/*)
  local i=0
  for f in $(seq 0 299); do
    local sub="$dir/b$(printf %02d $((f % 20)))"
    mkdir -p "$sub"
    local size=$(( (f * 7919) % 200000 + 100 ))
    if (( f % 5 == 0 )); then
      head -c "$size" /dev/urandom > "$sub/rand$f.bin"
    else
      local prog=${programs[$(( (f * 31) % ${#programs[@]} ))]}
      head -c "$size" "$prog" > "$sub/prog$f.bin" 2>/dev/null || head -c "$size" /dev/urandom > "$sub/prog$f.bin"
    fi
  done
}

# 100,000 small files: 200 folders of 500 files of about 45 bytes, each a
# line of its own.
small_files() {
  local dir=$1
  mkdir -p "$dir"
  awk -v dir="$dir" 'BEGIN {
    for (d = 0; d < 200; d++) {
      sub_ = sprintf("%s/d%03d", dir, d)
      system("mkdir -p " sub_)
      for (f = 0; f < 500; f++) {
        path = sprintf("%s/f%03d.txt", sub_, f)
        printf "file %03d of folder %03d: small content %05d\n", f, d, d * 500 + f > path
        close(path)
      }
    }
  }'
}

# The header tree without names an archive cannot hold: ':' in a name, and
# names equal but for case (the second and later of each set).
headers() {
  local dir=$1
  cp -r /usr/include "$dir"
  find "$dir" -name '*:*' -exec rm -rf {} + 2>/dev/null || true
  (cd "$dir" && find . -type f | sort | awk '{ k = tolower($0); if (k in seen) print; seen[k] = 1 }' | xargs -r -d '\n' rm -f)
  find "$dir" -type l -delete
}

# The wall time of one run of a command, in seconds.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
smaller() { if [ -z "$1" ] || (( $(echo "$2 < $1" | bc -l) )); then echo "$2"; else echo "$1"; fi; }

best() {  # best wall time of $reps runs of a command, in seconds
  local best=""
  for _ in $(seq "$reps"); do best=$(smaller "$best" "$(timed "$@")"); done
  printf '%.3f' "$best"
}

# Best times of $reps extractions of the archives by qxarc and tar, taken in
# turns, each into a new empty directory; the trees are removed only after
# the last run, so that no run pays for the removal of the one before.
# Prints "qxarc tar".
best_extracts() {
  local qx="" tx=""
  for r in $(seq "$reps"); do
    mkdir -p "$work/xq$r" "$work/xt$r"
    sync
    qx=$(smaller "$qx" "$(timed "$qxarc" extract -q -C "$work/xq$r" "$work/a.qxa")")
    tx=$(smaller "$tx" "$(timed tar xzf "$work/a.tgz" -C "$work/xt$r")")
  done
  rm -rf "$work"/xq* "$work"/xt*
  sync
  printf '%.3f %.3f\n' "$qx" "$tx"
}

run_tree() {
  local label=$1 tree=$2
  local files bytes
  files=$(find "$tree" -type f | wc -l)
  bytes=$(du -sb "$tree" | cut -f1)
  local j1 jn tarc qx tx
  rm -f "$work/a.qxa" "$work/a.tgz"
  j1=$(best "$qxarc" create -q -j 1 "$work/a.qxa" -C "$tree" .)
  jn=$(best "$qxarc" create -q "$work/a.qxa" -C "$tree" .)
  tarc=$(best tar czf "$work/a.tgz" -C "$tree" .)
  read -r qx tx < <(best_extracts)
  printf '| %s | %d | %d | %s | %s | %sx | %s | %sx | %s | %s | %sx |\n' "$label" "$files" "$bytes" "$j1" "$jn" \
    "$(ratio "$j1" "$jn")" "$tarc" "$(ratio "$tarc" "$jn")" "$qx" "$tx" "$(ratio "$tx" "$qx")"
}

echo "cores: $(nproc), jobs by default: $(nproc), best of $reps runs, seconds"
echo
echo "| tree | files | bytes | create -j 1 | create | speed-up | tar czf | tar czf ÷ create | extract | tar xzf | tar xzf ÷ extract |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
generate "$work/generated"
small_files "$work/small"
trees=(generated "$work/generated" "100,000 small" "$work/small")
if [ -d /usr/include ]; then
  headers "$work/include"
  trees+=(/usr/include "$work/include")
fi
for ((t = 0; t < ${#trees[@]}; t += 2)); do
  run_tree "${trees[t]}" "${trees[t + 1]}"
  busy_start
  run_tree "${trees[t]}, busy loop beside" "${trees[t + 1]}"
  busy_stop
done
