"""Times and peak memory of downsampling and C-scan images against SciPy and NumPy on one int8 scan.

Run: python bench/bench_scan_operations.py [--small] [--repeats N] [--factor Q]

Each measurement is one call in a fresh subprocess, so that its peak resident size (ru_maxrss)
belongs to that side alone; the two sides alternate, and the medians of the repeats are printed
with the ratio reference / ours (above 1: ours is faster). Both sides build the same random int8
samples before timing. The references: scipy.signal.decimate (order-8 Chebyshev I, zero phase)
on the samples as float64, and NumPy reductions over the (signals, blocks, factor) reshape or the
rows; each reference also makes the int8 or float32 result that the scan method returns.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys

SAMPLERATE_MHZ = 100.0
FULL = (250, 250, 1_000)   # nlines, cols, scanlen: 62,500 signals
SMALL = (64, 64, 1_000)
OPERATIONS = ["decimate", "mean", "median", "max", "absmax", "power"]
TARGETS = {"decimate": 5.0, "mean": 3.0, "median": 3.0, "max": 4.0, "absmax": 4.0, "power": 4.0}


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # KiB on Linux


def samples(nlines, cols, scanlen):
    import numpy as np
    return np.random.default_rng(1234).integers(-128, 128, (nlines * cols, scanlen), dtype=np.int8)


def ours(op, data, nlines, cols, q):
    import _veltrix
    header = _veltrix.SAMHeader(cols, nlines, data.shape[1], SAMPLERATE_MHZ, 0, 1.0)
    scan = _veltrix.SAMScan.from_data(data, header)
    if op in ("decimate", "mean", "median"):
        return lambda: scan._downsampled(q, op)
    return lambda: scan.image(op)


def reference(op, data, nlines, cols, q):
    import numpy as np
    import scipy.signal as ss
    n, scanlen = data.shape
    L = scanlen // q
    blocks = data[:, : q * L].reshape(n, L, q)
    if op == "decimate":
        x = data[:, : q * L].astype(np.float64)
        return lambda: np.trunc(np.clip(ss.decimate(x, q, axis=1), -128, 127)).astype(np.int8)
    if op == "mean":
        return lambda: np.trunc(blocks.mean(axis=2)).astype(np.int8)
    if op == "median":
        return lambda: np.trunc(np.median(blocks, axis=2)).astype(np.int8)
    if op == "max":
        return lambda: data.max(axis=1).reshape(nlines, cols)
    if op == "absmax":
        return lambda: np.minimum(np.abs(data.astype(np.int16)).max(axis=1), 127).astype(np.int8).reshape(nlines, cols)
    return lambda: np.square(data.astype(np.int32)).sum(axis=1).astype(np.float32).reshape(nlines, cols)


def worker(side, op, nlines, cols, scanlen, q):
    """One timed call of one side in this process; prints its time and peak RSS as JSON."""
    import time

    data = samples(nlines, cols, scanlen)
    run = (ours if side == "ours" else reference)(op, data, nlines, cols, q)
    start = time.perf_counter()
    run()
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "peak_mib": peak_rss_mib()}))


def measure(side, op, shape, q):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", side, op, *map(str, shape), str(q)]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="a 4,096-signal scan for a quick run")
    parser.add_argument("--repeats", type=int, default=5, help="alternating calls per side (median is kept)")
    parser.add_argument("--factor", type=int, default=4, help="downsampling factor")
    parser.add_argument("--worker", nargs=6, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        side, op, *numbers = args.worker
        worker(side, op, *map(int, numbers))
        return

    shape = SMALL if args.small else FULL
    threads = os.environ.get("OMP_NUM_THREADS", f"runtime default, {os.cpu_count()} CPUs")
    print(f"scan {shape[0] * shape[1]:,} signals x {shape[2]:,} samples; factor {args.factor}; "
          f"OpenMP threads: {threads}; median of {args.repeats} alternating runs")
    print(f"{'operation':10s} {'ours s':>8s} {'ref s':>8s} {'ref/ours':>9s} {'target':>7s} "
          f"{'ours MiB':>9s} {'ref MiB':>8s}")
    for op in OPERATIONS:
        runs = {"ours": [], "ref": []}
        for _ in range(args.repeats):
            runs["ours"].append(measure("ours", op, shape, args.factor))
            runs["ref"].append(measure("ref", op, shape, args.factor))
        t = {side: statistics.median(r["seconds"] for r in rs) for side, rs in runs.items()}
        mib = {side: statistics.median(r["peak_mib"] for r in rs) for side, rs in runs.items()}
        print(f"{op:10s} {t['ours']:8.3f} {t['ref']:8.3f} {t['ref'] / t['ours']:8.1f}x {TARGETS[op]:6.0f}x "
              f"{mib['ours']:9.0f} {mib['ref']:8.0f}")


if __name__ == "__main__":
    main()
