"""Times and peak memory of the file operations beside h5py doing the same work with the same layout.

Run: python bench/bench_files.py [--rows 62500] [--cols 1000] [--repeats 5] [--no-load] [--only OPERATION ...]

Rows: opening a scan eagerly (`SAMScan(path)`) against h5py `read_direct` of its "data"; `to_h5sam`
against h5py `create_dataset` with the same chunks and gzip 3; `SAMDataset.save` of 4 scans against
h5py writing the same datasets with the same layout; the converter on 4 files against h5py streaming
the same pool one input at a time. Every measurement runs in a fresh subprocess (its inputs made
before the clock starts), the two sides alternating, and the median of the repeats is reported with
the peak resident size. The samples are echoes with noise, as in bench_converter.py, and for the
"random" rows uniform random bytes, which deflate cannot shrink (the worst case of a compressed
read); the files live in a temporary folder of the system. The open rows also time a floor: the
file's bytes read whole with `numpy.fromfile` plus the first touch of a result of the scan's size.

The "slow storage" row writes a scan of 200,000 x 1,000 random bytes, whatever --rows and --cols say,
with both sides' processes under an LD_PRELOAD shim (slow_pwrite.c, compiled with gcc into the
temporary folder) that holds every write call of 64 KiB or more for 40 ms first, as a slow disk or a
network file system would. Its row adds the CPU time (user + system, all threads) of each side's
write with its ratio, and the number of writes the shim held up.

Our writers flush each file to disk before renaming it into place; h5py does not. The fsync of the
h5py file is therefore timed on its own after each h5py write, and the ratios are printed both
without it and with it added to h5py's time. A second pass repeats the table with six
single-threaded busy loops on the machine (bench_spectra.py's), ended by their process ids after it.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

from bench_converter import h5py_pool_x
from bench_spectra import BUSY_LOOPS, end_busy_loops, start_busy_loops

SCANS = 4  # for the save and converter rows
OPERATIONS = ["open", "open random", "to_h5sam", "to_h5sam random", "save", "convert",
              "to_h5sam random, slow storage"]
SLOW_STORAGE = "slow storage"
SLOW_ROWS, SLOW_COLS = 200_000, 1_000  # the slow storage row's scan, fixed
SHIM_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_pwrite.c")


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # KiB on Linux


def cpu_seconds():
    """User plus system time of this process, all its threads."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def shim_path(folder):
    return os.path.join(folder, "slow_pwrite.so")


def build_shim(folder):
    subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-o", shim_path(folder), SHIM_SOURCE, "-ldl"], check=True)


def delayed_writes():
    """Writes the shim has held up in this process (0 without it)."""
    import ctypes
    try:
        return ctypes.CDLL(None).slow_pwrite_delayed_calls()
    except AttributeError:
        return 0


def samples(rows, cols, seed):
    """A-scans as in bench_converter.py: one echo per signal at a random delay, plus noise."""
    import numpy as np
    rng = np.random.default_rng(seed)
    out = np.empty((rows, cols), np.int8)
    t = np.arange(cols)
    for first in range(0, rows, 4096):
        n = min(4096, rows - first)
        lag = t[None, :] - rng.integers(50, max(51, cols - 50), size=n)[:, None]
        echo = 100 * np.exp(-0.5 * (lag / 8.0) ** 2) * np.sin(0.8 * lag)
        out[first:first + n] = (echo + rng.normal(0, 2, size=echo.shape)).clip(-128, 127)
    return out


def random_bytes(rows, cols):
    """Uniform random samples, which deflate cannot shrink."""
    import numpy as np
    return np.random.default_rng(SCANS).integers(-128, 128, size=(rows, cols), dtype=np.int8)


def scan_path(folder, i):
    return os.path.join(folder, f"scan{i}.h5sam")


def random_scan_path(folder):
    return os.path.join(folder, "random.h5sam")


def make_inputs(folder, rows, cols):
    import _veltrix as vx
    header = vx.SAMHeader(rows, 1, cols, 100.0, 0, 1.0)  # one line of `rows` signals
    for i in range(SCANS):
        vx.SAMScan.from_data(samples(rows, cols, i), header).to_h5sam(scan_path(folder, i))
    vx.SAMScan.from_data(random_bytes(rows, cols), header).to_h5sam(random_scan_path(folder))


