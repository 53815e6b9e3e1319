"""Times and peak memory of the scan's short-time spectra and of SAMDataset construction, beside SciPy and NumPy.

Run: python bench/bench_spectra.py [--small] [--runs 5] [--no-load]

The inputs (random int8 samples) are written to .h5sam files first. Every (operation, side) then
lives in its own worker process, which reads its inputs, makes one untimed call and times one call
per request; the requests alternate between the two sides of an operation, and each side's median
is reported with the ratio reference time / our time (above 1: ours is faster). Peak memory is each
worker's ru_maxrss (native allocations included; tracemalloc cannot see them). Our side opens the
files as scans; SciPy gets a float32 copy of the samples (read with h5py), made before timing; the
NumPy side of the dataset row pools the int8 arrays with np.full and slice assignment, while
SAMDataset also copies the scans it is given, as its constructor does.

A second pass repeats the measurements with six single-threaded busy loops on the machine, separate
processes that the benchmark starts before the pass and ends after it by their process ids.
"""

import argparse
import json
import os
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time

NPERSEG = 256
NOVERLAP = 128
SAMPLERATE_MHZ = 100.0
BUSY_LOOPS = 6
SPECTRA = ["psd", "_compute_stft", "power_spectrogram"]
OPERATIONS = SPECTRA + ["SAMDataset"]
REFERENCE_NAMES = {
    "psd": "scipy.signal.welch",
    "_compute_stft": "scipy.signal.stft",
    "power_spectrogram": "scipy.signal.spectrogram",
    "SAMDataset": "np.full + slice assignment",
}
# (signals, samples) of the spectra scan; (lines = columns, scan lengths) of the pooled scans.
SIZES = {
    "full": {"scan": (62_500, 1_000), "pool": (125, [1_000, 990, 980, 970])},
    "small": {"scan": (4_096, 1_000), "pool": (32, [1_000, 990, 980, 970])},
}
PSD_ALLOWANCE_MIB = 64  # interpreter, NumPy, module and the per-block scratch


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # KiB on Linux


def random_int8(rows, cols, seed):
    import numpy as np
    return np.random.default_rng(seed).integers(-128, 128, (rows, cols), dtype=np.int8)


def write_inputs(folder, size):
    """The spectra scan and the four pooled scans as .h5sam files (run in a child process)."""
    import _veltrix
    rows, cols = SIZES[size]["scan"]
    side_len, scanlens = SIZES[size]["pool"]
    inputs = [("scan", rows, 1, cols)] + [(f"pool{i}", side_len, side_len, n) for i, n in enumerate(scanlens)]
    for seed, (name, nlines, ncols, scanlen) in enumerate(inputs):
        header = _veltrix.SAMHeader(ncols, nlines, scanlen, SAMPLERATE_MHZ, 0, 25.0)
        data = random_int8(nlines * ncols, scanlen, seed)
        _veltrix.SAMScan.from_data(data, header).to_h5sam(os.path.join(folder, f"{name}.h5sam"))


def read_samples(path):
    import h5py
    with h5py.File(path, "r") as f:
        return f["data"][...]


def spectra_call(side, method, folder):
    path = os.path.join(folder, "scan.h5sam")
    if side == "ours":
        import _veltrix
        call = getattr(_veltrix.SAMScan(path), method)
        return lambda: call(NPERSEG, NOVERLAP)
    import numpy as np
    import scipy.signal as ss
    x = read_samples(path).astype(np.float32)
    fs = SAMPLERATE_MHZ * 1e6
    common = dict(window="hann", nperseg=NPERSEG, noverlap=NOVERLAP, detrend=False)
    return {
        "_compute_stft": lambda: ss.stft(x, fs, boundary=None, padded=False, **common),
        "psd": lambda: ss.welch(x, fs, scaling="density", **common),
        "power_spectrogram": lambda: ss.spectrogram(x, fs, mode="psd", **common),
    }[method]


def dataset_call(side, folder, n_scans):
    paths = [os.path.join(folder, f"pool{i}.h5sam") for i in range(n_scans)]
    if side == "ours":
        import _veltrix
        scans = [_veltrix.SAMScan(p) for p in paths]
        return lambda: _veltrix.SAMDataset(scans, pad_value=0.0, unsupervised=True)
    import numpy as np
    cubes = [read_samples(p) for p in paths]

    def pool():
        x = np.full((sum(c.shape[0] for c in cubes), max(c.shape[1] for c in cubes)), 0.0, np.float32)
        offset = 0
        for c in cubes:
            x[offset:offset + c.shape[0], :c.shape[1]] = c
            offset += c.shape[0]
        return x
    return pool


