#!/usr/bin/python3
"""The default avatar from the sample portrait: wall time, peak memory and stage times.

Runs build/bin/vantor-avatar on data/sample-portrait.png with a resources folder
(by default build/demo-resources, the full synthetic kit that scripts/demo.sh packs),
REPEAT times for each CPU set, and prints per run and the medians: the wall time, the
peak resident memory of the program, and the time of each stage. The stages are
bounded by the progress lines the program prints ("Progress: N%"): a stage's time is
the time from the previous progress line to its own, taken as the line arrives; the
last one, "end", runs from the last progress line to the program's exit (the levels of
detail of -lod and the posed models of -morphPosesDir are made there). The load
average is printed at the start, after each run and at the end.

The program has no thread-count option: "2 threads" means the run is pinned to two
CPUs (taskset), "all" means no pinning. With --formats each CPU set runs once per
model format ("-f <format>" added to the options), to compare whole runs that differ
only in the format they write. All variants are interleaved, in an order that turns
round from one repetition to the next, so that every variant sees the same machine load;
the summary then gives each format's median wall time over the first format's, and the
median over the repetitions of the two runs' ratio within each.

Usage: benchmarks/avatar/avatar_timing.py [--resources build/demo-resources]
       [--cpus 0,1:all] [--formats ply:fbx] [--repeat 3] [--program build/bin/vantor-avatar]
       [-- options...]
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
        # After the last progress line: the levels of detail and posed models of -lod
        # and -morphPosesDir, and the exit.
        stages.append(("end", start + wall - last))
        code = os.waitstatus_to_exitcode(status)
        # ru_maxrss is in kilobytes on Linux; with taskset the figure is taskset's
        # child, which exec'd into the program, so it is the program's own.
        return {"code": code, "wall": wall, "peak_mb": usage.ru_maxrss / 1024.0, "stages": stages}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--resources", default=os.path.join(ROOT, "build", "demo-resources"))
    parser.add_argument("--cpus", default="0,1:all", help="CPU sets separated by ':' ('all' = no pinning)")
    parser.add_argument("--formats", default="", help="model formats separated by ':' (none: the options decide)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "bin", "vantor-avatar"))
    parser.add_argument("extra", nargs="*", help="options passed to the program")
    args = parser.parse_args()

    formats = args.formats.split(":") if args.formats else [None]
    variants = [(cpus, fmt) for cpus in args.cpus.split(":") for fmt in formats]

    def label(variant):
        cpus, fmt = variant
        return f"cpus {cpus}" + (f", {fmt}" if fmt else "")

    runs = {variant: [] for variant in variants}
    print(f"load average at the start: {os.getloadavg()}", flush=True)
    for repetition in range(args.repeat):
        shift = repetition % len(variants)
        for variant in variants[shift:] + variants[:shift]:
            cpus, fmt = variant
            extra = args.extra + (["-f", fmt] if fmt else [])
            result = run_once(args.program, args.resources, cpus, extra)
            runs[variant].append(result)
            print(f"{label(variant)}: exit {result['code']}, {result['wall']:.2f} s, {result['peak_mb']:.0f} MB, "
                  f"load {os.getloadavg()[0]:.1f}", flush=True)
            if result["code"] != 0:
                print("the program failed; figures of a failed run are not a benchmark", file=sys.stderr)
                return 1

    print(f"\nload average at the end: {os.getloadavg()}")
    for variant in variants:
        results = runs[variant]
        print(f"\n== {label(variant)}: median of {len(results)} runs")
        print(f"wall {statistics.median(r['wall'] for r in results):.2f} s, "
              f"peak {statistics.median(r['peak_mb'] for r in results):.0f} MB")
        print("stage ending at progress | seconds (median)")
        for k, (name, _) in enumerate(results[0]["stages"]):
            values = [r["stages"][k][1] for r in results if k < len(r["stages"])]
            print(f"{name:>8} | {statistics.median(values):.3f}")
    if len(formats) > 1:
        # The paired figure compares the runs of one repetition, which follow each other:
        # it stays steadier than the ratio of medians while the machine's load drifts.
        print("\n== whole runs against the first format: ratio of medians; median of the ratios within repetitions")
        for cpus in args.cpus.split(":"):
            first = runs[(cpus, formats[0])]
            reference = statistics.median(r["wall"] for r in first)
            for fmt in formats[1:]:
                wall = statistics.median(r["wall"] for r in runs[(cpus, fmt)])
                paired = statistics.median(r["wall"] / f["wall"] for r, f in zip(runs[(cpus, fmt)], first))
                print(f"cpus {cpus}: {fmt} {wall:.2f} s / {formats[0]} {reference:.2f} s = {wall / reference:.3f}; "
                      f"paired {paired:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
