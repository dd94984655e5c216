#!/usr/bin/env bash
# Builds the benchmark in Release (build-bench/) and prints its table. The
# corpus is ../shared/corpus beside the project when it is there; otherwise
# the benchmark runs on generated data and says so. Extra arguments go to
# qxbench (for example --decode-reps 9, --no-setup; --help lists them).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh" cmake make g++ pkg-config zlib1g-dev liblhasa-dev libdeflate-dev
source "$root/bench/common.sh"
bench_build qxbench qxbench-installer Setup
exec "$build/bench/qxbench" --corpus "$root/../shared/corpus" "$@"
