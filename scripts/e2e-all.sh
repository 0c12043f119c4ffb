#!/usr/bin/env bash
# Builds the project and runs only the end-to-end tests, on both synthetic kits: the
# minimal kit (label e2e) and the full kit, one avatar per subtype plus haircuts and
# blendshapes (label e2e-full). scripts/test.sh runs them too, with everything else.
# CTest generates and packs each kit first.
# CTEST_PARALLEL_LEVEL limits the parallel jobs (default: one per core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
export OMP_WAIT_POLICY=PASSIVE
cd "$root/build"
ctest --output-on-failure --parallel "${CTEST_PARALLEL_LEVEL:-$(nproc)}" --timeout 1800 -L '^e2e'
