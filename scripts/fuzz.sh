#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz) with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/, then runs each for the given time.
#
# Usage: scripts/fuzz.sh [seconds per target, default 600] [target ...]
#   targets are the names after "fuzz_" (ply_bin, gltf, ...); all when none is given.
# Environment: FUZZ_JOBS targets run side by side (default 2), FUZZ_BUILD_JOBS
# compile jobs (default 4).
#
# Each target starts from the seeds our writers produce and the collected inputs
# (../shared/fuzz-inputs and tests/fuzz/inputs, decoded) and keeps what it finds in
# build-fuzz/corpus/; a target with a dictionary (tests/fuzz/<target>.dict: names its
# input compares only inside a library) gets it as -dict=. Inputs are at most FUZZ_MAX_LEN bytes (default 65536): larger
# collected inputs stay out of the fuzzing corpus, where they would make every run
# slower (CTest replays them), and corpus files beyond it are read cut short.
# Logs go to build-fuzz/logs/, crashing inputs to build-fuzz/findings/; the summary
# gives executions, executions per second, coverage and findings per target. The exit
# code is 1 when any target found something.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
build="$root/build-fuzz"
jobs=${FUZZ_JOBS:-2}
build_jobs=${FUZZ_BUILD_JOBS:-4}
max_len=${FUZZ_MAX_LEN:-65536}

"$root/scripts/install-deps.sh" --fuzz

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -gline-tables-only"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$sanitizers -fsanitize=fuzzer-no-link" \
  -DCMAKE_CXX_FLAGS="$sanitizers -fsanitize=fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DVANTOR_FUZZ=ON -DVANTOR_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --parallel "$build_jobs" --target fuzz_targets fuzz_seeds

targets=("$@")
if ((${#targets[@]} == 0)); then
  for program in "$build"/tests/fuzz/fuzz_*; do
    targets+=("$(basename "$program" | sed 's/^fuzz_//')")
  done
fi

# Seeds from our own writers; the collected inputs decoded as their line 1 says.
"$build/tests/fuzz_seeds" "$build/seeds"
collected="$build/collected"
rm -rf "$collected"
mkdir -p "$collected" "$build/logs" "$build/findings"
replay_only=()
for file in "$root"/../shared/fuzz-inputs/*.b64 "$root"/tests/fuzz/inputs/*.b64; do
  [[ -e "$file" ]] || continue
  name=$(basename "$file" .b64)
  if head -n 1 "$file" | grep -q "gzip-compressed"; then
    tail -n +2 "$file" | base64 -d | gunzip > "$collected/$name"
  else
    tail -n +2 "$file" | base64 -d > "$collected/$name"
  fi
  if (($(stat -c %s "$collected/$name") > max_len)); then
    rm "$collected/$name"
    replay_only+=("$name")
  fi
done
if ((${#replay_only[@]} > 0)); then
  echo "collected inputs over $max_len bytes, replayed by CTest only: ${replay_only[*]}"
fi

export OMP_NUM_THREADS=1 OMP_WAIT_POLICY=PASSIVE
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {
  local target=$1
  local dict=()
  [[ -e "$root/tests/fuzz/$target.dict" ]] && dict=(-dict="$root/tests/fuzz/$target.dict")
  mkdir -p "$build/corpus/$target"
  rm -f "$build/findings/$target"-*
  "$build/tests/fuzz/fuzz_$target" "$build/corpus/$target" "$build/seeds/$target" "$collected" "${dict[@]}" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
    > "$build/logs/$target.log" 2>&1
}
export -f run_target
export root build seconds collected max_len

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target {}' || status=1

printf '%-14s %14s %8s %10s %9s\n' target executions exec/s coverage findings
for target in "${targets[@]}"; do
  log="$build/logs/$target.log"
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || true)
  speed=$(grep -o 'exec/s: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || true)
  found=$(find "$build/findings" -name "$target-*" | wc -l)
  ((found == 0)) || status=1
  printf '%-14s %14s %8s %10s %9s\n' "$target" "${runs:-?}" "${speed:-?}" "${cov:-?}" "$found"
done
exit $status
