"""File operations against their limit: libdeflate's own level-3 zlib compression (writes) or inflation
(reads) of exactly the chunks the operation writes or reads, on the module's team of threads, into
buffers already touched (deflate_limit.c, built here with gcc against libdeflate).

Run: python bench/bench_codec_limit.py [--rows 62500] [--cols 1000] [--small 200] [--repeats 7]

Rows: `to_h5sam` of a --rows x --cols echo scan (bench_converter.py's echo_scan, which deflate shrinks
about 1.94x, as it does a real scan); `SAMScan(path)` of that file, eager, and lazy (`SAMScan(path, True)`,
then `.data`); `SAMDataset.save` of the float32 dataset pooled from that scan and `SAMDataset.load` of its
file; --small scans of 10 x 10 x --cols written one after the other with `to_h5sam`, and read one after
the other with `SAMScan(path)` (header, labels, names and samples), beside h5py reading their "data"
alone. The chunks of a row's limit are every chunk of every dataset of the files it writes or reads, as
stored (inflation) or as decoded (compression), taken from the module's own files with h5py. Each
measurement runs in a fresh process with its inputs made before the clock starts, the module and the
limit alternating; the median of the repeats is printed with module / limit.
"""

import argparse
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SMALL_LINES, SMALL_COLUMNS = 10, 10
THREADS = len(os.sched_getaffinity(0))  # the module's team, the OpenMP runtime's default
# (operation, the limit's direction, module / limit at most on a quiet machine of 8 cores)
ROWS = [("to_h5sam", "compress", 1.2), ("SAMScan(path), eager", "inflate", 1.1),
        ("SAMScan(path, True).data, lazy", "inflate", 1.1), ("SAMDataset.save", "compress", 1.0),
        ("SAMDataset.load", "inflate", 1.3), ("small scans, to_h5sam each", "compress", 10),
        ("small scans, SAMScan each", "inflate", 9)]
H5PY_SMALL = "small scans, h5py reads data"


def scan_path(folder):
    return os.path.join(folder, "echo.h5sam")


def dataset_path(folder):
    return os.path.join(folder, "echo.h5samd")


def small_paths(folder, n):
    return [os.path.join(folder, f"small{i}.h5sam") for i in range(n)]


def files_of(operation, folder, n_small):
    """The files whose chunks an operation writes or reads."""
    if operation.startswith("small"):
        return small_paths(folder, n_small)
    return [dataset_path(folder) if "SAMDataset" in operation else scan_path(folder)]


def small_scans(n, cols):
    import _veltrix as vx
    from bench_converter import echo_scan
    header = vx.SAMHeader(SMALL_LINES, SMALL_COLUMNS, cols, 100.0, 0, 1.0)
    return [vx.SAMScan.from_data(echo_scan(SMALL_LINES * SMALL_COLUMNS, cols, 10 + i), header) for i in range(n)]


def big_scan(rows, cols):
    import _veltrix as vx
    from bench_converter import echo_scan
    return vx.SAMScan.from_data(echo_scan(rows, cols, 0), vx.SAMHeader(rows, 1, cols, 100.0, 0, 1.0))


def make_inputs(folder, rows, cols, n_small):
    import _veltrix as vx
    scan = big_scan(rows, cols)
    scan.to_h5sam(scan_path(folder))
    vx.SAMDataset([scan], unsupervised=True).save(dataset_path(folder))
    for scan, path in zip(small_scans(n_small, cols), small_paths(folder, n_small)):
        scan.to_h5sam(path)


def write_chunks_file(paths, direction, out):
    """Every chunk of every deflated dataset of the files, for deflate_limit: the stored streams with
    their decoded sizes (inflate), or the decoded chunks (compress)."""
    import h5py
    entries = []
    for path in paths:
        with h5py.File(path, "r") as f:
            datasets = []
            f.visititems(lambda name, obj: datasets.append(obj) if isinstance(obj, h5py.Dataset) else None)
            for ds in datasets:
                if ds.chunks is None or ds.compression != "gzip":
                    continue
                for i in range(ds.id.get_num_chunks()):
                    mask, stream = ds.id.read_direct_chunk(ds.id.get_chunk_info(i).chunk_offset)
                    assert mask == 0
                    decoded = zlib.decompress(stream)
                    entries.append((stream, len(decoded)) if direction == "inflate" else (decoded, 0))
    with open(out, "wb") as f:
        f.write(struct.pack("<Q", len(entries)))
        for data, size in entries:
            f.write(struct.pack("<QQ", len(data), size))
        for data, _ in entries:
            f.write(data)
    return len(entries)