def float_chunk_rows(rows, cols):
    return max(1, min(rows, 1048576 // (4 * cols)))


def h5py_write_metadata(f, labels, shapes, scanlens):
    import numpy as np
    f.create_dataset("labels", data=labels, chunks=(min(len(labels), 65536),), compression="gzip",
                     compression_opts=3)
    f.create_dataset("label_names", data=np.array([b"healthy"]), chunks=(1,), compression="gzip",
                     compression_opts=3)
    f.create_dataset("cube_shapes", data=np.array(shapes, np.int32))
    f.create_dataset("cube_resolutions", data=np.ones(len(shapes)))
    f.create_dataset("scanlens", data=np.array(scanlens, np.int32))
    f.create_dataset("unsupervised", data=np.uint8(1))


def child(operation, side, folder, rows, cols):
    """Prepares one measurement, times it, and prints seconds, CPU seconds, the fsync's seconds, the
    writes the shim delayed and the added peak RSS."""
    import numpy as np
    import h5py
    import _veltrix as vx

    operation, _, source = operation.partition(" ")
    slow = source.endswith(SLOW_STORAGE)
    if slow:
        rows, cols = SLOW_ROWS, SLOW_COLS
    path = random_scan_path(folder) if source == "random" else scan_path(folder, 0)
    out = os.path.join(folder, f"out-{side}" + (".h5sam" if operation == "to_h5sam" else ".h5samd"))
    if operation == "open":
        if side == "ours":
            run = lambda: vx.SAMScan(path)
        elif side == "floor":
            def run():
                np.fromfile(path, np.uint8)
                np.empty((rows, cols), np.int8).fill(1)
        else:
            buffer = np.empty((rows, cols), np.int8)

            def run():
                with h5py.File(path, "r") as f:
                    f["data"].read_direct(buffer)
    elif operation == "to_h5sam":
        if side == "ours":
            if slow:  # the random bytes are made here: no file of them is needed
                scan = vx.SAMScan.from_data(random_bytes(rows, cols), vx.SAMHeader(rows, 1, cols, 100.0, 0, 1.0))
            else:
                scan = vx.SAMScan(path)
            run = lambda: scan.to_h5sam(out)
        else:
            if slow:
                data = random_bytes(rows, cols)
            else:
                with h5py.File(path, "r") as f:
                    data = f["data"][()]

            def run():
                with h5py.File(out, "w") as f:
                    f.create_dataset("data", data=data, chunks=(min(rows, 1048576 // cols), cols),
                                     compression="gzip", compression_opts=3)
    elif operation == "save":
        dataset = vx.SAMDataset([vx.SAMScan(scan_path(folder, i)) for i in range(SCANS)], unsupervised=True)
        if side == "ours":
            run = lambda: dataset.save(out)
        else:
            x = dataset.X
            n = x.shape[0]

            def run():
                with h5py.File(out, "w") as f:
                    f.create_dataset("X", data=x, chunks=(float_chunk_rows(n, cols), cols), compression="gzip",
                                     compression_opts=3)
                    h5py_write_metadata(f, np.full(n, -1, np.int8), [(1, rows)] * SCANS, [cols] * SCANS)
    else:
        inputs = [scan_path(folder, i) for i in range(SCANS)]
        if side == "ours":
            run = lambda: vx.io.convert_h5sam_to_h5samd(inputs, out, pad_value=0.0, unsupervised=True)
        else:
            def run():
                with h5py.File(out, "w") as f:
                    shapes = h5py_pool_x(f, inputs)
                    total = sum(r for r, _ in shapes)
                    h5py_write_metadata(f, np.zeros(total, np.int8), [(1, r) for r, _ in shapes],
                                        [c for _, c in shapes])

    before = peak_rss_mib()
    delayed = delayed_writes()
    cpu = cpu_seconds()
    start = time.perf_counter()
    result = run()
    seconds = time.perf_counter() - start
    cpu = cpu_seconds() - cpu
    delayed = delayed_writes() - delayed
    peak = peak_rss_mib()
    del result
    fsync_seconds = 0.0
    if side == "h5py" and operation != "open":
        fd = os.open(out, os.O_RDONLY)
        start = time.perf_counter()
        os.fsync(fd)
        fsync_seconds = time.perf_counter() - start
        os.close(fd)
    print(json.dumps({"seconds": seconds, "cpu": cpu, "fsync": fsync_seconds, "delayed": delayed, "peak_mib": peak,
                      "added_mib": peak - before}))


def measure(operation, side, folder, rows, cols):
    env = dict(os.environ)
    if operation.endswith(SLOW_STORAGE):
        env["LD_PRELOAD"] = " ".join(filter(None, [shim_path(folder), env.get("LD_PRELOAD")]))
    out = subprocess.run([sys.executable, __file__, "--child", operation, side, folder, "--rows", str(rows),
                          "--cols", str(cols)], capture_output=True, text=True, check=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_pass(title, folder, args):
    """Every operation, the two sides alternating; prints one table."""
    print(f"\n{title}")
    width = max(len(operation) for operation in args.only or OPERATIONS)
    print(f"{'operation':{width}} {'ours s':>8} {'h5py s':>8} {'fsync s':>8} {'ratio':>7} {'w/ fsync':>9}"
          f" {'ours peak':>10} {'h5py peak':>10} {'floor s':>8} {'ours/floor':>10}")
    for operation in args.only or OPERATIONS:
        sides = ["ours", "h5py"] + (["floor"] if operation.startswith("open") else [])
        runs = {side: [] for side in sides}
        for repeat in range(args.repeats):
            order = sides if repeat % 2 == 0 else sides[::-1]
            for side in order:
                runs[side].append(measure(operation, side, folder, args.rows, args.cols))
        ours = statistics.median(r["seconds"] for r in runs["ours"])
        ref = statistics.median(r["seconds"] for r in runs["h5py"])
        fsync = statistics.median(r["fsync"] for r in runs["h5py"])
        with_fsync = f"{(ref + fsync) / ours:8.2f}x" if not operation.startswith("open") else f"{'':9}"
        peaks = {side: (max(r["peak_mib"] for r in runs[side]), max(r["added_mib"] for r in runs[side]))
                 for side in ("ours", "h5py")}
        floor = ""
        if "floor" in runs:
            t_floor = statistics.median(r["seconds"] for r in runs["floor"])
            floor = f" {t_floor:8.3f} {ours / t_floor:9.2f}x"
        print(f"{operation:{width}} {ours:8.3f} {ref:8.3f} {fsync:8.3f} {ref / ours:6.2f}x {with_fsync}"
              + "".join(f" {peak:5.0f} +{added:<4.0f}" for peak, added in peaks.values()) + floor, flush=True)
        if operation.endswith(SLOW_STORAGE):
            cpu = {side: statistics.median(r["cpu"] for r in runs[side]) for side in ("ours", "h5py")}
            delayed = {side: statistics.median(r["delayed"] for r in runs[side]) for side in ("ours", "h5py")}
            print(f"{'':{width}} {SLOW_ROWS} x {SLOW_COLS}; CPU s: ours {cpu['ours']:.3f}, h5py {cpu['h5py']:.3f}, ratio "
                  f"{cpu['h5py'] / cpu['ours']:.2f}x; CPU/wall: ours {cpu['ours'] / ours:.2f}, h5py {cpu['h5py'] / ref:.2f};"
                  f" writes delayed: ours {delayed['ours']:.0f}, h5py {delayed['h5py']:.0f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=62_500, help="signals per scan")
    parser.add_argument("--cols", type=int, default=1_000, help="samples per signal")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--no-load", action="store_true", help="skip the pass under busy loops")
    parser.add_argument("--only", nargs="+", choices=OPERATIONS, help="run only these operations")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--make", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child, args.rows, args.cols)
        return
    if args.make:
        make_inputs(args.make, args.rows, args.cols)
        return

    print(f"{os.cpu_count()} CPUs; scans of {args.rows} x {args.cols} int8; median of {args.repeats}, "
          f"the sides alternating; OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([sys.executable, __file__, "--make", folder, "--rows", str(args.rows), "--cols",
                        str(args.cols)], check=True)
        if any(operation.endswith(SLOW_STORAGE) for operation in args.only or OPERATIONS):
            build_shim(folder)
        run_pass("quiet machine", folder, args)
        if not args.no_load:
            loops = start_busy_loops()
            try:
                print(f"\nbusy loops running: process ids {', '.join(str(p.pid) for p in loops)}")
                run_pass(f"under {BUSY_LOOPS} single-threaded busy loops", folder, args)
            finally:
                end_busy_loops(loops)
            print("busy loops ended")
    print("ratio: h5py's time over ours (above 1: we are faster); w/ fsync: h5py's time plus an fsync "
          "of its file, as our writers do; peak: the process's peak RSS in MiB (inputs included), and what the "
          "operation added above the peak its preparation had reached; ours/floor: our time over the floor's; "
          "CPU s: user + system time of the operation's process, all threads, with h5py's over ours")


if __name__ == "__main__":
    main()
