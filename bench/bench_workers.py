"""What a worker process costs: opening a scan and computing its envelope in the parent and in a worker
of each multiprocessing start method, and the CPU that idle OpenMP threads burn between calls.

Run: python bench/bench_workers.py [--rows 62500] [--cols 1000] [--repeats 5]

Rows "open" (`SAMScan(path).data`) and "envelope" (`preprocessing.envelope` of the samples as float32):
the median seconds in the parent, which ran both first, and in a new worker of each start method, with
the ratio of the worker's time to the parent's: "fork" (forked after the parent's parallel loops ran),
"forkserver" (with the module preloaded in the server) and "spawn". A worker times the operations
itself, each its first call there; "start" is the rest of the round trip of its first task (starting
the process, importing, pickling). The methods alternate, one new pool of one worker per repeat.

The idle line: 50 envelope calls of 2,000 x 1,000 signals with 50 ms of other work (a sleep) after
each, against the same calls back to back: wall and CPU time (user + system, all threads) of this
process. Threads that spin after a region burn the difference.
"""

import argparse
import multiprocessing
import os
import resource
import statistics
import sys
import tempfile
import time

import numpy as np

import _veltrix as vx

METHODS = ["fork", "forkserver", "spawn"]
IDLE_CALLS, IDLE_ROWS, IDLE_COLS, IDLE_PAUSE = 50, 2_000, 1_000, 0.05


def open_and_envelope(path):
    """Seconds of the open and of the envelope in this process."""
    start = time.perf_counter()
    data = vx.SAMScan(path).data
    opened = time.perf_counter()
    vx.preprocessing.envelope(data.astype(np.float32))
    return opened - start, time.perf_counter() - opened


def in_worker(method, path):
    """(start, open, envelope) seconds in a new worker of `method`."""
    context = multiprocessing.get_context(method)
    if method == "forkserver":
        context.set_forkserver_preload(["_veltrix"])
    start = time.perf_counter()
    with context.Pool(1) as pool:
        opened, enveloped = pool.apply(open_and_envelope, (path,))
    return time.perf_counter() - start - opened - enveloped, opened, enveloped


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def idle_line():
    signals = np.random.default_rng(1).standard_normal((IDLE_ROWS, IDLE_COLS)).astype(np.float32)
    out = {}
    for name, pause in [("back to back", 0.0), ("with pauses", IDLE_PAUSE)]:
        vx.preprocessing.envelope(signals)
        wall, cpu = time.perf_counter(), cpu_seconds()
        for _ in range(IDLE_CALLS):
            vx.preprocessing.envelope(signals)
            time.sleep(pause)
        out[name] = (time.perf_counter() - wall, cpu_seconds() - cpu)
    (wall0, cpu0), (wall1, cpu1) = out["back to back"], out["with pauses"]
    print(f"\nidle threads: {IDLE_CALLS} envelope calls of {IDLE_ROWS} x {IDLE_COLS}, {IDLE_PAUSE * 1000:.0f} ms of "
          f"other work after each: wall {wall1:.2f} s, CPU {cpu1:.2f} s; back to back: wall {wall0:.2f} s, "
          f"CPU {cpu0:.2f} s; CPU of the pauses {cpu1 - cpu0:.2f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=62_500)
    parser.add_argument("--cols", type=int, default=1_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "scan.h5sam")
        t = np.arange(args.cols)
        echoes = (100 * np.exp(-((t - args.cols // 3) / 20.0) ** 2) * np.cos(t / 3.0)).astype(np.int8)
        noise = np.random.default_rng(0).integers(-8, 8, (args.rows, args.cols))
        samples = np.clip(echoes + noise, -128, 127).astype(np.int8)
        vx.SAMScan.from_data(samples, vx.SAMHeader(args.rows, 1, args.cols, 100.0, 0, 1.0)).to_h5sam(path)
        del samples, noise

        times = {"parent": [], **{m: [] for m in METHODS}}
        open_and_envelope(path)  # the parent's parallel loops run before any worker starts
        for _ in range(args.repeats):
            times["parent"].append((0.0, *open_and_envelope(path)))
            for method in METHODS:
                times[method].append(in_worker(method, path))

    median = {side: [statistics.median(r[i] for r in runs) for i in range(3)] for side, runs in times.items()}
    print(f"{len(os.sched_getaffinity(0))} CPUs; a scan of {args.rows} x {args.cols} int8; median of "
          f"{args.repeats}; Python {sys.version.split()[0]}; OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    print(f"{'':12}{'start s':>9}{'open s':>9}{'ratio':>8}{'envelope s':>12}{'ratio':>8}")
    for side, (start, opened, enveloped) in median.items():
        open_ratio, envelope_ratio = ("", "") if side == "parent" else (
            f"{opened / median['parent'][1]:.2f}x", f"{enveloped / median['parent'][2]:.2f}x")
        print(f"{side:12}{start:>9.3f}{opened:>9.3f}{open_ratio:>8}{enveloped:>12.3f}{envelope_ratio:>8}")
    idle_line()


if __name__ == "__main__":
    main()
