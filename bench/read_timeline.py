#!/usr/bin/env python3
"""The timeline of the reads in a trace that helper_read_bench wrote with
RELVO_READ_TRACE set: each stage's time after the agent asked, the median
over the reads (and the range), in the order of the medians.

    RELVO_READ_TRACE=/tmp/trace build/bench/bench/helper_read_bench
    bench/read_timeline.py [--skip 2] /tmp/trace...

A read runs from "agent: asks" to "agent: answer received". Of a stage that
is marked more than once in a read, the first mark counts. The relay
frames are those of the read's own requester link (the helper's thread that
sends the request) and of the members' links; the links that earlier reads
leave lingering hear the same frames and are left out. The first reads of
each file are warm-up reads and are skipped (helper_read_bench warms with
two; one file a run).
"""

import argparse
import statistics


def reads(lines):
    current = None
    for stamp, program, thread, stage in lines:
        if stage == "agent: asks":
            current = [(stamp, program, thread, stage)]
        elif current is not None:
            current.append((stamp, program, thread, stage))
            if stage == "agent: answer received":
                yield current
                current = None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("traces", nargs="+")
    parser.add_argument("--skip", type=int, default=2)
    args = parser.parse_args()
    all_reads = []
    for path in args.traces:
        marks = []
        with open(path) as f:
            for line in f:
                stamp, program, thread, stage = line.rstrip("\n").split(" ", 3)
                marks.append((float(stamp), program, thread, stage))
        marks.sort()
        all_reads += list(reads(marks))[args.skip:]
    offsets = {}
    count = 0
    for read in all_reads:
        count += 1
        start = read[0][0]
        answering = False
        link = next((t for _, p, t, s in read if p == "relvo-helper" and s.startswith("relay frame sent")), None)
        seen = set()
        for stamp, program, thread, stage in read:
            # The helper's marks before it takes this read up are the end
            # of the one before.
            answering = answering or stage == "helper: answering"
            if program == "relvo-helper" and not answering:
                continue
            if stage.startswith("relay frame"):
                if program == "relvo-helper":
                    if thread != link:
                        continue
                    stage = "helper link: " + stage
                else:
                    stage = "member link: " + stage
            if stage in seen:
                continue
            seen.add(stage)
            offsets.setdefault(stage, []).append((stamp - start) * 1000)
    rows = sorted(offsets.items(), key=lambda kv: statistics.median(kv[1]))
    print(f"{count} reads; ms after the agent asked: median (range), reads with the stage")
    for stage, values in rows:
        print(f"{statistics.median(values):8.1f}  ({min(values):.1f}-{max(values):.1f})  {len(values):2d}  {stage}")


if __name__ == "__main__":
    main()
