"""End-to-end example: a generated scan written to .h5sam, opened lazily, inspected and loaded."""

import pathlib
import tempfile

import numpy as np

import _veltrix as vx

NLINES, COLS, SCANLEN = 64, 64, 512
SAMPLERATE_MHZ, TZERO_NS = 200.0, 1500


def generated_scan() -> vx.SAMScan:
    """One synthetic echo per position, deeper towards the right of the grid, with three classes."""
    rng = np.random.default_rng(7)
    t = np.arange(SCANLEN)
    lines, cols = np.meshgrid(np.arange(NLINES), np.arange(COLS), indexing="ij")
    delay = 100 + 2 * cols.ravel() + lines.ravel() // 4
    freq = 25e6 / (SAMPLERATE_MHZ * 1e6)  # a 25 MHz echo, in cycles per sample
    envelope = np.exp(-0.5 * ((t[None, :] - delay[:, None]) / 12.0) ** 2)
    echo = 100 * envelope * np.sin(2 * np.pi * freq * (t[None, :] - delay[:, None]))
    noise = rng.normal(0, 3, size=echo.shape)
    data = np.clip(np.round(echo + noise), -128, 127).astype(np.int8)

    labels = np.zeros(NLINES * COLS, dtype=np.int8)
    labels[(lines.ravel() < 16) & (cols.ravel() < 16)] = 1  # a crack in one corner
    labels[(lines.ravel() > 48) & (cols.ravel() > 48)] = 2  # a void in the other
    labels[::97] = -1  # a few positions were never labelled
    header = vx.SAMHeader(COLS, NLINES, SCANLEN, SAMPLERATE_MHZ, TZERO_NS, 25.0, mode="echo",
                          cellid="demo-cell", extra={"operator": "example", "gain_db": 12.5})
    samlabels = vx.SAMLabels(labels, ["healthy", "crack", "void"])
    return vx.SAMScan.from_data(data, header, samlabels=samlabels)


def main() -> None:
    print(vx.__doc__)
    with tempfile.TemporaryDirectory() as folder:
        path = str(pathlib.Path(folder) / "demo.h5sam")
        generated_scan().to_h5sam(path)
        print(f"wrote {path}")

        scan = vx.SAMScan(path, mmap=True)
        print(f"opened lazily: loaded={scan.loaded}, {len(scan)} signals on a {scan.shape} grid")
        print(f"  header: cellid={scan.header.cellid!r}, {scan.samplerate} MHz, tzero {scan.header.tzero} ns,"
              f" extra={scan.header.extra}")
        print(f"  classes: {scan.samlabels.class_distribution()} (still loaded={scan.loaded})")

        scan.load()
        data = scan.data
        peak_sample = np.abs(data.astype(np.int16)).argmax(axis=1)
        peak_time = scan.timescale[peak_sample]
        print(f"loaded: loaded={scan.loaded}, data {data.shape} {data.dtype}, samples {data.min()}..{data.max()}")
        print(f"  echo arrival: {peak_time.min():.0f} to {peak_time.max():.0f} ns,"
              f" row (10, 40) peaks at {peak_time[10 * COLS + 40]:.0f} ns")


if __name__ == "__main__":
    main()
