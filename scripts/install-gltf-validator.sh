#!/usr/bin/env bash
# Installs the glTF validator (npm package gltf-validator) that the model-file tests
# run with the machine's Node.js, into <build dir>/node-tools. Does nothing when it
# is already there, so the tests keep working offline once it is installed.
# Usage: scripts/install-gltf-validator.sh [build dir]   (default: build/ of the repository)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
target="$build/node-tools"
version=2.0.0-dev.3.10

if [[ -f "$target/node_modules/gltf-validator/package.json" ]]; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "npm is not installed: the glTF validator tests will be skipped only if node is absent too" >&2
  exit 0
fi
mkdir -p "$target"
npm install --prefix "$target" --no-audit --no-fund --silent "gltf-validator@$version"
