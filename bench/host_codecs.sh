#!/usr/bin/env bash
# The host codecs beside LH5 and the peers, on one set of files: archive
# sizes, the time to create them, and the time and peak memory to extract
# them. Prints one Markdown table row per line.
# Usage: bench/host_codecs.sh QXARC DIR [JOBS]
#   DIR: the files (for the DLL tree: a directory of copies of wine's
#   x86_64 DLLs; nothing of them belongs in the repository).
set -euo pipefail
QXARC=$1 DIR=$2 JOBS=${3:-2}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qxhostbench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
input=$(du -sb --apparent-size "$DIR" | cut -f1)
echo "| archive | bytes | × 7z | create s | extract s | extract peak RSS MB |"
echo "|---|---:|---:|---:|---:|---:|"
seconds() { /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>&1; cat "$WORK/time"; }
row() {  # name, archive file, create "s rss", extract "s rss"
  local name=$1 file=$2 create=$3 extract=$4
  local bytes; bytes=$(stat -c %s "$file")
  printf '| %s | %s | %s | %s | %s | %s |\n' "$name" "$bytes" \
    "$(awk -v a="$bytes" -v b="$sevenz" 'BEGIN { printf "%.3f", a / b }')" "${create%% *}" "${extract%% *}" \
    "$(awk -v k="${extract##* }" 'BEGIN { printf "%.0f", k / 1024 }')"
}
(cd "$DIR" && tar -cf "$WORK/all.tar" .)
c7=$(seconds 7z a -mx=9 -ms=on -mmt=1 "$WORK/a.7z" "$DIR/.")
sevenz=$(stat -c %s "$WORK/a.7z")
x7=$(seconds 7z x -y -o"$WORK/x7" "$WORK/a.7z")
row "7z a -mx=9 -ms=on -mmt=1 ($(7z i 2>/dev/null | sed -n 's/^7-Zip \[[0-9]*\] \([0-9.]*\).*/\1/p' | head -n 1))" "$WORK/a.7z" "$c7" "$x7"
cxz=$(seconds sh -c "xz -9e -T1 -c '$WORK/all.tar' > '$WORK/all.tar.xz'")
row "xz -9e (tar)" "$WORK/all.tar.xz" "$cxz" "$(seconds sh -c "xz -dc '$WORK/all.tar.xz' >/dev/null")"
czs=$(seconds sh -c "zstd -q -19 --long=27 -T1 -c '$WORK/all.tar' > '$WORK/all.tar.zst'")
row "zstd -19 --long=27 (tar)" "$WORK/all.tar.zst" "$czs" "$(seconds sh -c "zstd -q -d --long=27 -c '$WORK/all.tar.zst' >/dev/null")"
for variant in "lh5:-m lh5" "lzma:-m lzma" "lzma --solid:-m lzma --solid" "zstd:-m zstd" "zstd --solid:-m zstd --solid"; do
  name=${variant%%:*} args=${variant#*:}
  file="$WORK/${name// /}.qxa"
  # shellcheck disable=SC2086
  c=$(seconds "$QXARC" create -q -j"$JOBS" $args "$file" -C "$DIR" .)
  rm -rf "$WORK/x"
  x=$(seconds "$QXARC" extract -q -j"$JOBS" -C "$WORK/x" "$file")
  row "qxarc $name -j$JOBS" "$file" "$c" "$x"
done
echo
echo "input: $input bytes in $(find "$DIR" -type f | wc -l) files; 7z, xz and zstd on one thread"
