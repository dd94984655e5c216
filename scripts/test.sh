#!/usr/bin/env bash
# Builds and runs every test: the unit and end-to-end tests, the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the Windows
# builds with their tests under wine when that script is present.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh cmake make g++ libgtest-dev googletest pkg-config liblhasa-dev zlib1g-dev libdeflate-dev liblzma-dev libzstd-dev xz-utils zstd man-db groff-base
bash scripts/deps.sh acl  # setfacl: new files under a default ACL
JOBS=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_TESTS=ON -DQX_WERROR=ON
cmake --build build -j"$JOBS"
ctest --test-dir build --output-on-failure -j"$JOBS"

# Release (-O3) warns about other things than -O2; build it all, the bench
# with its peers included, warning-free.
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQX_BUILD_TESTS=ON -DQX_WERROR=ON
cmake --build build-release -j"$JOBS"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=ON -DQX_BUILD_TESTS=ON -DQX_WERROR=ON
cmake --build build-asan -j"$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j"$JOBS"

# qxarc's parallel paths under ThreadSanitizer.
bash scripts/test-tsan.sh

for extra in scripts/test-windows.sh scripts/test-fuzz.sh; do
  if [ -f "$extra" ]; then bash "$extra"; fi
done
# The README's recipes, with the builds above standing in for theirs.
bash tests/scripts/readme_recipes.sh .
echo "All tests passed."
