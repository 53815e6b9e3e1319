"""Times and peak memory of the scan's short-time spectra against scipy.signal on the same int8 data.

Run: python bench/bench_spectra.py [--small] [--repeats N]

Every (scan size, method, side) runs in its own subprocess, so that its peak resident size
(ru_maxrss; tracemalloc cannot see native allocations) belongs to that side alone. Both sides
build the same random int8 samples; SciPy works on their float32 copy, made before timing,
while the scan methods make that copy inside each call. Times are the best of the repeats.
"""

import argparse
import json
import os
import resource
import subprocess
import sys

NPERSEG = 256
NOVERLAP = 128
SAMPLERATE_MHZ = 100.0
FULL_SIZES = [(62_500, 1_000), (4_096, 2_000)]
SMALL_SIZES = [(4_096, 1_000), (512, 2_000)]
METHODS = ["_compute_stft", "psd", "power_spectrogram"]
PSD_ALLOWANCE_MIB = 64  # interpreter, NumPy, module and the per-block scratch


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # KiB on Linux


def samples(rows, cols):
    import numpy as np
    return np.random.default_rng(1234).integers(-128, 128, (rows, cols), dtype=np.int8)


def worker(side, method, rows, cols, repeats):
    """Runs one side in this process and prints its best time and peak RSS as JSON."""
    import time

    data = samples(rows, cols)
    if side == "ours":
        import _veltrix
        header = _veltrix.SAMHeader(rows, 1, cols, SAMPLERATE_MHZ, 0, 1.0)  # one line of `rows` signals
        scan = _veltrix.SAMScan.from_data(data, header)
        del data  # the scan holds its own copy of the samples
        call = getattr(scan, method)
        run = lambda: call(NPERSEG, NOVERLAP)
    else:
        import numpy as np
        import scipy.signal as ss
        x = data.astype(np.float32)
        fs = SAMPLERATE_MHZ * 1e6
        common = dict(window="hann", nperseg=NPERSEG, noverlap=NOVERLAP, detrend=False)
        run = {
            "_compute_stft": lambda: ss.stft(x, fs, boundary=None, padded=False, **common),
            "psd": lambda: ss.welch(x, fs, scaling="density", **common),
            "power_spectrogram": lambda: ss.spectrogram(x, fs, mode="psd", **common),
        }[method]
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        out = run()
        best = min(best, time.perf_counter() - start)
        del out  # one result alive at a time
    print(json.dumps({"seconds": best, "peak_mib": peak_rss_mib()}))


def measure(side, method, rows, cols, repeats):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", side, method, str(rows), str(cols),
           "--repeats", str(repeats)]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def psd_bound_mib(rows, cols):
    n_freqs = NPERSEG // 2 + 1
    int8 = rows * cols
    float32 = 4 * rows * cols
    result = 4 * rows * n_freqs + 4 * n_freqs
    return int8 / 2**20, float32 / 2**20, result / 2**20


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="smaller scans for a quick run")
    parser.add_argument("--repeats", type=int, default=3, help="timed calls per measurement (best is kept)")
    parser.add_argument("--worker", nargs=4, metavar=("SIDE", "METHOD", "ROWS", "COLS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        side, method, rows, cols = args.worker
        worker(side, method, int(rows), int(cols), args.repeats)
        return

    threads = os.environ.get("OMP_NUM_THREADS", f"runtime default, {os.cpu_count()} CPUs")
    print(f"nperseg {NPERSEG}, noverlap {NOVERLAP}; OpenMP threads: {threads}; best of {args.repeats}")
    for rows, cols in SMALL_SIZES if args.small else FULL_SIZES:
        print(f"\nscan {rows:,} signals x {cols:,} samples")
        print(f"{'method':18s} {'ours s':>8s} {'scipy s':>8s} {'scipy/ours':>10s} "
              f"{'ours peak MiB':>14s} {'scipy peak MiB':>15s}")
        peaks = {}
        for method in METHODS:
            ours = measure("ours", method, rows, cols, args.repeats)
            ref = measure("scipy", method, rows, cols, args.repeats)
            peaks[method] = ours["peak_mib"]
            print(f"{method:18s} {ours['seconds']:8.3f} {ref['seconds']:8.3f} "
                  f"{ref['seconds'] / ours['seconds']:9.2f}x {ours['peak_mib']:14.0f} {ref['peak_mib']:15.0f}")
        int8, float32, result = psd_bound_mib(rows, cols)
        bound = int8 + float32 + result + PSD_ALLOWANCE_MIB
        verdict = "within" if peaks["psd"] <= bound else "ABOVE"
        print(f"psd peak bound: int8 {int8:.0f} + float32 copy {float32:.0f} + result {result:.0f} "
              f"+ {PSD_ALLOWANCE_MIB} = {bound:.0f} MiB; ours {peaks['psd']:.0f} MiB ({verdict})")


if __name__ == "__main__":
    main()
