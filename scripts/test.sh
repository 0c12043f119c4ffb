#!/usr/bin/env bash
# Installs what is missing, builds everything (the developer tools included) and runs every
# test through CTest, the end-to-end runs of every subtype on the full kit included.
# Usage: scripts/test.sh [--sanitize=address|thread]
#   --sanitize=address  AddressSanitizer and UndefinedBehaviorSanitizer, built in build-asan/
#   --sanitize=thread   ThreadSanitizer, built in build-tsan/
# In a sanitizer run every report goes to a file under <build folder>/sanitizer-logs/
# (tests that capture standard error would otherwise swallow it), and the run fails
# when any report file appears, even if every test passed.
# CTEST_PARALLEL_LEVEL and CMAKE_BUILD_PARALLEL_LEVEL limit the parallel jobs
# (default: one per core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

sanitize=
for arg in "$@"; do
  case "$arg" in
    --sanitize=address | --sanitize=thread) sanitize=${arg#--sanitize=} ;;
    *)
      echo "usage: scripts/test.sh [--sanitize=address|thread]" >&2
      exit 2
      ;;
  esac
done

"$root/scripts/install-deps.sh"
jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}
# OpenMP threads sleep instead of spinning while they wait: tests run side by side, and
# on a small machine spinning threads starve each other (minutes instead of seconds).
export OMP_WAIT_POLICY=PASSIVE

if [[ -z "$sanitize" ]]; then
  # The developer tools are built too, so that a change that breaks them shows here; the
  # network drivers open windows, so they are compiled, never run.
  "$root/scripts/build.sh" -DVANTOR_DEV_TOOLS=ON -DVANTOR_BUILD_HOG_CONVERTER=ON
  cd "$root/build"
  ctest --output-on-failure --parallel "$jobs" --timeout 900
  exit 0
fi

compilers=()
case "$sanitize" in
  address) build="$root/build-asan" ;;
  thread)
    # ThreadSanitizer cannot see the synchronisation inside GCC's OpenMP runtime (libgomp
    # is not instrumented), so every parallel region would give false reports. The thread
    # run is built with clang and LLVM's OpenMP runtime instead, whose barriers, region
    # start and end, reductions and locks are announced to ThreadSanitizer by its
    # libarcher tool.
    build="$root/build-tsan"
    "$root/scripts/install-deps.sh" --sanitize
    compilers=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)
    export OMP_TOOL_LIBRARIES=/usr/lib/llvm-14/lib/libarcher.so
    ;;
esac
# Lightly optimised with line tables: the numeric tests are too slow unoptimised, and
# reports need file and line. Benchmarks are left out.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_SANITIZE="$sanitize" \
  "${compilers[@]}" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DVANTOR_BUILD_BENCHMARKS=OFF
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
"$root/scripts/install-gltf-validator.sh" "$build"

logs="$build/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
# Every process the tests start (death-test children, the program itself) inherits these.
export ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1"
# Only the address run has UndefinedBehaviorSanitizer. ThreadSanitizer's runtime reads
# UBSAN_OPTIONS too, after its own, and a log_path there would send its reports
# elsewhere: the thread run leaves the variable out.
if [[ "$sanitize" == address ]]; then
  export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1"
else
  unset UBSAN_OPTIONS
fi
# ignore_noninstrumented_modules: memory calls made inside uninstrumented libraries (the
# OpenMP runtime itself, OpenCV) are not checked; libarcher asks for it.
export TSAN_OPTIONS="log_path=$logs/tsan:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$root/scripts/tsan-suppressions.txt"

cd "$build"
status=0
# The full kit's runs (label e2e-full) are left out here: under the sanitizers each whole
# run takes minutes (2.5 to 7 under ThreadSanitizer).
ctest --output-on-failure --parallel "$jobs" --timeout 1800 -LE e2e-full || status=$?

reports=("$logs"/*)
if [[ -e "${reports[0]}" ]]; then
  echo "Sanitizer reports (${#reports[@]} files in $logs):" >&2
  for report in "${reports[@]}"; do
    echo "==== $report" >&2
    cat "$report" >&2
  done
  exit 1
fi
exit "$status"
