"""Times and peak memory of the preprocessing kernels against their SciPy and NumPy counterparts.

Run: python bench/bench_preprocessing.py [--small] [--repeats N] [--only NAME ...]

Both sides work on the same float32 matrix (62,500 signals x 1,000 samples; --small: 4,096 x 1,000)
in one process. Calls alternate between the two sides, so that load from other processes falls on
both alike, and the time reported is the median of the repeats. The peak memory of a call is how
far the process's peak resident size rises above its resident size before the call (the peak is
reset through /proc/self/clear_refs first), so native allocations count, which tracemalloc cannot
see; the result array is part of it. Each call is followed by a pause of SETTLE_SECONDS: OpenBLAS's
worker threads (under some SciPy references) spin for about 0.1 s after a call, and without the
pause they would compete with the next call for the cores. Figures from a machine shared with
other work are provisional.
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np
import scipy.ndimage as nd
import scipy.signal as ss

import _veltrix

pp = _veltrix.preprocessing

FS = 100e6
FULL_SHAPE = (62_500, 1_000)
SETTLE_SECONDS = 0.3
SMALL_SHAPE = (4_096, 1_000)


def minmax_numpy(x):
    lo = x.min(axis=1, keepdims=True)
    span = x.max(axis=1, keepdims=True) - lo
    return (x - lo) / np.where(span == 0, 1, span)


# name -> (ours, reference, reference's name, target ratio reference / ours or None)
KERNELS = {
    "lp": (lambda x: pp.lp(x, 10e6, FS),
           lambda x: ss.lfilter(*ss.butter(3, 10e6, fs=FS), x, axis=1), "lfilter", 8.0),
    "bp": (lambda x: pp.bp(x, 5e6, 20e6, FS),
           lambda x: ss.lfilter(*ss.butter(3, [5e6, 20e6], btype="band", fs=FS), x, axis=1), "lfilter", 8.0),
    "normalize": (lambda x: pp.normalize(x), minmax_numpy, "numpy minmax", None),
    "savgol": (lambda x: pp.savgol(x, 5, 2),
               lambda x: ss.savgol_filter(x, 5, 2, axis=1, mode="interp"), "savgol_filter", 8.0),
    "savgol 31": (lambda x: pp.savgol(x, 31, 3),
                  lambda x: ss.savgol_filter(x, 31, 3, axis=1, mode="interp"), "savgol_filter", 12.0),
    "savgol 101": (lambda x: pp.savgol(x, 101, 4),
                   lambda x: ss.savgol_filter(x, 101, 4, axis=1, mode="interp"), "savgol_filter", 20.0),
    "medfilt": (lambda x: pp.medfilt(x, 3),
                lambda x: nd.median_filter(x, size=(1, 3), mode="mirror"), "median_filter", 10.0),
    "medfilt 7": (lambda x: pp.medfilt(x, 7),
                  lambda x: nd.median_filter(x, size=(1, 7), mode="mirror"), "median_filter", None),
    "gate": (lambda x: pp.gate(x, 100, 900), lambda x: x[:, 100:900].copy(), "numpy slice copy", None),
    "detrend": (lambda x: pp.detrend(x), lambda x: ss.detrend(x, axis=1), "signal.detrend", 10.0),
    "envelope": (lambda x: pp.envelope(x), lambda x: np.abs(ss.hilbert(x, axis=1)), "abs(hilbert)", 4.0),
    "moving_average": (lambda x: pp.moving_average(x, 5),
                       lambda x: nd.uniform_filter1d(x, 5, axis=1, mode="constant"), "uniform_filter1d", None),
}


def status_mib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024  # kB
    raise RuntimeError(f"{field} not in /proc/self/status")


def timed_call(fn, x):
    """(seconds, peak MiB above the resident size before the call)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident size to the current one
    before = status_mib("VmRSS")
    start = time.perf_counter()
    out = fn(x)
    seconds = time.perf_counter() - start
    peak = status_mib("VmHWM") - before
    del out
    time.sleep(SETTLE_SECONDS)
    return seconds, peak


def main():
    # A fixed mmap threshold: every large block is mapped on allocation and unmapped on
    # release, so each call's peak starts from the same resident size. glibc reads it at
    # start-up, hence the restart.
    if os.environ.get("MALLOC_MMAP_THRESHOLD_") is None:
        env = dict(os.environ, MALLOC_MMAP_THRESHOLD_=str(1 << 20))
        os.execve(sys.executable, [sys.executable, *sys.argv], env)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="a 4,096 x 1,000 matrix for a quick run")
    parser.add_argument("--repeats", type=int, default=5, help="timed calls per side (the median is kept)")
    parser.add_argument("--only", nargs="+", choices=list(KERNELS), help="run only these kernels")
    args = parser.parse_args()

    rows, cols = SMALL_SHAPE if args.small else FULL_SHAPE
    x = (np.random.default_rng(1234).standard_normal((rows, cols)) * 50).astype(np.float32)
    threads = os.environ.get("OMP_NUM_THREADS", f"runtime default, {os.cpu_count()} CPUs")
    print(f"{rows:,} signals x {cols:,} samples float32 ({x.nbytes / 2**20:.0f} MiB); OpenMP threads: {threads}; "
          f"median of {args.repeats}, calls alternating")
    print(f"{'kernel':15s} {'reference':17s} {'ours s':>8s} {'ref s':>8s} {'ref/ours':>9s} {'target':>11s} "
          f"{'ours peak MiB':>14s} {'ref peak MiB':>13s}")
    for name in args.only or KERNELS:
        ours_fn, ref_fn, ref_name, target = KERNELS[name]
        ours_fn(x[:16])  # first calls outside the timing: imports, thread team start-up
        ref_fn(x[:16])
        ours, ref = [], []
        for _ in range(args.repeats):
            ours.append(timed_call(ours_fn, x))
            ref.append(timed_call(ref_fn, x))
        t_ours = statistics.median(s for s, _ in ours)
        t_ref = statistics.median(s for s, _ in ref)
        ratio = t_ref / t_ours
        verdict = "" if target is None else f"{target:4.0f}x {'met' if ratio >= target else 'MISSED'}"
        print(f"{name:15s} {ref_name:17s} {t_ours:8.3f} {t_ref:8.3f} {ratio:8.2f}x {verdict:>11s} "
              f"{max(p for _, p in ours):10.0f} {max(p for _, p in ref):13.0f}", flush=True)


if __name__ == "__main__":
    main()
