"""Peak memory and time of the streaming .h5sam -> .h5samd converter, beside an h5py equivalent.

Run: python bench/bench_converter.py [--scans 12] [--side 200] [--scanlen 1000] [--repeats 5]
    [--data echo|random|both]

Each side runs in its own subprocess, so that its peak RSS (ru_maxrss) covers
native allocations too; the parent stays small (Linux children inherit the
parent's peak at fork), so the inputs are made in a subprocess as well. The h5py side holds one
input scan (int8) and one block of its rows (float32); the converter holds one input scan and a
buffer of at most 64 MiB of rows (float32) with their compressed chunks, whatever the number of
inputs. The sides alternate, and the median time and the largest peak of the repeats are reported,
with the output files' sizes. The samples are echo_scan's A-scans, which deflate shrinks about as
much as a real scan's, and for "random" uniform random bytes (random_scan), the worst case of the
inputs' inflate.
"""

import argparse
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time


ECHO_WIDTH = 6.5  # samples, the Gaussian envelope's standard deviation
ECHOES = ((0.15, 100.0), (0.55, 40.0))  # (depth as a fraction of the signal, amplitude in LSB)


def echo_scan(rows: int, cols: int, seed: int):
    """int8 A-scans like a real scan's: noise of 2 LSB, a surface echo and a weaker one below it,
    each echo's delay (3 samples) and amplitude (10 %) jittered per signal. A scan of
    62,500 x 1,000 deflates about 1.94x at zlib level 3 in 1 MiB chunks."""
    import numpy as np

    rng = np.random.default_rng(seed)
    out = np.empty((rows, cols), np.int8)
    half = int(5 * ECHO_WIDTH)
    span = np.arange(-half, half + 1)
    for first in range(0, rows, 4096):  # blocks, so that the float temporaries stay small
        n = min(4096, rows - first)
        block = rng.standard_normal((n, cols), np.float32)
        block *= 2.0
        lines = np.broadcast_to(np.arange(n)[:, None], (n, span.size))
        for depth, amplitude in ECHOES:
            centre = depth * cols + rng.normal(0, 3.0, n)
            columns = np.floor(centre).astype(np.int64)[:, None] + span[None, :]
            lag = columns - centre[:, None]
            pulse = (amplitude * (1 + rng.normal(0, 0.1, n)))[:, None] * np.exp(-0.5 * (lag / ECHO_WIDTH) ** 2) \
                * np.sin(0.8 * lag)
            inside = (columns >= 0) & (columns < cols)  # an echo near either end of a short signal is cut
            block[lines[inside], columns[inside]] += pulse[inside].astype(np.float32)
        out[first:first + n] = np.rint(block).clip(-128, 127)
    return out


def random_scan(rows: int, cols: int, seed: int):
    """Uniform random int8 samples, which deflate cannot shrink."""
    import numpy as np

    return np.random.default_rng(seed).integers(-128, 128, size=(rows, cols), dtype=np.int8)


def make_inputs(folder: pathlib.Path, scans: int, side: int, scanlen: int, data: str = "echo") -> list[str]:
    import numpy as np

    import _veltrix as vx

    paths = []
    for i in range(scans):
        labels = (np.arange(side * side) % 3).astype(np.int8)
        header = vx.SAMHeader(side, side, scanlen - (i % 3) * 10, 100.0, 0, 25.0)
        samples = (echo_scan if data == "echo" else random_scan)(side * side, header.scanlen, i)
        scan = vx.SAMScan.from_data(samples, header, samlabels=vx.SAMLabels(labels, ["healthy", "a", "b"]))
        path = str(folder / f"{data}{i:02d}.h5sam")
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
    print(json.dumps({"seconds": elapsed, "peak_mib": peak_mib, "bytes": os.path.getsize(output)}))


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
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--data", choices=["echo", "random", "both"], default="both",
                        help="the inputs' samples: echoes with noise, uniform random bytes, or both in turn")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    parser.add_argument("--make", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], args.child[2:], args.child[1])
        return
    if args.make:
        folder, data = args.make
        print(json.dumps(make_inputs(pathlib.Path(folder), args.scans, args.side, args.scanlen, data)))
        return

    rows = args.side * args.side
    x_mib = args.scans * rows * args.scanlen * 4 / 2**20
    scan_mib = rows * args.scanlen / 2**20
    block_mib = rows * args.scanlen * 4 / 2**20
    base = baseline_mib()
    print(f"{args.scans} scans of {rows} x {args.scanlen}: X is {x_mib:.0f} MiB of float32; median of "
          f"{args.repeats}, the sides alternating")
    print(f"  h5py's plan: one scan {scan_mib:.0f} MiB + one block {block_mib:.0f} MiB + interpreter {base:.0f} MiB"
          f" = {scan_mib + block_mib + base:.0f} MiB")
    for data in (["echo", "random"] if args.data == "both" else [args.data]):
        with tempfile.TemporaryDirectory() as tmp:
            folder = pathlib.Path(tmp)
            made = subprocess.run([sys.executable, __file__, "--make", tmp, data, "--scans", str(args.scans),
                                   "--side", str(args.side), "--scanlen", str(args.scanlen)],
                                  capture_output=True, text=True, check=True)
            inputs = json.loads(made.stdout.strip().splitlines()[-1])
            input_mib = sum(os.path.getsize(path) for path in inputs) / 2**20
            runs = {"ours": [], "h5py": []}
            for repeat in range(args.repeats):
                for side in (("ours", "h5py") if repeat % 2 == 0 else ("h5py", "ours")):
                    runs[side].append(measure(side, inputs, str(folder / f"{side}.h5samd")))
        print(f"{data} samples (inputs {input_mib:.0f} MiB on disk):")
        result = {}
        for name, side in (("_veltrix", "ours"), ("h5py", "h5py")):
            seconds = statistics.median(r["seconds"] for r in runs[side])
            peak = max(r["peak_mib"] for r in runs[side])
            out_mib = runs[side][-1]["bytes"] / 2**20
            result[side] = (seconds, out_mib)
            print(f"  {name:9s} {seconds:7.2f} s   peak RSS {peak:7.0f} MiB   X / peak {x_mib / peak:5.2f}"
                  f"   file {out_mib:7.1f} MiB (X / file {x_mib / out_mib:5.2f})")
        print(f"  time ratio h5py / ours: {result['h5py'][0] / result['ours'][0]:.2f}; "
              f"file size ours / h5py: {result['ours'][1] / result['h5py'][1]:.3f}")


if __name__ == "__main__":
    main()
