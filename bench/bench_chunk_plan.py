"""Reads of scans stored in many small chunks, as instruments and h5py store them, beside h5py's read.

Run: python bench/bench_chunk_plan.py [--repeats 5] [--only NAME ...]

Every file is a scan written by the module whose "data" h5py then rewrites with gzip 3 in the chunks
named, from bench_converter.py's echo_scan samples (int8), in a temporary folder of the system:

- "plan": 8,000 and 64,000 one-row chunks (rows of 1,000 samples). The eager read of each is timed;
  the line after the table gives the cost per chunk and the ratio of the two reads, which a plan
  linear in the chunk count keeps near 8 (target: at most 9).
- "one-row chunks": 62,500 x 1,000 in chunks of (1, 1000).
- "16-row chunks": 62,500 x 1,000 in chunks of (16, 1000): 3,907 chunks.
- "(1, 4) chunks": 512 x 1,000 in chunks of (1, 4): 128,000 chunks.

Each is read by the eager `SAMScan(path)`, the lazy `SAMScan(path, True).data` and
`_veltrix.io.read_h5sam(path)`, and by h5py's `f["data"][()]`, in this process, the module's readers
and h5py alternating, each opening the file anew, as many times as --repeats says. The table gives the
median seconds of each and the ratio to h5py's median (target: at most 1). Both sides read the same
file from the page cache; the values are compared once.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import h5py
import numpy as np

import _veltrix as vx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_converter import echo_scan  # noqa: E402

# name: (rows, cols, chunks)
FILES = {
    "plan: 8,000 one-row chunks": (8_000, 1_000, (1, 1_000)),
    "plan: 64,000 one-row chunks": (64_000, 1_000, (1, 1_000)),
    "one-row chunks: 62,500": (62_500, 1_000, (1, 1_000)),
    "16-row chunks: 3,907": (62_500, 1_000, (16, 1_000)),
    "(1, 4) chunks: 128,000": (512, 1_000, (1, 4)),
}
PLAN_FILES = ("plan: 8,000 one-row chunks", "plan: 64,000 one-row chunks")
READERS = {
    "eager": lambda path: vx.SAMScan(path).data,
    "lazy": lambda path: vx.SAMScan(path, True).data,
    "io": lambda path: vx.io.read_h5sam(path)[0],
}


def module_hdf5_version():
    """The release of the system's libhdf5, which the module links (Debian's name for it)."""
    import ctypes
    import ctypes.util
    try:
        lib = ctypes.CDLL(ctypes.util.find_library("hdf5_serial") or "libhdf5_serial.so")
    except OSError:
        return "unknown"
    parts = [ctypes.c_uint() for _ in range(3)]
    lib.H5get_libversion(*(ctypes.byref(p) for p in parts))
    return ".".join(str(p.value) for p in parts)


def h5py_read(path):
    with h5py.File(path, "r") as f:
        return f["data"][()]


def make_file(folder, name, rows, cols, chunks):
    path = os.path.join(folder, f"{rows}x{cols}-{chunks[0]}x{chunks[1]}.h5sam")
    if os.path.exists(path):
        return path
    values = echo_scan(rows, cols, seed=rows + cols)
    vx.SAMScan.from_data(values, vx.SAMHeader(rows, 1, cols, 100.0, 0, 1.0)).to_h5sam(path)
    with h5py.File(path, "a") as f:
        del f["data"]
        f.create_dataset("data", data=values, chunks=chunks, compression="gzip", compression_opts=3)
        assert f["data"].id.get_num_chunks() == -(-rows // chunks[0]) * -(-cols // chunks[1])
    return path


def timed(read, path):
    start = time.perf_counter()
    read(path)
    return time.perf_counter() - start


def measure(path, repeats):
    """Median seconds of each reader and of h5py, alternating."""
    reference = h5py_read(path)
    for name, read in READERS.items():
        assert np.array_equal(np.asarray(read(path)), reference), name
    times = {name: [] for name in [*READERS, "h5py"]}
    for _ in range(repeats):
        for name, read in READERS.items():
            times["h5py"].append(timed(h5py_read, path))
            times[name].append(timed(read, path))
    return {name: statistics.median(t) for name, t in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--only", nargs="+", choices=list(FILES), metavar="NAME")
    args = parser.parse_args()
    names = args.only or list(FILES)
    print(f"module on libhdf5 {module_hdf5_version()}, h5py {h5py.version.version} on HDF5 {h5py.version.hdf5_version}; "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; median of {args.repeats}")
    header = f"{'file':<30} {'chunks':>8} " + " ".join(f"{r + ' s':>9} {r + '/h5py':>10}" for r in READERS)
    print(header + f" {'h5py s':>8}")
    results = {}
    with tempfile.TemporaryDirectory() as folder:
        for name in names:
            rows, cols, chunks = FILES[name]
            path = make_file(folder, name, rows, cols, chunks)
            seconds = results[name] = measure(path, args.repeats)
            count = -(-rows // chunks[0]) * -(-cols // chunks[1])
            cells = " ".join(f"{seconds[r]:>9.3f} {seconds[r] / seconds['h5py']:>10.2f}" for r in READERS)
            print(f"{name:<30} {count:>8,} {cells} {seconds['h5py']:>8.3f}", flush=True)
    if all(n in results for n in PLAN_FILES):
        small, large = (results[n]["eager"] for n in PLAN_FILES)
        print(f"plan: eager read of 8,000 chunks {small * 1e6 / 8_000:.1f} us a chunk, of 64,000 "
              f"{large * 1e6 / 64_000:.1f} us a chunk; 64,000 / 8,000: {large / small:.2f} (target: at most 9)")


if __name__ == "__main__":
    main()
