#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
cd "$root/build"
# OpenMP threads sleep instead of spinning while they wait: tests run side by side, and
# on a small machine spinning threads starve each other (minutes instead of seconds).
export OMP_WAIT_POLICY=PASSIVE
ctest --output-on-failure --parallel "$(nproc)" --timeout 900
