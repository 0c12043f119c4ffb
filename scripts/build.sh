#!/usr/bin/env bash
# Configures and builds the project into build/ (Release, Ninja); arguments go to CMake.
# CMAKE_BUILD_PARALLEL_LEVEL limits the parallel jobs (default: one per core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$root/build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
