"""Times and peak memory of the file operations beside h5py doing the same work with the same layout.

Run: python bench/bench_files.py [--rows 62500] [--cols 1000] [--dataset-rows N] [--repeats 5] [--no-load]
    [--only OPERATION ...]

Rows: opening a scan eagerly (`SAMScan(path)`) and lazily (`SAMScan(path, True)`, then `.data`)
against h5py `read_direct` of its "data"; `to_h5sam` against h5py `create_dataset` with the same
chunks and gzip 3; `SAMDataset.save` of a float32 dataset of --dataset-rows x --cols (60,000 x 1,000
by default), pooled from 4 scans, against h5py writing the same datasets with the same layout;
`io.read_h5samd` of that dataset's file against h5py reading its datasets; the converter on the same
4 scans against h5py streaming the same pool one input at a time. Every measurement runs in a fresh
subprocess (its inputs made before the clock starts), the two sides alternating, and the median of
the repeats is reported with the peak resident size and, for the rows that write a file, both
files' sizes. The samples are bench_converter.py's echo_scan (noise, a surface echo and a weaker
one below it, which deflate shrinks about 1.94x, as it does a real scan), and for the "random" rows
uniform random bytes (random_scan), which deflate cannot shrink; both sides read the same files,
written by our writers, in a temporary folder of the system. The read rows also time a floor: the
file's bytes read whole with `numpy.fromfile` plus the first touch of a result of the read's size.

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

from bench_converter import echo_scan, h5py_pool_x, random_scan
from bench_spectra import BUSY_LOOPS, end_busy_loops, start_busy_loops

SCANS = 4  # pooled into the dataset of the save, read_h5samd and converter rows
OPERATIONS = ["open", "open lazy", "open random", "open lazy random", "to_h5sam", "to_h5sam random", "save",
              "read_h5samd", "convert", "to_h5sam random, slow storage"]
READS = ("open", "read_h5samd")  # the operations that write no file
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


def random_bytes(rows, cols):
    """The random rows' samples, the same at every call."""
    return random_scan(rows, cols, SCANS)


def scan_path(folder):
    return os.path.join(folder, "echo.h5sam")


def random_scan_path(folder):
    return os.path.join(folder, "random.h5sam")


def part_path(folder, i):
    return os.path.join(folder, f"part{i}.h5sam")


def dataset_path(folder):
    return os.path.join(folder, "dataset.h5samd")