def child(operation, folder, rows, cols, n_small):
    """Prepares one operation of the module, times it, and prints its seconds. As in a session that used the
    module before, NumPy is imported and the module's threads have started (a read of a small file) before the
    clock starts; NumPy's BLAS threads, which spin for a while after they start, stay one."""
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    import numpy  # noqa: F401
    import _veltrix as vx
    vx.SAMScan(small_paths(folder, 1)[0]).data
    out = os.path.join(folder, "out")
    if operation == "to_h5sam":
        scan = big_scan(rows, cols)
        run = lambda: scan.to_h5sam(out + ".h5sam")
    elif operation == "SAMScan(path), eager":
        run = lambda: vx.SAMScan(scan_path(folder))
    elif operation == "SAMScan(path, True).data, lazy":
        run = lambda: vx.SAMScan(scan_path(folder), True).data
    elif operation == "SAMDataset.save":
        dataset = vx.SAMDataset([big_scan(rows, cols)], unsupervised=True)
        run = lambda: dataset.save(out + ".h5samd")
    elif operation == "SAMDataset.load":
        run = lambda: vx.SAMDataset.load(dataset_path(folder))
    elif operation == "small scans, to_h5sam each":
        scans = small_scans(n_small, cols)
        outs = [f"{out}{i}.h5sam" for i in range(n_small)]

        def run():
            for scan, path in zip(scans, outs):
                scan.to_h5sam(path)
    elif operation == "small scans, SAMScan each":
        paths = small_paths(folder, n_small)

        def run():
            return [vx.SAMScan(p) for p in paths]
    else:
        import h5py
        paths = small_paths(folder, n_small)

        def run():
            values = []
            for p in paths:
                with h5py.File(p, "r") as f:
                    values.append(f["data"][()])
            return values
    start = time.perf_counter()
    result = run()
    seconds = time.perf_counter() - start
    del result
    print(seconds)


def measure_module(operation, folder, args):
    out = subprocess.run([sys.executable, __file__, "--child", operation, folder, "--rows", str(args.rows),
                          "--cols", str(args.cols), "--small", str(args.small)],
                         capture_output=True, text=True, check=True)
    return float(out.stdout.split()[-1])


def measure_limit(program, direction, chunks_file):
    out = subprocess.run([program, direction, str(THREADS), "1", chunks_file], capture_output=True, text=True,
                         check=True)
    return float(out.stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=62_500, help="signals of the large scan")
    parser.add_argument("--cols", type=int, default=1_000, help="samples per signal")
    parser.add_argument("--small", type=int, default=200, help="number of small scans")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--make", help=argparse.SUPPRESS)
    args = parser.parse_args()
    sys.path.insert(0, HERE)
    if args.child:
        child(*args.child, args.rows, args.cols, args.small)
        return
    if args.make:
        make_inputs(args.make, args.rows, args.cols, args.small)
        return

    print(f"{os.cpu_count()} CPUs, limit on {THREADS} threads; a scan of {args.rows} x {args.cols} int8 and its "
          f"float32 dataset; {args.small} scans of {SMALL_LINES} x {SMALL_COLUMNS} x {args.cols}; median of "
          f"{args.repeats}, the module and the limit alternating")
    with tempfile.TemporaryDirectory() as folder:
        program = os.path.join(folder, "deflate_limit")
        subprocess.run(["gcc", "-O2", "-fopenmp", "-o", program, os.path.join(HERE, "deflate_limit.c"), "-ldeflate"],
                       check=True)
        subprocess.run([sys.executable, __file__, "--make", folder, "--rows", str(args.rows), "--cols",
                        str(args.cols), "--small", str(args.small)], check=True)
        print(f"{'operation':34} {'chunks':>7} {'module s':>9} {'limit s':>9} {'module/limit':>13} {'at most':>8}")
        seconds = {}
        for operation, direction, target in ROWS:
            chunks_file = os.path.join(folder, f"chunks-{direction}-{'small' if operation.startswith('small') else 'big'}"
                                               f"{'-dataset' if 'SAMDataset' in operation else ''}")
            n = write_chunks_file(files_of(operation, folder, args.small), direction, chunks_file)
            ours, limit = [], []
            for repeat in range(args.repeats):
                sides = [lambda: ours.append(measure_module(operation, folder, args)),
                         lambda: limit.append(measure_limit(program, direction, chunks_file))]
                for side in sides if repeat % 2 == 0 else sides[::-1]:
                    side()
            seconds[operation] = statistics.median(ours)
            t_limit = statistics.median(limit)
            print(f"{operation:34} {n:7} {seconds[operation]:9.4f} {t_limit:9.4f} "
                  f"{seconds[operation] / t_limit:12.2f}x {target:7}x", flush=True)
        h5py_small = statistics.median(measure_module(H5PY_SMALL, folder, args) for _ in range(args.repeats))
        reads = seconds["small scans, SAMScan each"]
        print(f"{H5PY_SMALL:34} {'':7} {h5py_small:9.4f}: the module reads the whole scans {h5py_small / reads:.2f}x "
              f"faster than h5py reads their data (at least 1.6x)")


if __name__ == "__main__":
    main()
