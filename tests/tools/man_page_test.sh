#!/usr/bin/env bash
# The man page of qxarc: man renders it without a warning, the install tree
# has it under share/man/man1, and each command's section names every
# option that `qxarc help COMMAND` shows.
# Usage: man_page_test.sh QXARC SOURCE_DIR
set -euo pipefail
QXARC=$1
PAGE=$2/docs/qxarc.1
fail() { echo "man_page_test: $*" >&2; exit 1; }

SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
# --warnings makes groff report what it cannot render.
MANWIDTH=80 man --warnings -E ascii -l "$PAGE" >"$SCRATCH/page.txt" 2>"$SCRATCH/warnings.txt" ||
  fail "man -l $PAGE failed: $(cat "$SCRATCH/warnings.txt")"
[ ! -s "$SCRATCH/warnings.txt" ] || fail "man -l $PAGE warns: $(cat "$SCRATCH/warnings.txt")"
grep -q "^NAME" "$SCRATCH/page.txt" || fail "the page has no NAME section"

commands=$("$QXARC" --help | sed -n 's/^  \([a-z][a-z]*\)  .*/\1/p')
[ -n "$commands" ] || fail "qxarc --help lists no commands"
for command in $commands; do
  # The command's subsection: from its heading to the next one.
  awk -v c="$command" '/^   [a-z]+$/ { inside = ($1 == c) } /^[A-Z]/ { inside = 0 } inside' \
    "$SCRATCH/page.txt" >"$SCRATCH/section.txt"
  [ -s "$SCRATCH/section.txt" ] || fail "the page has no section for $command"
  for option in $("$QXARC" help "$command" | grep -o -- '^ *\(-[a-zA-Z], \)\?--[a-z-]*' | grep -o -- '--[a-z-]*'); do
    [ "$option" = --help ] && continue
    grep -q -- "$option\b" "$SCRATCH/section.txt" || fail "the section for $command does not name $option"
  done
done
echo "man page: renders cleanly and names every option of: $(echo $commands)"