def part_rows(dataset_rows):
    """Signals of each of the SCANS scans pooled into the dataset."""
    return [dataset_rows // SCANS + (i < dataset_rows % SCANS) for i in range(SCANS)]


def header(rows, cols):
    import _veltrix as vx
    return vx.SAMHeader(rows, 1, cols, 100.0, 0, 1.0)  # one line of `rows` signals


def make_inputs(folder, rows, cols, dataset_rows):
    import _veltrix as vx
    vx.SAMScan.from_data(echo_scan(rows, cols, 0), header(rows, cols)).to_h5sam(scan_path(folder))
    vx.SAMScan.from_data(random_bytes(rows, cols), header(rows, cols)).to_h5sam(random_scan_path(folder))
    for i, n in enumerate(part_rows(dataset_rows)):
        vx.SAMScan.from_data(echo_scan(n, cols, 1 + i), header(n, cols)).to_h5sam(part_path(folder, i))
    dataset = vx.SAMDataset([vx.SAMScan(part_path(folder, i)) for i in range(SCANS)], unsupervised=True)
    dataset.save(dataset_path(folder))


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


def child(operation, side, folder, rows, cols, dataset_rows):
    """Prepares one measurement, times it, and prints seconds, CPU seconds, the fsync's seconds, the
    writes the shim delayed, the added peak RSS and the size of the file written."""
    import numpy as np
    import h5py
    import _veltrix as vx

    operation, _, source = operation.partition(" ")
    slow = source.endswith(SLOW_STORAGE)
    words = source.replace(",", "").split()
    lazy = "lazy" in words
    if slow:
        rows, cols = SLOW_ROWS, SLOW_COLS
    path = random_scan_path(folder) if "random" in words else scan_path(folder)
    parts = [part_path(folder, i) for i in range(SCANS)]
    out = os.path.join(folder, f"out-{side}" + (".h5sam" if operation == "to_h5sam" else ".h5samd"))
    if operation == "open":
        if side == "ours":
            run = (lambda: vx.SAMScan(path, True).data) if lazy else (lambda: vx.SAMScan(path))
        elif side == "floor":
            def run():
                np.fromfile(path, np.uint8)
                np.empty((rows, cols), np.int8).fill(1)
        else:
            buffer = np.empty((rows, cols), np.int8)

            def run():
                with h5py.File(path, "r") as f:
                    f["data"].read_direct(buffer)
    elif operation == "read_h5samd":
        path = dataset_path(folder)
        if side == "ours":
            run = lambda: vx.io.read_h5samd(path)
        elif side == "floor":
            def run():
                np.fromfile(path, np.uint8)
                np.empty((dataset_rows, cols), np.float32).fill(1)
        else:
            buffer = np.empty((dataset_rows, cols), np.float32)

            def run():
                with h5py.File(path, "r") as f:
                    f["X"].read_direct(buffer)
                    return {name: f[name][()] for name in f if name != "X"}
    elif operation == "to_h5sam":
        if side == "ours":
            if slow:  # the random bytes are made here: no file of them is needed
                scan = vx.SAMScan.from_data(random_bytes(rows, cols), header(rows, cols))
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
        dataset = vx.SAMDataset([vx.SAMScan(p) for p in parts], unsupervised=True)
        if side == "ours":
            run = lambda: dataset.save(out)
        else:
            x = dataset.X
            n = x.shape[0]

            def run():
                with h5py.File(out, "w") as f:
                    f.create_dataset("X", data=x, chunks=(float_chunk_rows(n, cols), cols), compression="gzip",
                                     compression_opts=3)
                    h5py_write_metadata(f, np.full(n, -1, np.int8), [(1, r) for r in part_rows(dataset_rows)],
                                        [cols] * SCANS)
    else:
        if side == "ours":
            run = lambda: vx.io.convert_h5sam_to_h5samd(parts, out, pad_value=0.0, unsupervised=True)
        else:
            def run():
                with h5py.File(out, "w") as f:
                    shapes = h5py_pool_x(f, parts)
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
    if side == "h5py" and operation not in READS:
        fd = os.open(out, os.O_RDONLY)
        start = time.perf_counter()
        os.fsync(fd)
        fsync_seconds = time.perf_counter() - start
        os.close(fd)
    print(json.dumps({"seconds": seconds, "cpu": cpu, "fsync": fsync_seconds, "delayed": delayed, "peak_mib": peak,
                      "added_mib": peak - before,
                      "bytes": None if operation in READS else os.path.getsize(out)}))


def measure(operation, side, folder, rows, cols, dataset_rows):
    env = dict(os.environ)
    if operation.endswith(SLOW_STORAGE):
        env["LD_PRELOAD"] = " ".join(filter(None, [shim_path(folder), env.get("LD_PRELOAD")]))
    out = subprocess.run([sys.executable, __file__, "--child", operation, side, folder, "--rows", str(rows),
                          "--cols", str(cols), "--dataset-rows", str(dataset_rows)], capture_output=True, text=True,
                         check=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_pass(title, folder, args):
    """Every operation, the two sides alternating; prints one table."""
    print(f"\n{title}")
    width = max(len(operation) for operation in args.only or OPERATIONS)
    print(f"{'operation':{width}} {'ours s':>8} {'h5py s':>8} {'fsync s':>8} {'ratio':>7} {'w/ fsync':>9}"
          f" {'ours peak':>10} {'h5py peak':>10} {'floor s':>8} {'ours/floor':>10}"
          f" {'ours MiB':>9} {'h5py MiB':>9} {'size':>6}")
    for operation in args.only or OPERATIONS:
        read = operation.split()[0] in READS
        sides = ["ours", "h5py"] + (["floor"] if read else [])
        runs = {side: [] for side in sides}
        for repeat in range(args.repeats):
            order = sides if repeat % 2 == 0 else sides[::-1]
            for side in order:
                runs[side].append(measure(operation, side, folder, args.rows, args.cols, args.dataset_rows))
        ours = statistics.median(r["seconds"] for r in runs["ours"])
        ref = statistics.median(r["seconds"] for r in runs["h5py"])
        fsync = statistics.median(r["fsync"] for r in runs["h5py"])
        with_fsync = f"{(ref + fsync) / ours:8.2f}x" if not read else f"{'':9}"
        peaks = {side: (max(r["peak_mib"] for r in runs[side]), max(r["added_mib"] for r in runs[side]))
                 for side in ("ours", "h5py")}
        if read:
            t_floor = statistics.median(r["seconds"] for r in runs["floor"])
            last = f" {t_floor:8.3f} {ours / t_floor:9.2f}x"
        else:  # the files are the same at every repeat
            ours_mib, h5py_mib = (runs[side][-1]["bytes"] / 2**20 for side in ("ours", "h5py"))
            last = f" {'':8} {'':10} {ours_mib:9.1f} {h5py_mib:9.1f} {ours_mib / h5py_mib:6.3f}"
        print(f"{operation:{width}} {ours:8.3f} {ref:8.3f} {fsync:8.3f} {ref / ours:6.2f}x {with_fsync}"
              + "".join(f" {peak:5.0f} +{added:<4.0f}" for peak, added in peaks.values()) + last, flush=True)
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
    parser.add_argument("--dataset-rows", type=int,
                        help="signals of the float32 dataset of the save, read_h5samd and converter rows "
                             "(default: 96%% of --rows, 60,000 for 62,500)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--no-load", action="store_true", help="skip the pass under busy loops")
    parser.add_argument("--only", nargs="+", choices=OPERATIONS, help="run only these operations")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--make", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.dataset_rows is None:
        args.dataset_rows = max(SCANS, args.rows * 24 // 25)
    if args.child:
        child(*args.child, args.rows, args.cols, args.dataset_rows)
        return
    if args.make:
        make_inputs(args.make, args.rows, args.cols, args.dataset_rows)
        return

    print(f"{os.cpu_count()} CPUs; scans of {args.rows} x {args.cols} int8, a dataset of {args.dataset_rows} x "
          f"{args.cols} float32; median of {args.repeats}, the sides alternating; "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([sys.executable, __file__, "--make", folder, "--rows", str(args.rows), "--cols",
                        str(args.cols), "--dataset-rows", str(args.dataset_rows)], check=True)
        inputs = [("echo scan", scan_path(folder), args.rows * args.cols),
                  ("random scan", random_scan_path(folder), args.rows * args.cols),
                  ("dataset", dataset_path(folder), args.dataset_rows * args.cols * 4)]
        print("inputs, as our writers made them: " + "; ".join(
            f"{name} {os.path.getsize(path) / 2**20:.1f} MiB (compressed {raw / os.path.getsize(path):.2f}x)"
            for name, path, raw in inputs))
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
          "ours MiB, h5py MiB: the sizes of the files written, size: ours over h5py's; "
          "CPU s: user + system time of the operation's process, all threads, with h5py's over ours")


if __name__ == "__main__":
    main()
