#!/usr/bin/env python3
"""The read through the helper against the same read in one process,
measured side by side: item_read_bench and helper_read_bench run one after
the other, their order swapped every round, so that whatever else loads the
machine loads both. Prints each round's figures and ratio, then the medians
and ranges, with the commit and the load average before and after.

    bench/read_ratio.py [--rounds N] [--bench-dir build/bench/bench]...
                        [--trace FILE]

Given more than one --bench-dir (two builds, say before and after a
change), each round runs every build's pair in turn, so the builds are
alternated too. helper_read_bench needs root. With --trace, the helper's
runs also write their stage marks (RELVO_READ_TRACE) to FILE.B.R (build B,
round R), one file a run, for bench/read_timeline.py.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def commit():
    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                              check=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], capture_output=True,
                               text=True, check=True).stdout.strip()
        return head + (" (with uncommitted changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def run(program, env):
    """The benchmark's one figure: its mean real time per iteration, in ms."""
    done = subprocess.run([program, "--benchmark_format=json"], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"{program} failed ({done.returncode}):\n{done.stderr}")
    report = json.loads(done.stdout)
    runs = [b for b in report["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if len(runs) != 1 or runs[0].get("error_occurred"):
        sys.exit(f"{program} didn't time its read: {runs}")
    b = runs[0]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale


def spread(values, digits=1):
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--bench-dir", action="append")
    parser.add_argument("--trace")
    args = parser.parse_args()
    dirs = args.bench_dir or ["build/bench/bench"]
    plain = dict(os.environ)
    plain.pop("RELVO_READ_TRACE", None)

    def traced(b, r):
        env = dict(plain)
        if args.trace:
            env["RELVO_READ_TRACE"] = os.path.abspath(f"{args.trace}.{b + 1}.{r + 1}")
        return env

    print(f"commit {commit()}; load average before: {load()}", flush=True)
    rows = {d: [] for d in dirs}
    for r in range(args.rounds):
        for b, d in enumerate(dirs):
            item = os.path.join(d, "item_read_bench")
            helper = os.path.join(d, "helper_read_bench")
            if r % 2 == 0:
                i = run(item, plain)
                h = run(helper, traced(b, r))
            else:
                h = run(helper, traced(b, r))
                i = run(item, plain)
            rows[d].append((i, h, h / i))
            print(f"round {r + 1}, {d}: in one process {i:.1f} ms, through the helper {h:.1f} ms, "
                  f"ratio {h / i:.2f} (load {load()})", flush=True)
    for d in dirs:
        print(f"{d}:")
        print(f"  in one process, median (range): {spread([x[0] for x in rows[d]])} ms")
        print(f"  through the helper, median (range): {spread([x[1] for x in rows[d]])} ms")
        print(f"  ratio, median (range): {spread([x[2] for x in rows[d]], 2)}")
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