def worker(operation, side, size, folder):
    """Serves timing requests on stdin: "run" times one call, "quit" reports the peak RSS."""
    if operation == "SAMDataset":
        call = dataset_call(side, folder, len(SIZES[size]["pool"][1]))
    else:
        call = spectra_call(side, operation, folder)
    call()  # untimed: first-call costs (thread pool, lazy imports) are not measured
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() != "run":
            break
        start = time.perf_counter()
        out = call()
        seconds = time.perf_counter() - start
        del out  # one result alive at a time
        print(json.dumps({"seconds": seconds}), flush=True)
    print(json.dumps({"peak_mib": peak_rss_mib()}), flush=True)


class Worker:
    def __init__(self, operation, side, size, folder):
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", operation, side, size, folder]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError(f"worker {operation} {side} did not start")

    def request(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def run(self):
        return self.request("run")["seconds"]

    def quit(self):
        peak = self.request("quit")["peak_mib"]
        self.proc.wait()
        return peak


def measure(workers, runs):
    """Median seconds per (operation, side), the two sides of an operation alternating."""
    medians = {}
    for operation in OPERATIONS:
        times = {"ours": [], "reference": []}
        for _ in range(runs):
            for side in times:
                times[side].append(workers[operation, side].run())
        medians[operation] = {side: statistics.median(t) for side, t in times.items()}
    return medians


def start_busy_loops():
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(BUSY_LOOPS)]


def end_busy_loops(loops):
    for loop in loops:
        os.kill(loop.pid, signal.SIGTERM)
    for loop in loops:
        loop.wait()


def print_table(title, medians):
    print(f"\n{title}")
    print(f"{'operation':28s} {'ours s':>8s} {'reference s':>12s} {'ratio':>7s}  reference")
    for operation in OPERATIONS:
        m = medians[operation]
        name = f"{operation}({NPERSEG}, {NOVERLAP})" if operation in SPECTRA else "SAMDataset(4 scans)"
        print(f"{name:28s} {m['ours']:8.3f} {m['reference']:12.3f} {m['reference'] / m['ours']:6.1f}x  "
              f"{REFERENCE_NAMES[operation]}")


def run_passes(size, folder, args):
    """Both passes on one set of workers; returns the workers' peak RSS."""
    workers = {}
    try:
        for op in OPERATIONS:
            for side in ("ours", "reference"):
                workers[op, side] = Worker(op, side, size, folder)
        print_table("quiet machine", measure(workers, args.runs))
        if not args.no_load:
            loops = start_busy_loops()
            try:
                print(f"\nbusy loops running: process ids {', '.join(str(p.pid) for p in loops)}")
                loaded = measure(workers, args.runs)
            finally:
                end_busy_loops(loops)
            print_table(f"under {BUSY_LOOPS} single-threaded busy loops (ended)", loaded)
    finally:
        peaks = {key: w.quit() for key, w in workers.items()}
    return peaks


def print_peaks(peaks, rows, cols):
    print(f"\n{'peak MiB':28s} {'ours':>8s} {'reference':>12s}")
    for operation in OPERATIONS:
        print(f"{operation:28s} {peaks[operation, 'ours']:8.0f} {peaks[operation, 'reference']:12.0f}")
    n_freqs = NPERSEG // 2 + 1
    bound = (rows * cols + 4 * rows * n_freqs) / 2**20 + PSD_ALLOWANCE_MIB
    verdict = "within" if peaks["psd", "ours"] <= bound else "ABOVE"
    print(f"psd peak bound: int8 samples + result + {PSD_ALLOWANCE_MIB} MiB = {bound:.0f} MiB; "
          f"ours {peaks['psd', 'ours']:.0f} MiB ({verdict})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="smaller inputs for a quick run")
    parser.add_argument("--runs", type=int, default=5, help="timed calls per side and pass (median kept)")
    parser.add_argument("--no-load", action="store_true", help="skip the pass under busy loops")
    parser.add_argument("--worker", nargs=4, metavar=("OPERATION", "SIDE", "SIZE", "FOLDER"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--write-inputs", nargs=2, metavar=("SIZE", "FOLDER"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(*args.worker)
        return
    if args.write_inputs:
        write_inputs(args.write_inputs[1], args.write_inputs[0])
        return

    size = "small" if args.small else "full"
    (rows, cols), (side_len, scanlens) = SIZES[size]["scan"], SIZES[size]["pool"]
    threads = os.environ.get("OMP_NUM_THREADS", f"runtime default, {os.cpu_count()} CPUs")
    print(f"spectra: scan of {rows:,} signals x {cols:,} samples, nperseg {NPERSEG}, noverlap {NOVERLAP}")
    print(f"SAMDataset: 4 scans of {side_len} x {side_len} signals, scan lengths {scanlens}")
    print(f"OpenMP threads: {threads}; median of {args.runs} alternating runs; ratio = reference / ours")

    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([sys.executable, os.path.abspath(__file__), "--write-inputs", size, folder], check=True)
        peaks = run_passes(size, folder, args)
    print_peaks(peaks, rows, cols)


if __name__ == "__main__":
    main()
