"""Peak memory and time of the streaming .h5sam -> .h5samd converter, beside an h5py equivalent.

Run: python bench/bench_converter.py [--scans 12] [--side 200] [--scanlen 1000]

Each side runs in its own subprocess, so that its peak RSS (ru_maxrss) covers
native allocations too; the parent stays small (Linux children inherit the
parent's peak at fork), so the inputs are made in a subprocess as well. The h5py side holds one
input scan (int8) and one block of its rows (float32); the converter holds one input scan and a
buffer of at most 64 MiB of rows (float32) with their compressed chunks, whatever the number of
inputs.
"""

import argparse
import json
import pathlib
import resource
import subprocess
import sys
import tempfile
import time


def make_inputs(folder: pathlib.Path, scans: int, side: int, scanlen: int) -> list[str]:
    import numpy as np

    import _veltrix as vx

    t = np.arange(scanlen)
    paths = []
    for i in range(scans):
        rng = np.random.default_rng(i)
        delay = rng.integers(50, scanlen - 50, size=side * side)
        echo = 100 * np.exp(-0.5 * ((t[None, :] - delay[:, None]) / 8.0) ** 2) * np.sin(0.8 * (t[None, :] - delay[:, None]))
        data = (echo + rng.normal(0, 2, size=echo.shape)).clip(-128, 127).astype(np.int8)
        labels = (np.arange(side * side) % 3).astype(np.int8)
        header = vx.SAMHeader(side, side, scanlen - (i % 3) * 10, 100.0, 0, 25.0)
        data = np.ascontiguousarray(data[:, : header.scanlen])
        scan = vx.SAMScan.from_data(data, header, samlabels=vx.SAMLabels(labels, ["healthy", "a", "b"]))
        path = str(folder / f"scan{i:02d}.h5sam")
        scan.to_h5sam(path)
        paths.append(path)
    return paths


def run_ours(inputs: list[str], output: str) -> None:
    import _veltrix as vx

    vx.io.convert_h5sam_to_h5samd(inputs, output, pad_value=0.0)


def h5py_pool_x(out, inputs: list[str]) -> list[tuple[int, int]]:
    """Pools the inputs' samples into "X" of the open h5py file `out`, one input and one float block
    at a time, with the converter's chunks and gzip 3; returns the inputs' shapes."""
    import numpy as np

    import h5py

    shapes = []
    for path in inputs:
        with h5py.File(path, "r") as f:
            shapes.append(f["data"].shape)
    total = sum(r for r, _ in shapes)
    maxlen = max(c for _, c in shapes)
    chunk_rows = max(1, min(total, 1048576 // (4 * maxlen)))
    x = out.create_dataset("X", (total, maxlen), dtype="f4", chunks=(chunk_rows, maxlen),
                           compression="gzip", compression_opts=3)
    offset = 0
    for path in inputs:
        with h5py.File(path, "r") as f:
            data = f["data"][...]
        block = np.zeros((data.shape[0], maxlen), dtype=np.float32)
        block[:, : data.shape[1]] = data
        del data
        x[offset: offset + block.shape[0]] = block
        offset += block.shape[0]
    return shapes


def run_h5py(inputs: list[str], output: str) -> None:
    """The same pooling with h5py."""
    import h5py

    with h5py.File(output, "w") as out:
        h5py_pool_x(out, inputs)


def child(side: str, inputs: list[str], output: str) -> None:
    start = time.perf_counter()
    (run_ours if side == "ours" else run_h5py)(inputs, output)
    elapsed = time.perf_counter() - start
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": elapsed, "peak_mib": peak_mib}))


def measure(side: str, inputs: list[str], output: str) -> dict:
    out = subprocess.run([sys.executable, __file__, "--child", side, output, *inputs],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def baseline_mib() -> float:
    code = "import resource, numpy, h5py, _veltrix; print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)"
    return float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scans", type=int, default=12)
    parser.add_argument("--side", type=int, default=200, help="grid lines and columns per scan")
    parser.add_argument("--scanlen", type=int, default=1000)
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    parser.add_argument("--make", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], args.child[2:], args.child[1])
        return
    if args.make:
        print(json.dumps(make_inputs(pathlib.Path(args.make), args.scans, args.side, args.scanlen)))
        return

    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        made = subprocess.run([sys.executable, __file__, "--make", tmp, "--scans", str(args.scans),
                               "--side", str(args.side), "--scanlen", str(args.scanlen)],
                              capture_output=True, text=True, check=True)
        inputs = json.loads(made.stdout.strip().splitlines()[-1])
        rows = args.side * args.side
        x_mib = args.scans * rows * args.scanlen * 4 / 2**20
        scan_mib = rows * args.scanlen / 2**20
        block_mib = rows * args.scanlen * 4 / 2**20
        base = baseline_mib()
        ours = measure("ours", inputs, str(folder / "ours.h5samd"))
        ref = measure("h5py", inputs, str(folder / "h5py.h5samd"))

    print(f"{args.scans} scans of {rows} x {args.scanlen}: X is {x_mib:.0f} MiB of float32")
    print(f"  h5py's plan: one scan {scan_mib:.0f} MiB + one block {block_mib:.0f} MiB + interpreter {base:.0f} MiB"
          f" = {scan_mib + block_mib + base:.0f} MiB")
    for name, r in (("_veltrix", ours), ("h5py", ref)):
        print(f"  {name:9s} {r['seconds']:7.2f} s   peak RSS {r['peak_mib']:7.0f} MiB"
              f"   X / peak {x_mib / r['peak_mib']:5.2f}")
    print(f"  time ratio h5py / ours: {ref['seconds'] / ours['seconds']:.2f}")


if __name__ == "__main__":
    main()
