#!/usr/bin/python3
"""The default avatar from the sample portrait: wall time, peak memory and stage times.

Runs build/bin/vantor-avatar on data/sample-portrait.png with a resources folder
(by default build/demo-resources, the full synthetic kit that scripts/demo.sh packs),
REPEAT times for each CPU set, and prints per run and the medians: the wall time, the
peak resident memory of the program, and the time of each stage. The stages are
bounded by the progress lines the program prints ("Progress: N%"): a stage's time is
the time from the previous progress line to its own, taken as the line arrives.

The program has no thread-count option: "2 threads" means the run is pinned to two
CPUs (taskset), "all" means no pinning. Runs of the two sets are interleaved so that
both see the same machine load.

Usage: benchmarks/avatar/avatar_timing.py [--resources build/demo-resources]
       [--cpus 0,1:all] [--repeat 3] [--program build/bin/vantor-avatar] [-- options...]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_once(program, resources, cpus, extra):
    with tempfile.TemporaryDirectory() as out:
        command = [program, os.path.join(ROOT, "data", "sample-portrait.png"), os.path.join(out, "avatar"),
                   resources] + extra
        if cpus != "all":
            command = ["taskset", "-c", cpus] + command
        start = time.monotonic()
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        stages = []
        last = start
        for line in process.stdout:
            line = line.strip()
            if line.startswith("Progress: "):
                now = time.monotonic()
                stages.append((line[len("Progress: "):], now - last))
                last = now
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - start
        code = os.waitstatus_to_exitcode(status)
        # ru_maxrss is in kilobytes on Linux; with taskset the figure is taskset's
        # child, which exec'd into the program, so it is the program's own.
        return {"code": code, "wall": wall, "peak_mb": usage.ru_maxrss / 1024.0, "stages": stages}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--resources", default=os.path.join(ROOT, "build", "demo-resources"))
    parser.add_argument("--cpus", default="0,1:all", help="CPU sets separated by ':' ('all' = no pinning)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "bin", "vantor-avatar"))
    parser.add_argument("extra", nargs="*", help="options passed to the program")
    args = parser.parse_args()

    cpu_sets = args.cpus.split(":")
    runs = {cpus: [] for cpus in cpu_sets}
    for _ in range(args.repeat):
        for cpus in cpu_sets:
            result = run_once(args.program, args.resources, cpus, args.extra)
            runs[cpus].append(result)
            print(f"cpus {cpus}: exit {result['code']}, {result['wall']:.2f} s, {result['peak_mb']:.0f} MB", flush=True)
            if result["code"] != 0:
                print("the program failed; figures of a failed run are not a benchmark", file=sys.stderr)
                return 1

    print(f"\nload average at the end: {os.getloadavg()}")
    for cpus in cpu_sets:
        results = runs[cpus]
        print(f"\n== cpus {cpus}: median of {len(results)} runs")
        print(f"wall {statistics.median(r['wall'] for r in results):.2f} s, "
              f"peak {statistics.median(r['peak_mb'] for r in results):.0f} MB")
        print("stage ending at progress | seconds (median)")
        for k, (label, _) in enumerate(results[0]["stages"]):
            values = [r["stages"][k][1] for r in results if k < len(r["stages"])]
            print(f"{label:>8} | {statistics.median(values):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
