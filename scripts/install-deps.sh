#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds and tests with, when missing.
# Usage: scripts/install-deps.sh [--bench] [--fuzz] [--sanitize] [--list]
#   --bench adds the benchmark-only packages, --fuzz what scripts/fuzz.sh builds with,
#   --sanitize what the thread-sanitizer run of scripts/test.sh builds with;
#   --list prints the packages the other options select, one a line, and installs nothing
#   (tests/check_python_modules.py compares the scripts' imports with it)
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libopencv-dev libopencv-contrib-dev libeigen3-dev libflann-dev libxgboost-dev
  libjsoncpp-dev libgoogle-glog-dev libgflags-dev libcrypto++-dev zlib1g-dev libjpeg-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libdlib-dev            # vantor-hog-convert (scripts/test.sh builds the developer tools)
  assimp-utils           # independent reader that the model-file tests compare against
  blender                # its FBX and glTF importers check our model files, run headless
  # Python modules the scripts under tests/ import (tests/check_python_modules.py checks
  # that every one is listed here); Blender runs Debian's python3.
  python3 python3-numpy
)
list=false
for option in "$@"; do
  case "$option" in
    --bench) packages+=(libopenblas-dev python3-open3d libmeshoptimizer-dev) ;;  # peers the benchmarks compare against
    --fuzz) packages+=(clang-14 libclang-rt-14-dev libomp-14-dev) ;;  # libFuzzer and the sanitizers
    # clang and LLVM's OpenMP runtime, whose synchronisation ThreadSanitizer sees (libarcher)
    --sanitize) packages+=(clang-14 libclang-rt-14-dev libomp-14-dev) ;;
    --list) list=true ;;
    *) echo "unknown option: $option" >&2; exit 2 ;;
  esac
done

if $list; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js runs the glTF validator in the tests; any installed node will do.
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)  # installs the validator
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The glTF validator that the model-file tests run (npm; kept in the build tree).
"$(dirname "$0")/install-gltf-validator.sh"
