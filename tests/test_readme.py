"""The README's "Using the module" section: its blocks run as printed, its tables of SciPy and NumPy
equivalents hold, and its time axes are what it says they are."""

import contextlib
import io
import re
import sys
import types
from pathlib import Path

import numpy as np
import pytest
import scipy.ndimage
import scipy.signal
import scipy.stats

import _veltrix as vx
from _veltrix import preprocessing as pp
from _veltrix import utils

# Python 3.12 and later warn at every fork of a process with threads; the workers block forks.
pytestmark = pytest.mark.filterwarnings("ignore:This process .*is multi-threaded, use of fork:DeprecationWarning")

README = Path(__file__).resolve().parent.parent / "README.md"


def usage_section():
    text = README.read_text(encoding="utf-8")
    start = text.index("\n## Using the module\n")
    return text[start:text.index("\n## ", start + 1)]


USAGE = usage_section()
BLOCKS = re.findall(r"^```python\n(.*?)^```$", USAGE, re.S | re.M)


def tables(text):
    """Every Markdown table of the text as a list of rows of cells, its header row first."""
    found, rows = [], []
    for line in text.splitlines() + [""]:
        if line.startswith("|"):
            if not line.startswith("|---"):
                rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
        elif rows:
            found.append(rows)
            rows = []
    return found


def code(cell):
    match = re.fullmatch(r"`([^`]+)`", cell)
    assert match, f"not one code span: {cell!r}"
    return match.group(1)


EQUIVALENTS = next(t[1:] for t in tables(USAGE) if t[0][:2] == ["module", "SciPy or NumPy"])
LOOK_ALIKES = next(t[1:] for t in tables(USAGE) if t[0][:2] == ["module", "not the same as"])


def expected_prints(block):
    """What the block's commented print lines say they print, in order."""
    return re.findall(r"^\s*print\(.*\)  # (.*)$", block, re.M)


def run_block(number, block, namespace):
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(block, f"README.md, block {number}", "exec"), namespace)
    lines = iter(printed.getvalue().splitlines())
    for expected in expected_prints(block):
        # `in` advances the iterator: the lines must come in the order of the comments.
        assert expected in lines, f"block {number} did not print {expected!r}:\n{printed.getvalue()}"


def test_blocks_run_as_printed(tmp_path, monkeypatch, stdout):
    assert BLOCKS and all(expected_prints(b) for b in BLOCKS), "every block shows what it prints"
    monkeypatch.chdir(tmp_path)
    # The blocks run as one script's module, so that the function of the workers block is found by
    # name in the forked workers, as it is in a script or an interactive session.
    script = types.ModuleType("readme_blocks")
    monkeypatch.setitem(sys.modules, script.__name__, script)
    for number, block in enumerate(BLOCKS, 1):
        run_block(number, block, script.__dict__)

    warning = re.search(r"prints `(Warning: [^`]*)`", USAGE, re.S).group(1)
    assert " ".join(warning.split()) + "\n" in stdout()

    # The PyTorch block again, as where PyTorch is not installed.
    torch_blocks = [(number, b) for number, b in enumerate(BLOCKS, 1) if "import torch" in b]
    assert torch_blocks
    monkeypatch.setitem(sys.modules, "torch", None)
    for number, block in torch_blocks:
        run_block(number, block, script.__dict__)


@pytest.fixture(scope="module")
def table_names():
    """The names that the tables use, as the README describes them; 21 signals run every parallel loop."""
    rng = np.random.default_rng(7)
    samples = rng.integers(-128, 128, (21, 1000), dtype=np.int8)
    scan = vx.SAMScan.from_data(samples, vx.SAMHeader(7, 3, 1000, 100.0, 0, 10.0))
    x = (rng.standard_normal((21, 1000)) * 50).astype(np.float32)
    f, p = scan.psd()
    return {"np": np, "scipy": scipy, "pp": pp, "utils": utils, "scan": scan, "d": samples.astype(np.float64),
            "fs": scan.samplerate * 1e6, "x": x, "x64": x.astype(np.float64), "f": f, "p": p,
            "f64": f.astype(np.float64), "p64": p.astype(np.float64)}


def as_tuple(result):
    return result if isinstance(result, tuple) else (result,)


