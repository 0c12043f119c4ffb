#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it on the sample portrait.
#
#   scripts/demo.sh [--all-subtypes] [program options...]
#
# The resources folder is build/demo-resources: the synthetic resource kit (full
# profile), generated into build/kit-plain and packed whenever the folder is missing or
# older than the generator. Extra arguments are passed on to the program (for example:
# -pipelineSubtype head -log). The output goes to build/demo-output.
#
# With --all-subtypes the program runs once per subtype of the kit, with the parameters
# files the generator writes to build/kit-params/<subtype>.json, into
# build/demo-output/<subtype>; the script then lists every exit code.
# The script ends with the program's exit code (the first non-zero one with --all-subtypes).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

all_subtypes=0
if [ "${1:-}" = "--all-subtypes" ]; then
  all_subtypes=1
  shift
fi

output="$root/build/demo-output"
resources="$root/build/demo-resources"
generator="$root/build/bin/vantor-make-resources"
if [ ! -d "$resources" ] || [ "$generator" -nt "$resources" ]; then
  echo "Generating the resource kit into build/kit-plain and packing it into build/demo-resources"
  "$generator" "$root/build/kit-plain" --profile full
  # Packed beside the old folder and swapped in whole: an interrupted run leaves no
  # half-packed folder that a later run would take as current.
  rm -rf "$resources.new"
  "$root/build/bin/vantor-pack" "$root/build/kit-plain" "$resources.new"
  rm -rf "$resources"
  mv "$resources.new" "$resources"
fi

run_program() {  # <output folder> [program options...]
  local out="$1"
  shift
  local code=0
  "$root/build/bin/vantor-avatar" "$root/data/sample-portrait.png" "$out" "$resources" "$@" || code=$?
  return "$code"
}

if [ "$all_subtypes" -eq 0 ]; then
  echo "Running: vantor-avatar data/sample-portrait.png build/demo-output build/demo-resources $*"
  code=0
  run_program "$output" "$@" || code=$?
  echo "vantor-avatar exit code: $code"
  if [ "$code" -eq 0 ]; then
    echo "Output files in $output:"
    ls -l "$output"
  fi
  exit "$code"
fi

params="$root/build/kit-params"
first_failure=0
summary=""
while IFS= read -r file; do
  subtype="${file#"$params/"}"
  subtype="${subtype%.json}"
  echo "Running subtype $subtype"
  code=0
  run_program "$output/$subtype" -paramsFile "$file" "$@" || code=$?
  summary+="$subtype: exit code $code"$'\n'
  if [ "$code" -ne 0 ] && [ "$first_failure" -eq 0 ]; then
    first_failure=$code
  fi
done < <(find "$params" -name '*.json' | sort)
printf '%s' "$summary"
exit "$first_failure"
