#!/usr/bin/env bash
# Builds the fuzz targets and runs each briefly from its seed corpus (28 s
# by default, QX_FUZZ_SECONDS to change it). Exits non-zero on any crash,
# leak, time-out or failed check; fuzz/run.sh installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash fuzz/run.sh "${QX_FUZZ_SECONDS:-28}"
echo "Fuzz targets ran without a finding."
