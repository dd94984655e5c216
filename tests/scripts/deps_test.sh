#!/usr/bin/env bash
# scripts/deps.sh: installs nothing when every tool is present, even when
# dpkg does not know them, and names what is missing on a machine without
# apt-get.
# Usage: deps_test.sh SOURCE_DIR
set -euo pipefail
deps="$1/scripts/deps.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/qx-deps-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# dpkg knows nothing, apt-get records that it was called.
mkdir -p "$work/fake"
printf '#!/bin/sh\nexit 1\n' >"$work/fake/dpkg-query"
printf '#!/bin/sh\necho "$@" >>"%s/apt-calls"\n' "$work" >"$work/fake/apt-get"
cp "$work/fake/apt-get" "$work/fake/sudo"
chmod +x "$work/fake/"*
PATH="$work/fake:$PATH" bash "$deps" cmake make g++ || fail "deps.sh failed with every tool present"
[ ! -e "$work/apt-calls" ] || fail "apt-get was run although every tool is present: $(cat "$work/apt-calls")"

# No apt-get at all (only what the script itself needs is on PATH).
mkdir -p "$work/bare"
for tool in id sed sort head grep; do ln -s "$(command -v "$tool")" "$work/bare/$tool"; done
if PATH="$work/bare" "$BASH" "$deps" no-such-tool-qx 2>"$work/err"; then fail "a missing tool went unnoticed"; fi
grep -q "missing: no-such-tool-qx" "$work/err" || fail "the message does not name what is missing: $(cat "$work/err")"
grep -q "no apt-get" "$work/err" || fail "the message does not say why nothing was installed: $(cat "$work/err")"
echo "deps test passed"
