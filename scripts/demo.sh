#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it on the sample portrait.
# Extra arguments are passed on to the program (for example: -pipelineSubtype head -log).
# The output goes to build/demo-output; the resources folder is build/demo-resources.
# The script ends with the program's exit code.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

output="$root/build/demo-output"
resources="$root/build/demo-resources"
mkdir -p "$resources"

echo "Running: vantor-avatar data/sample-portrait.png build/demo-output build/demo-resources $*"
code=0
"$root/build/bin/vantor-avatar" "$root/data/sample-portrait.png" "$output" "$resources" "$@" || code=$?
echo "vantor-avatar exit code: $code"
if [ "$code" -eq 0 ]; then
  echo "Output files in $output:"
  ls -l "$output"
fi
exit "$code"
