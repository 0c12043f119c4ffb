#!/usr/bin/python3
"""Peak memory and processor time of whole avatar runs, per program and subtype.

Runs each program (for example the build of two branches) on data/sample-portrait.png
with each subtype's parameters file (build/kit-params/<subtype>.json, written by the
resource generator), ROUNDS times, the runs of one round interleaved (every program and
subtype once per round) so that all see the same machine load. Prints every run and,
per program and subtype, the medians of: the peak resident memory, the processor time
(user + system, steadier than wall time on a shared machine), the wall time and the
one-minute load average read just before the run.

Usage: benchmarks/avatar/subtype_cost.py [--resources build/demo-resources]
       [--rounds 5] [--subtypes tindra/female,bust/mobile]
       [--program build/bin/vantor-avatar ...] [--output-root DIR]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def run_once(program, resources, params, output):
    command = [program, os.path.join(ROOT, "data", "sample-portrait.png"), output, resources, "-paramsFile", params]
    load = load_average()
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=dict(os.environ, OMP_WAIT_POLICY="PASSIVE"))
    _, status, usage = os.wait4(process.pid, 0)
    return {"code": os.waitstatus_to_exitcode(status), "wall": time.monotonic() - start,
            "cpu": usage.ru_utime + usage.ru_stime, "peak_mb": usage.ru_maxrss / 1024.0, "load": load}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--resources", default=os.path.join(ROOT, "build", "demo-resources"))
    parser.add_argument("--params", default=os.path.join(ROOT, "build", "kit-params"))
    parser.add_argument("--subtypes", default="tindra/female,bust/mobile")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--program", action="append", help="a program to run (repeatable)")
    parser.add_argument("--output-root", help="keep each run's output folder under this folder")
    args = parser.parse_args()
    programs = args.program or [os.path.join(ROOT, "build", "bin", "vantor-avatar")]
    subtypes = args.subtypes.split(",")

    results = {}
    with tempfile.TemporaryDirectory() as scratch:
        root = args.output_root or scratch
        for round_index in range(args.rounds):
            for subtype in subtypes:
                for p, program in enumerate(programs):
                    output = os.path.join(root, "p%d" % p, subtype.replace("/", "_"), "r%d" % round_index)
                    os.makedirs(os.path.dirname(output), exist_ok=True)
                    run = run_once(program, args.resources, os.path.join(args.params, subtype + ".json"), output)
                    results.setdefault((p, subtype), []).append(run)
                    print("round %d  %-16s %-40s exit %d  peak %7.1f MB  cpu %6.2f s  wall %6.2f s  load %5.1f"
                          % (round_index, subtype, program, run["code"], run["peak_mb"], run["cpu"], run["wall"],
                             run["load"]), flush=True)

    print("\nmedians over %d rounds" % args.rounds)
    for subtype in subtypes:
        for p, program in enumerate(programs):
            runs = results[(p, subtype)]
            failed = sum(1 for r in runs if r["code"] != 0)
            print("%-16s %-40s peak %7.1f MB  cpu %6.2f s  wall %6.2f s  load %5.1f%s"
                  % (subtype, program, statistics.median(r["peak_mb"] for r in runs),
                     statistics.median(r["cpu"] for r in runs), statistics.median(r["wall"] for r in runs),
                     statistics.median(r["load"] for r in runs), "  (%d failed)" % failed if failed else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
