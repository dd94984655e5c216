# What the bench scripts share; sourced, with root set to the project.
#
# bench_build TARGET...: builds the targets in Release in build-bench/.
# busy_start / busy_stop: a shell spinning on one core beside the timings,
#   as other work on a shared build machine would; stopped on exit too.
# bench_workdir NAME: a scratch directory, removed on exit.
# ratio A B: A / B with two decimals.

build="$root/build-bench"

bench_build() {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQX_BUILD_TESTS=OFF -DQX_SANITIZE=OFF >/dev/null
  cmake --build "$build" -j2 --target "$@" >/dev/null
}

busy=""
busy_start() { ( while :; do :; done ) & busy=$!; }
busy_stop() { if [ -n "$busy" ]; then kill "$busy" 2>/dev/null || true; wait "$busy" 2>/dev/null || true; busy=""; fi; }

work=""
bench_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
}
trap 'busy_stop; if [ -n "$work" ]; then rm -rf "$work"; fi' EXIT

ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }
