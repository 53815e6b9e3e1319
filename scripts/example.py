"""End-to-end example: a generated scan written to .h5sam, opened lazily, inspected, its PSD
computed, gated, downsampled and drawn; then three scans pooled into a dataset that is saved,
loaded, built again by the streaming converter and preprocessed. The figure goes to
example-output/scan_operations.png."""

import pathlib
import tempfile

import numpy as np

import _veltrix as vx

NLINES, COLS, SCANLEN = 64, 64, 512
SAMPLERATE_MHZ, TZERO_NS = 200.0, 1500
OUTPUT = pathlib.Path("example-output")


def generated_scan(nlines=NLINES, ncols=COLS, scanlen=SCANLEN, names=("healthy", "crack", "void"),
                   seed=7) -> vx.SAMScan:
    """One synthetic echo per position, deeper towards the right of the grid, with three classes
    whose echoes ring at 25 MHz (healthy), 15 MHz (crack) and 35 MHz (void)."""
    rng = np.random.default_rng(seed)
    t = np.arange(scanlen)
    lines, cols = np.meshgrid(np.arange(nlines), np.arange(ncols), indexing="ij")
    lines, cols = lines.ravel(), cols.ravel()

    labels = np.zeros(lines.size, dtype=np.int8)
    labels[(lines < nlines // 4) & (cols < ncols // 4)] = 1  # a crack in one corner
    labels[(lines > 3 * nlines // 4) & (cols > 3 * ncols // 4)] = 2  # a void in the other
    echo_mhz = np.array([25.0, 15.0, 35.0])[labels]
    labels[::97] = -1  # a few positions were never labelled

    delay = 100 + 2 * cols + lines // 4
    cycles_per_sample = echo_mhz / SAMPLERATE_MHZ
    envelope = np.exp(-0.5 * ((t[None, :] - delay[:, None]) / 12.0) ** 2)
    echo = 100 * envelope * np.sin(2 * np.pi * cycles_per_sample[:, None] * (t[None, :] - delay[:, None]))
    noise = rng.normal(0, 3, size=echo.shape)
    data = np.clip(np.round(echo + noise), -128, 127).astype(np.int8)
    header = vx.SAMHeader(ncols, nlines, scanlen, SAMPLERATE_MHZ, TZERO_NS, 25.0, mode="echo",
                          cellid=f"demo-cell-{seed}", extra={"operator": "example", "gain_db": 12.5})
    samlabels = vx.SAMLabels(labels, list(names))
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

        # The road of one request: the lazy scan is loaded by its first sample access.
        freqs, density = scan.psd(nperseg=256, noverlap=128)
        print(f"psd of the lazy scan: loaded={scan.loaded}, {density.shape[0]} spectra of"
              f" {density.shape[1]} bins up to {freqs[-1] / 1e6:.0f} MHz")
        for line, col in ((5, 5), (10, 40), (60, 60)):
            row = line * COLS + col
            print(f"  position ({line}, {col}): dominant frequency {freqs[density[row].argmax()] / 1e6:.2f} MHz"
                  f" ({scan.samlabels.label_name(row)})")

        data = scan.data
        peak_sample = np.abs(data.astype(np.int16)).argmax(axis=1)
        peak_time = scan.timescale[peak_sample]
        print(f"samples: data {data.shape} {data.dtype}, {data.min()}..{data.max()};"
              f" echo arrival {peak_time.min():.0f} to {peak_time.max():.0f} ns")

        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        figure, axes = plt.subplots(1, 3, figsize=(16, 4.2))
        operate_on(scan, figure, axes[0], axes[1])
        pool_datasets(pathlib.Path(folder), path, axes[2])
        figure.tight_layout()
        OUTPUT.mkdir(exist_ok=True)
        drawn = OUTPUT / "scan_operations.png"
        figure.savefig(drawn, dpi=100)
        plt.close(figure)
        print(f"drawn: {drawn}")


def operate_on(scan: vx.SAMScan, figure, cscan, ascan) -> None:
    """Gates every A-scan at its first echo, downsamples the gated scan, and draws its C-scan
    image and one A-scan before and after gating on their own time axes."""
    gated = scan._zgate_copy(threshold=0.3, length=160)
    starts = gated.starts
    print(f"gated at 30% of full scale to {gated.scanlen} samples: windows start at samples"
          f" {starts.min()}..{starts.max()} (tzero {gated.header.tzero} ns)")
    reduced = gated._downsampled(2, "decimate")
    print(f"  decimated by 2: {reduced.scanlen} samples at {reduced.samplerate:.0f} MHz,"
          f" downsample factor {reduced.downsample_factor}, starts {reduced.starts.min()}..{reduced.starts.max()}")
    image = reduced.image("max")
    print(f"  C-scan image (max): {image.shape} {image.dtype}, {image.min()}..{image.max()}")

    shown = cscan.imshow(image, cmap="viridis")
    cscan.set_title("C-scan image (max), gated and decimated")
    cscan.set_xlabel("column")
    cscan.set_ylabel("line")
    figure.colorbar(shown, ax=cscan, shrink=0.85)
    row = 40 * COLS + 40
    ascan.plot(scan.time(), scan[row], lw=0.8, label="raw A-scan")
    ascan.plot(gated.time(row), gated[row], lw=1.2, label=f"gated (start {starts[row]})")
    ascan.set_title(f"A-scan at (40, 40) ({scan.samlabels.label_name(row)})")
    ascan.set_xlabel("time (ns)")
    ascan.set_ylabel("amplitude")
    ascan.legend()


def pool_datasets(folder: pathlib.Path, first_path: str, panel) -> None:
    """Three scans of different lengths whose class names differ in case, pooled two ways, then
    band-pass filtered and reduced to their envelopes; one row is drawn before and after."""
    others = [generated_scan(32, 48, 384, ("healthy", "Crack", "VOID"), seed=8),
              generated_scan(16, 16, 600, ("healthy", "crack", "Void"), seed=9)]
    paths = [first_path]
    for i, scan in enumerate(others):
        paths.append(str(folder / f"other{i}.h5sam"))
        scan.to_h5sam(paths[-1])

    scans = [vx.SAMScan(p, mmap=True) for p in paths]
    dataset = vx.SAMDataset(scans, pad_value=0.0)
    print(f"dataset: X {dataset.X.shape}, cubes {dataset.cube_shapes}, scan lengths {dataset.scanlens}")
    print(f"  merged classes: {dataset.dataset_label_names}")
    print(f"  class distribution: {dataset.class_distribution()}")

    saved = str(folder / "pooled.h5samd")
    dataset.save(saved)
    loaded = vx.SAMDataset.load(saved)
    converted = vx.SAMDataset.convert_from_paths(paths, str(folder / "converted.h5samd"))
    print(f"  saved and loaded: X equal {np.array_equal(loaded.X, dataset.X)};"
          f" streamed by the converter: X equal {np.array_equal(converted.X, dataset.X)},"
          f" distribution {converted.class_distribution()}")

    row = 60 * COLS + 60  # a void in the first scan
    raw = dataset.X[row].copy()
    fs = SAMPLERATE_MHZ * 1e6
    dataset._preprocess("bp", cutoff_low=20e6, cutoff_high=45e6, fs=fs)
    dataset._preprocess("envelope")
    envelope = dataset.X[row]
    print(f"  preprocessed: band-pass 20..45 MHz, then envelope; row {row} peaks at {envelope.max():.1f}"
          f" (raw peak {np.abs(raw).max():.0f})")
    t = TZERO_NS + np.arange(raw.size) * 1000.0 / SAMPLERATE_MHZ
    panel.plot(t, raw, lw=0.8, label="raw row of X")
    panel.plot(t, envelope, lw=1.4, label="band-pass, then envelope")
    panel.set_xlim(t[0], t[SCANLEN - 1])
    panel.set_title(f"dataset row {row} ({dataset.dataset_label_names[dataset.labels.labels[row]]})")
    panel.set_xlabel("time (ns)")
    panel.legend()


if __name__ == "__main__":
    main()
