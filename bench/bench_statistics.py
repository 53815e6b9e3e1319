"""Times of the per-row utils statistics against their NumPy/SciPy counterparts on the same float32 matrix.

Run: python bench/bench_statistics.py [--small] [--repeats N]

Both sides get the same C-contiguous float32 matrix: standard normal signals for `kurt`, positive
PSD-like rows for the spectral statistics. The counterparts are what a NumPy user would write on
that matrix. Before timing, each pair is checked to agree. The two sides then run alternately,
one call at a time, so that load from elsewhere on the machine falls on both; the times are the
medians of the repeats.
"""

import argparse
import os
import statistics
import time

import numpy as np
import scipy.stats

import _veltrix

FULL_SHAPE = (62_500, 1_000)
SMALL_SHAPE = (4_096, 1_000)
CRITICAL_FREQ = 12.5e6  # Hz, on a 0 to 50 MHz axis
utils = _veltrix.utils


def numpy_flatness(psd):
    return np.exp(np.mean(np.log(psd + 1e-10), axis=1)) / np.mean(psd, axis=1)


def numpy_centroid(freqs, psd):
    return (psd * freqs).sum(axis=1) / psd.sum(axis=1)


def numpy_energy_ratio(freqs, psd, critical_freq):
    above = freqs >= critical_freq
    return psd[:, above].sum(axis=1) / psd[:, ~above].sum(axis=1)


def cases(shape):
    """name -> (ours, counterpart, counterpart's name, target ratio)."""
    rng = np.random.default_rng(1234)
    x = rng.standard_normal(shape, dtype=np.float32)
    psd = rng.exponential(1.0, shape).astype(np.float32)
    freqs = np.linspace(0, 50e6, shape[1], dtype=np.float32)
    return {
        "kurt": (lambda: utils.kurt(x),
                 lambda: scipy.stats.kurtosis(x, axis=1, fisher=False, bias=True),
                 "scipy.stats.kurtosis", 10),
        "spectral_entropy": (lambda: utils.spectral_entropy(psd, 2.0),
                             lambda: scipy.stats.entropy(psd, base=2.0, axis=1),
                             "scipy.stats.entropy", 3),
        "spectral_flatness": (lambda: utils.spectral_flatness(psd),
                              lambda: numpy_flatness(psd), "numpy", 3),
        "spectral_centroid": (lambda: utils.spectral_centroid(freqs, psd),
                              lambda: numpy_centroid(freqs, psd), "numpy", 3),
        "spectral_energy_ratio": (lambda: utils.spectral_energy_ratio(freqs, psd, CRITICAL_FREQ),
                                  lambda: numpy_energy_ratio(freqs, psd, CRITICAL_FREQ), "numpy", 3),
    }


def seconds(run):
    start = time.perf_counter()
    out = run()
    elapsed = time.perf_counter() - start
    del out  # one result alive at a time
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="a smaller matrix for a quick run")
    parser.add_argument("--repeats", type=int, default=5, help="timed calls per side (the median is kept)")
    args = parser.parse_args()

    shape = SMALL_SHAPE if args.small else FULL_SHAPE
    threads = os.environ.get("OMP_NUM_THREADS", f"runtime default, {os.cpu_count()} CPUs")
    print(f"float32 matrix {shape[0]:,} x {shape[1]:,}; OpenMP threads: {threads}; "
          f"median of {args.repeats}, sides alternating")
    print(f"{'function':22s} {'counterpart':21s} {'ours s':>8s} {'theirs s':>9s} {'ratio':>7s} {'target':>7s}")
    for name, (ours, theirs, theirs_name, target) in cases(shape).items():
        # Same answer first (the counterparts accumulate in float32), which also warms both up.
        np.testing.assert_allclose(ours(), theirs(), rtol=1e-4)
        ours_s, theirs_s = [], []
        for _ in range(args.repeats):
            ours_s.append(seconds(ours))
            theirs_s.append(seconds(theirs))
        a, b = statistics.median(ours_s), statistics.median(theirs_s)
        verdict = "met" if b / a >= target else "BELOW"
        print(f"{name:22s} {theirs_name:21s} {a:8.3f} {b:9.3f} {b / a:6.1f}x {target:5d}x  {verdict}")


if __name__ == "__main__":
    main()