@pytest.mark.parametrize("ours, reference, precision, agreement", EQUIVALENTS, ids=[row[0] for row in EQUIVALENTS])
def test_equivalents(table_names, ours, reference, precision, agreement):
    ours = as_tuple(eval(code(ours), dict(table_names)))
    reference = as_tuple(eval(code(reference), dict(table_names)))
    assert len(ours) == len(reference)
    assert ours[-1].dtype == np.dtype(re.search(r"→ `(\w+)`", precision).group(1))
    for a, b in zip(ours, reference):
        if agreement == "exact":
            np.testing.assert_array_equal(a, b)
        elif match := re.fullmatch(r"rtol (\S+)", agreement):
            np.testing.assert_allclose(a, b, rtol=float(match.group(1)), atol=0)
        elif match := re.fullmatch(r"(\S+) of the peak", agreement):
            np.testing.assert_allclose(a, b, rtol=0, atol=float(match.group(1)) * np.max(np.abs(b)))
        else:
            pytest.fail(f"unknown agreement {agreement!r}")


@pytest.mark.parametrize("ours, other, because", LOOK_ALIKES, ids=[row[0] for row in LOOK_ALIKES])
def test_look_alikes_differ(table_names, ours, other, because):
    ours = as_tuple(eval(code(ours), dict(table_names)))[-1]
    other = as_tuple(eval(code(other), dict(table_names)))[-1]
    assert np.max(np.abs(ours - other)) > 0.1 * np.max(np.abs(other))


def spikes(n_signals, scanlen, rng):
    """Zeros with one sample of 100 per signal at its own random place; the places."""
    places = rng.integers(0, scanlen, n_signals)
    data = np.zeros((n_signals, scanlen), np.int8)
    data[np.arange(n_signals), places] = 100
    return data, places


@pytest.mark.parametrize("scanlen, samplerate, tzero, length", [
    (1000, 100.0, 2000, 200),
    (257, 300.0, -150, 40),  # a period of 10/3 ns: the new tzero of a time range is rounded
    (64, 7.0, 123456, 2),
])
def test_time_axes(scanlen, samplerate, tzero, length):
    n, dt = scanlen, 1000 / samplerate
    data, places = spikes(12, n, np.random.default_rng(n))
    scan = vx.SAMScan.from_data(data, vx.SAMHeader(12, 1, n, samplerate, tzero, 1.0))
    assert scan.samplespacing == dt

    # n points over n sample periods, both ends included.
    spread = tzero + np.arange(n) * (n * dt / (n - 1))
    for axis in (scan.timescale, scan.time(), scan.header.time(), utils.time_index(tzero, n * dt, n)):
        np.testing.assert_allclose(axis, spread, rtol=1e-13, atol=1e-9)
    np.testing.assert_allclose(utils.time_index(tzero, (n - 1) * dt, n), tzero + dt * np.arange(n), rtol=1e-13)

    # Time ranges count on the sample grid tzero + k * dt; the new tzero is rounded to whole ns.
    grid = tzero + dt * np.arange(n)
    first, stop = n // 5, n - n // 7
    window = scan._time_range_select(grid[first], grid[stop])
    np.testing.assert_array_equal(window.data, data[:, first:stop])
    assert window.header.tzero == round(grid[first])

    # So does gating, and the offset between the two axes is the README's.
    gated = scan._zgate_copy(0.5, length)
    s = np.minimum(places, n - length)
    np.testing.assert_array_equal(gated.starts, s)
    j = np.arange(length)
    for i in range(len(data)):
        np.testing.assert_allclose(gated.time(i)[0], grid[s[i]], rtol=1e-13, atol=1e-9)
        offset = (scan.timescale[s[i] + j] - gated.time(i)) / dt
        np.testing.assert_allclose(offset, (s[i] - j * (n - length) / (length - 1)) / (n - 1), rtol=0, atol=1e-9)
        assert np.all(np.abs(offset) < 1)

    # STFT segment times are centres on the sample grid from tzero; the spectrogram's omit tzero.
    nperseg = min(64, n)
    _, t_stft, _ = scan._compute_stft(nperseg, nperseg // 2)
    _, t_spec, _ = scan.power_spectrogram(nperseg, nperseg // 2)
    centres = (nperseg / 2 + np.arange(len(t_spec)) * (nperseg - nperseg // 2)) / (samplerate * 1e6)
    np.testing.assert_allclose(t_spec, centres, rtol=1e-6)
    np.testing.assert_allclose(t_stft, centres + tzero * 1e-9, rtol=1e-6)
