"""Tests for the SAMScan operations: time axis, hash, images, grid transforms, time ranges, z-gating, downsampling."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.signal

import _veltrix as vx
from helpers import exact, make_scan, random_samples

NLINES, COLS, SCANLEN = 2, 3, 16
N = NLINES * COLS
NAMES = ["healthy", "crack", "void"]
LABELS = [0, 1, 2, 1, 0, -1]
STARTS = [0, 3, -1, 5, 2, 1]
EXTRA = {"site": "lab-2", "gain": 3, "focus": 0.25}

MISMATCH = "Data mismatch with header."
BAD_STARTS = "Start indices do not match the number of signals."
BAD_DEGREES = "degrees must be 90, 180, or 270."
BAD_ORIENTATION = "orientation must be 'x' or 'y'"
BAD_MODE = "Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'."
FACTOR_ZERO = "Downsampling factor must be at least 1."
FACTOR_TOO_BIG = "Downsampling factor cannot be greater than scan length."
TOO_SHORT = "decimate: input too short"
BAD_LENGTH = "Length must be a positive integer."
LENGTH_TOO_BIG = "Zgate length cannot be greater than scan length."
BAD_THRESHOLD = "Threshold must be between 0.0 and 1.0."
LABEL_COUNT = "Length of labels must match the number of scans (nlines * cols)."
NAME_COUNT = "Length of label_names must be greater than the maximum label index."
WARNING = ("Warning: label_names provided but label 0 name is not 'healthy'. "
           "Changing first label name to 'healthy'.\n")


def make_header(nlines=NLINES, cols=COLS, scanlen=SCANLEN, samplerate=100.0, tzero=1000):
    return vx.SAMHeader(cols, nlines, scanlen, samplerate, tzero, 1.5, mode="echo", cellid="c1",
                        downsample_factor=2, extra=EXTRA)


def annotated_scan(nlines=NLINES, cols=COLS, scanlen=SCANLEN, data=None, starts="auto", labels="auto", names=NAMES,
                   seed=0, samplerate=100.0, tzero=1000):
    """A loaded scan of make_header; "auto" gives labels -1..2 and starts with -1 entries, one per signal."""
    n = nlines * cols
    if isinstance(starts, str):
        starts = [(7 * k) % 11 - 1 for k in range(n)]
    if isinstance(labels, str):
        labels = [k % 4 - 1 for k in range(n)]
    return make_scan(nlines, cols, scanlen, data=None if data is None else np.asarray(data, np.int8), seed=seed,
                     labels=None if labels is None else np.array(labels, np.int8), names=names, starts=starts,
                     header=make_header(nlines, cols, scanlen, samplerate, tzero))


def state(scan):
    """Everything a scan holds, in a comparable form (reads the samples)."""
    starts = scan.starts
    return (scan.data.shape, scan.data.tobytes(), scan.header.copy(), scan.labels.tolist(), scan.label_names,
            None if starts is None else starts.tolist(), scan.path)


def header_with(scan, **fields):
    """A copy of the scan's header with some fields replaced."""
    header = scan.header.copy()
    for name, value in fields.items():
        setattr(header, name, value)
    return header


def call_id(value):
    """Test id of a method name, an argument tuple or a keyword dict."""
    if isinstance(value, dict):
        value = tuple(f"{k}={v!r}" for k, v in value.items())
    if isinstance(value, tuple):
        return "(" + ", ".join("labels" if isinstance(v, np.ndarray) else str(v) for v in value) + ")"
    return str(value)


def grid(values, nlines, cols):
    return np.asarray(values).reshape((nlines, cols) + np.shape(values)[1:])


@pytest.fixture
def lazy(tmp_path):
    """A lazily opened copy of annotated_scan(seed=4, scanlen=64) and the eager scan it was written from."""
    eager = annotated_scan(scanlen=64, seed=4)
    path = str(tmp_path / "lazy.h5sam")
    eager.to_h5sam(path)
    scan = vx.SAMScan(path, mmap=True)
    assert not scan.loaded
    return scan, eager


# ---------------------------------------------------------------------------
# Copying and in-place variants agree
# ---------------------------------------------------------------------------

# copying method, in-place method, arguments, whether the copying method keeps the source's path
VARIANTS = [
    ("_rotated", "_rotate", (90,), True),
    ("_rotated", "_rotate", (-90,), True),
    ("_rotated", "_rotate", (180,), True),
    ("_mirrored", "_mirror", ("x",), True),
    ("_mirrored", "_mirror", ("Y",), True),
    ("_rectangle_select", "_rectangle_select_ip", (0, 2, 1, 3), False),
    ("_time_range_select", "_time_range_select_ip", (1020.0, 1500.0), False),
    ("_zgate_copy", "_zgate_ip", (0.4, 40), True),
    ("_downsampled", "_downsample", (2, "decimate"), True),
    ("_downsampled", "_downsample", (3, "mean"), True),
    ("_downsampled", "_downsample", (4, "median"), True),
    ("_downsampled", "_downsample", (5, "sample"), True),
]


@pytest.mark.parametrize("copying, in_place, args, keeps_path", VARIANTS, ids=lambda v: str(v))
def test_copying_and_in_place_variants_agree(copying, in_place, args, keeps_path):
    source = annotated_scan(scanlen=64)
    source.path = "origin.h5sam"
    before = state(source)
    result = getattr(source, copying)(*args)
    assert isinstance(result, vx.SAMScan) and result is not source
    assert result.loaded
    assert state(source) == before
    assert result.path == ("origin.h5sam" if keeps_path else "")
    assert not np.shares_memory(result.data, source.data)

    target = annotated_scan(scanlen=64)
    target.path = "origin.h5sam"
    assert getattr(target, in_place)(*args) is None
    assert state(target) == state(result)


# ---------------------------------------------------------------------------
# Rotation and mirroring
# ---------------------------------------------------------------------------

def grid_reference(operation, argument, values, nlines, cols):
    """np.rot90 (clockwise) or np.flip of the grid view, flattened back to one entry per signal."""
    g = grid(values, nlines, cols)
    if operation == "rotate":
        g = np.rot90(g, k=-((argument % 360) // 90), axes=(0, 1))
    else:
        g = np.flip(g, axis=1 if argument.lower() == "x" else 0)
    return g.reshape((-1,) + g.shape[2:]), g.shape[0], g.shape[1]


GRID_OPERATIONS = [("rotate", 90), ("rotate", 180), ("rotate", 270), ("rotate", -90), ("rotate", 450),
                   ("rotate", -270), ("rotate", 630), ("mirror", "x"), ("mirror", "X"), ("mirror", "y"),
                   ("mirror", "Y")]


@pytest.mark.parametrize("operation, argument", GRID_OPERATIONS, ids=str)
@pytest.mark.parametrize("nlines, cols", [(2, 3), (1, 1), (1, 5), (4, 1), (3, 4), (5, 7)], ids=str)
def test_grid_transform_matches_numpy(operation, argument, nlines, cols):
    scan = annotated_scan(nlines, cols, scanlen=5, seed=nlines * 10 + cols)
    scan.path = "grid.h5sam"
    data, labels, starts = scan.data.copy(), scan.labels.copy(), scan.starts
    before = state(scan)
    method = "_rotated" if operation == "rotate" else "_mirrored"
    out = getattr(scan, method)(argument)
    assert state(scan) == before

    want_data, new_lines, new_cols = grid_reference(operation, argument, data, nlines, cols)
    np.testing.assert_array_equal(out.data, want_data)
    np.testing.assert_array_equal(out.labels, grid_reference(operation, argument, labels, nlines, cols)[0])
    np.testing.assert_array_equal(out.starts, grid_reference(operation, argument, starts, nlines, cols)[0])
    assert out.header == header_with(scan, nlines=new_lines, scanspline=new_cols)
    assert out.label_names == NAMES
    assert out.path == "grid.h5sam"


# The 2 x 3 grid with signals numbered 0..5 in row order.
@pytest.mark.parametrize(
    "method, argument, order, shape",
    [
        ("_rotate", 90, [3, 0, 4, 1, 5, 2], (3, 2)),
        ("_rotate", 270, [2, 5, 1, 4, 0, 3], (3, 2)),
        ("_rotate", -90, [2, 5, 1, 4, 0, 3], (3, 2)),
        ("_rotate", 180, [5, 4, 3, 2, 1, 0], (2, 3)),
        ("_mirror", "x", [2, 1, 0, 5, 4, 3], (2, 3)),
        ("_mirror", "y", [3, 4, 5, 0, 1, 2], (2, 3)),
    ],
    ids=str,
)
def test_grid_orders_of_the_2_by_3_grid(method, argument, order, shape):
    data = np.repeat(np.arange(N, dtype=np.int8)[:, None], 4, axis=1)
    scan = annotated_scan(scanlen=4, data=data, starts=STARTS, labels=LABELS)
    scan.path = "kept.h5sam"
    assert getattr(scan, method)(argument) is None
    np.testing.assert_array_equal(scan.data[:, 0], order)
    np.testing.assert_array_equal(scan.labels, np.array(LABELS)[order])
    np.testing.assert_array_equal(scan.starts, np.array(STARTS)[order])
    assert scan.shape == shape
    assert scan.path == "kept.h5sam"
    assert scan.label_names == NAMES


@pytest.mark.parametrize("degrees", [0, 360, -360, -720, 720, 3600])
def test_rotation_by_whole_turns_changes_nothing(degrees):
    scan = annotated_scan()
    before = state(scan)
    assert scan._rotate(degrees) is None
    assert state(scan) == before
    assert state(scan._rotated(degrees)) == before


@pytest.mark.parametrize(
    "steps, same_as",
    [
        ([("_rotate", 90)] * 4, None),
        ([("_rotate", 180)] * 2, None),
        ([("_rotate", 270), ("_rotate", 90)], None),
        ([("_rotate", -90), ("_rotate", 450)], None),
        ([("_mirror", "x")] * 2, None),
        ([("_mirror", "y"), ("_mirror", "Y")], None),
        ([("_mirror", "x"), ("_mirror", "y")], ("_rotate", 180)),
        ([("_rotate", 90), ("_rotate", 90)], ("_rotate", 180)),
        ([("_rotate", 90), ("_mirror", "x"), ("_rotate", 90)], ("_mirror", "x")),
    ],
    ids=str,
)
def test_grid_transform_compositions(steps, same_as):
    scan = annotated_scan(3, 4, scanlen=6)
    expected = annotated_scan(3, 4, scanlen=6)
    if same_as is not None:
        getattr(expected, same_as[0])(same_as[1])
    for method, argument in steps:
        getattr(scan, method)(argument)
    assert state(scan) == state(expected)


def test_grid_transforms_keep_absent_starts():
    scan = annotated_scan(starts=None)
    scan._rotate(90)
    assert scan.starts is None
    assert scan._mirrored("x").starts is None
    assert scan._rectangle_select(0, 2, 0, 1).starts is None


@pytest.mark.parametrize("degrees", [45, -45, 1, 89, 91, 359, -1, 2**31 - 1, -(2**31)])
@pytest.mark.parametrize("method", ["_rotate", "_rotated"])
def test_rotation_by_other_angles(method, degrees):
    scan = annotated_scan()
    before = state(scan)
    with pytest.raises(ValueError, match=exact(BAD_DEGREES)):
        getattr(scan, method)(degrees)
    assert state(scan) == before


@pytest.mark.parametrize("orientation", ["xy", "z", "", "x ", " y", "xx", "x\x00", "\u0445", "h", "0"], ids=repr)
@pytest.mark.parametrize("method", ["_mirror", "_mirrored"])
def test_mirror_orientations_refused(method, orientation):
    scan = annotated_scan()
    before = state(scan)
    with pytest.raises(ValueError, match=exact(BAD_ORIENTATION)):
        getattr(scan, method)(orientation)
    assert state(scan) == before


# ---------------------------------------------------------------------------
# Rectangle selection
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "nlines, cols, line_start, line_end, col_start, col_end",
    [(2, 3, 0, 2, 1, 3), (2, 3, 0, 2, 0, 3), (2, 3, 1, 2, 2, 3), (3, 4, 1, 2, 0, 4), (3, 4, 0, 3, 3, 4),
     (5, 7, 1, 4, 2, 6), (1, 1, 0, 1, 0, 1)],
    ids=str,
)
@pytest.mark.parametrize("in_place", [False, True], ids=["copy", "in-place"])
def test_rectangle_matches_slicing(nlines, cols, line_start, line_end, col_start, col_end, in_place):
    scan = annotated_scan(nlines, cols, scanlen=7, seed=cols)
    scan.path = "source.h5sam"
    before = state(scan)
    data, labels, starts = scan.data.copy(), scan.labels.copy(), scan.starts
    box = (slice(line_start, line_end), slice(col_start, col_end))
    if in_place:
        assert scan._rectangle_select_ip(line_start, line_end, col_start, col_end) is None
        out = scan
    else:
        out = scan._rectangle_select(line_start, line_end, col_start, col_end)
        assert state(scan) == before
    h, w = line_end - line_start, col_end - col_start
    np.testing.assert_array_equal(out.data, grid(data, nlines, cols)[box].reshape(h * w, 7))
    np.testing.assert_array_equal(out.labels, grid(labels, nlines, cols)[box].ravel())
    np.testing.assert_array_equal(out.starts, grid(starts, nlines, cols)[box].ravel())
    assert out.label_names == NAMES
    assert out.header == header_with(annotated_scan(nlines, cols, scanlen=7), nlines=h, scanspline=w)
    assert out.path == ""


def test_rectangle_of_the_2_by_3_grid_takes_rows_1_2_4_5():
    scan = annotated_scan()
    out = scan._rectangle_select(0, 2, 1, 3)
    np.testing.assert_array_equal(out.data, scan.data[[1, 2, 4, 5]])
    assert out.shape == (2, 2)


def test_whole_rectangle_equals_the_source_but_for_the_path():
    scan = annotated_scan()
    scan.path = "whole.h5sam"
    out = scan._rectangle_select(0, NLINES, 0, COLS)
    assert state(out)[:-1] == state(scan)[:-1]
    assert out.path == ""


LINE_ERROR = "Line range out of bounds for nlines=2"
COL_ERROR = "Column range out of bounds for cols=3"


@pytest.mark.parametrize(
    "bounds, message",
    [
        ((1, 1, 0, 3), LINE_ERROR),
        ((-1, 1, 0, 3), LINE_ERROR),
        ((0, 3, 0, 3), LINE_ERROR),
        ((2, 1, 0, 3), LINE_ERROR),
        ((0, 2**40, 0, 3), LINE_ERROR),
        ((-(2**63), 2, 0, 3), LINE_ERROR),
        ((0, 2, 2, 2), COL_ERROR),
        ((0, 2, -1, 2), COL_ERROR),
        ((0, 2, 0, 4), COL_ERROR),
        ((0, 2, 3, 2), COL_ERROR),
        ((1, 2, 0, 2**63 - 1), COL_ERROR),
        ((5, 9, 5, 9), LINE_ERROR),  # the line range is tested first
        ((1, 1, 2, 2), LINE_ERROR),
    ],
    ids=str,
)
@pytest.mark.parametrize("method", ["_rectangle_select", "_rectangle_select_ip"])
def test_rectangle_out_of_bounds(method, bounds, message):
    scan = annotated_scan()
    scan.path = "p.h5sam"
    before = state(scan)
    with pytest.raises(ValueError, match=exact(message)):
        getattr(scan, method)(*bounds)
    assert state(scan) == before


# ---------------------------------------------------------------------------
# Time axis and header hash
# ---------------------------------------------------------------------------

def axis(first, last, n):
    return np.linspace(first, last, n) if n > 1 else np.array([first][:n], dtype=np.float64)


@pytest.mark.parametrize(
    "scanlen, samplerate, tzero, starts, index, expected",
    [
        (4, 100.0, 1000, None, None, [1000, 1000 + 40 / 3, 1000 + 80 / 3, 1040]),
        (4, 100.0, 1000, None, 0, [1000, 1000 + 40 / 3, 1000 + 80 / 3, 1040]),
        (4, 100.0, 1000, [5, 0, -1], None, [1000, 1000 + 40 / 3, 1000 + 80 / 3, 1040]),
        (4, 100.0, 1000, [5, 0, -1], 0, axis(1050, 1090, 4)),
        (4, 100.0, 1000, [5, 0, -1], 1, [1000, 1000 + 40 / 3, 1000 + 80 / 3, 1040]),
        (4, 100.0, 1000, [5, 0, -1], 2, [1000, 1000 + 40 / 3, 1000 + 80 / 3, 1040]),
        (3, 50.0, -20, [2, 1, 0], 1, [0, 30, 60]),
        (1000, 250.0, 7, [0, 123, 1], 1, axis(7 + 123 * 4, 7 + 1123 * 4, 1000)),
        (1, 100.0, 250, None, None, [250]),
        (1, 100.0, 250, [3, 0, 0], 0, [280]),
        (0, 100.0, 250, None, None, []),
        (0, 100.0, 250, [2, 2, 2], 0, []),
    ],
)
def test_time_axis(scanlen, samplerate, tzero, starts, index, expected):
    scan = annotated_scan(1, 3, scanlen=scanlen, starts=starts, samplerate=samplerate, tzero=tzero)
    t = scan.time() if index is None else scan.time(index)
    assert t.dtype == np.float64 and t.shape == (scanlen,)
    np.testing.assert_allclose(t, expected, rtol=1e-13, atol=1e-9)
    if index is None:
        np.testing.assert_array_equal(t, scan.timescale)
        np.testing.assert_array_equal(scan.time(None), t)
    else:
        np.testing.assert_array_equal(scan.time(index=index), t)


def test_time_and_header_hash_do_not_load(lazy):
    scan, eager = lazy
    np.testing.assert_array_equal(scan.time(), eager.time())
    np.testing.assert_array_equal(scan.time(2), eager.time(2))
    assert scan.header_hash() == eager.header_hash()
    assert not scan.loaded


def test_header_hash_is_the_header_hash():
    scan = annotated_scan()
    value = scan.header_hash()
    assert type(value) is int and 0 <= value < 2**64
    assert value == scan.header.__hash__()
    assert value == annotated_scan(seed=9, starts=None).header_hash()  # samples and starts take no part
    scan.header.tzero += 1
    assert scan.header_hash() != value
    assert scan.header_hash() == scan.header.__hash__()


# ---------------------------------------------------------------------------
# Time-range selection
# ---------------------------------------------------------------------------

# scanlen 100; expected kept samples [pos, stop) and new tzero
@pytest.mark.parametrize(
    "start, end, samplerate, tzero, pos, stop, new_tzero",
    [
        (20, 50, 100.0, 0, 2, 5, 20),
        (25, 55, 100.0, 0, 2, 6, 20),        # 2.5 and 5.5 round half to even
        (35, 65, 100.0, 0, 4, 6, 40),        # 3.5 and 6.5 likewise
        (0, 15, 100.0, 0, 0, 2, 0),
        (-1e9, 1e9, 100.0, 0, 0, 100, 0),
        (-math.inf, math.inf, 100.0, 0, 0, 100, 0),  # saturating conversions
        (math.nan, 50, 100.0, 0, 0, 5, 0),   # a NaN start counts as sample 0
        (990, 5000, 100.0, 0, 99, 100, 990),
        (1020, 1050, 100.0, 1000, 2, 5, 1020),
        (-30, 15, 100.0, -50, 2, 6, -30),
        (12.5, 100, 80.0, 0, 1, 8, 12),      # new tzero 12.5 rounds to 12
        (37.5, 100, 80.0, 0, 3, 8, 38),      # and 37.5 to 38
        (1000 / 3, 2000 / 3, 30.0, 0, 10, 20, 333),
    ],
    ids=str,
)
def test_time_range_selection(start, end, samplerate, tzero, pos, stop, new_tzero):
    scan = annotated_scan(scanlen=100, samplerate=samplerate, tzero=tzero)
    scan.path = "t.h5sam"
    before = state(scan)
    out = scan._time_range_select(start, end)
    assert state(scan) == before
    np.testing.assert_array_equal(out.data, scan.data[:, pos:stop])
    assert out.header == header_with(scan, scanlen=stop - pos, tzero=new_tzero)
    assert out.starts is None
    assert out.labels.tolist() == scan.labels.tolist()
    assert out.label_names == NAMES
    assert out.path == ""


def range_message(start, end):
    return f"Invalid time range [{start:.6f}, {end:.6f}] ns"


@pytest.mark.parametrize(
    "start, end",
    [(50, 50), (60, 50), (0, 5), (1000, 2000), (-100, -10), (20, 24.9), (-0.25, 2.5), (1e20, 2e20),
     (-2e20, -1e20), (math.inf, math.inf)],
    ids=str,
)
@pytest.mark.parametrize("method", ["_time_range_select", "_time_range_select_ip"])
def test_time_range_without_samples(method, start, end):
    scan = annotated_scan(scanlen=100, tzero=0)
    before = state(scan)
    with pytest.raises(ValueError, match=exact(range_message(start, end))):
        getattr(scan, method)(start, end)
    assert state(scan) == before


def test_time_range_message_numbers():
    scan = annotated_scan(scanlen=100, tzero=0)
    with pytest.raises(ValueError, match=exact("Invalid time range [50.000000, 50.000000] ns")):
        scan._time_range_select(50, 50)
    with pytest.raises(ValueError, match=r"^Invalid time range \[0\.000000, -?nan\] ns$"):
        scan._time_range_select(0, math.nan)


# ---------------------------------------------------------------------------
# C-scan images and normalised samples
# ---------------------------------------------------------------------------

def image_reference(data, mode, nlines, cols):
    wide = data.astype(np.int64)
    if mode == "max":
        values = wide.max(axis=1).astype(np.int8)
    elif mode == "absmax":
        values = np.minimum(np.abs(wide).max(axis=1), 127).astype(np.int8)
    else:
        values = np.float32((wide * wide).sum(axis=1))
    return values.reshape(nlines, cols)


@pytest.mark.parametrize("mode, dtype", [("max", np.int8), ("absmax", np.int8), ("power", np.float32)])
@pytest.mark.parametrize("nlines, cols, scanlen", [(2, 3, 16), (1, 1, 1), (4, 5, 33), (3, 1, 7), (6, 7, 1500)],
                         ids=str)
def test_image_matches_numpy(mode, dtype, nlines, cols, scanlen):
    data = random_samples(nlines * cols, scanlen, seed=scanlen)
    data[0, 0] = -128
    scan = annotated_scan(nlines, cols, scanlen, data=data)
    image = scan.image(mode)
    assert image.dtype == dtype and image.shape == (nlines, cols)
    np.testing.assert_array_equal(image, image_reference(data, mode, nlines, cols))
    assert scan.image(mode=mode).tobytes() == image.tobytes()


@pytest.mark.parametrize("mode, expected", [("max", [[100, 0, 3]]), ("absmax", [[127, 0, 4]]),
                                            ("power", [[26384, 0, 25]])])
def test_image_examples(mode, expected):
    scan = annotated_scan(1, 3, 2, data=[[-128, 100], [0, 0], [3, -4]])
    np.testing.assert_array_equal(scan.image(mode), expected)


@pytest.mark.parametrize("mode", ["Max", "max ", "", "POWER", "abs", "absMax", " power", "min"], ids=repr)
def test_image_modes_refused(mode):
    scan = annotated_scan()
    with pytest.raises(ValueError, match=exact("Unsupported image type: " + mode)):
        scan.image(mode)


def test_normalized_data():
    data = random_samples(N, SCANLEN)
    data[0, :3] = [-128, 127, 64]
    scan = annotated_scan(data=data)
    out = scan.normalized_data()
    assert out.dtype == np.float32 and out.shape == data.shape
    np.testing.assert_array_equal(out, data.astype(np.float32) / 128)
    assert out[0, :3].tolist() == [-1.0, 0.9921875, 0.5]
    assert not np.shares_memory(out, scan.data)
    out[...] = 0
    np.testing.assert_array_equal(scan.data, data)


# ---------------------------------------------------------------------------
# set_labels
# ---------------------------------------------------------------------------

VALUES = np.array([0, 1, 1, -1, 0, 2], np.int8)


@pytest.mark.parametrize(
    "labels, names, stored_names, warns",
    [
        (VALUES, ["healthy", "a", "b"], ["healthy", "a", "b"], False),
        (VALUES, None, [], False),
        (VALUES, ("healthy", "a", "b", "c"), ["healthy", "a", "b", "c"], False),
        (VALUES, ["crack", "a", "b"], ["healthy", "a", "b"], True),
        (VALUES.astype(np.int64), ["healthy", "a", "b"], ["healthy", "a", "b"], False),
        (np.repeat(VALUES, 2)[::2], [], [], False),
        (np.full(6, -1, np.int8), ["healthy"], ["healthy"], False),
        (np.array([-1, -1, 0, 0, 3, 1], np.int8), ["healthy", "a", "b", "c"], ["healthy", "a", "b", "c"], False),
    ],
    ids=["names", "default-names", "tuple", "renamed-first", "int64", "strided", "all-unlabeled", "four-names"],
)
def test_set_labels_stores(labels, names, stored_names, warns, stdout):
    scan = annotated_scan()
    data_before = scan.data.tobytes()
    assert (scan.set_labels(labels) if names is None else scan.set_labels(labels, names)) is None
    assert stdout() == (WARNING if warns else "")
    assert scan.labels.dtype == np.int8
    np.testing.assert_array_equal(scan.labels, np.asarray(labels).astype(np.int8))
    assert scan.label_names == stored_names
    assert scan.data.tobytes() == data_before


@pytest.mark.parametrize(
    "labels, names, message, warns",
    [
        (VALUES, ["healthy", "a"], NAME_COUNT, False),
        (VALUES[:5], ["healthy", "a", "b"], LABEL_COUNT, False),
        (np.zeros(7, np.int8), [], LABEL_COUNT, False),
        (VALUES[:5], ["healthy"], LABEL_COUNT, False),                      # count before names
        (np.array([-5, 0, 0, 0, 0, 3], np.int8), ["healthy", "a"], NAME_COUNT, False),  # names before values
        (np.array([-5, 0, 0, 0, 0, 0], np.int8), ["healthy"], "Labels array contains invalid values (less than -1).",
         False),
        (VALUES, ["Healthy", "a", "b"], "First label name must be 'healthy' if label names are provided.", False),
        (VALUES, ["healthy", "a", "a"], "Duplicate label name found: a", False),
        (VALUES, ["bg", "a"], NAME_COUNT, True),
        (np.array([], np.int8), ["healthy"], "Labels array cannot be empty.", False),
    ],
    ids=["too-few-names", "five-values", "seven-values", "count-first", "names-first", "below-minus-one",
         "Healthy", "duplicate", "warned-then-refused", "empty"],
)
def test_set_labels_refuses(labels, names, message, warns, stdout):
    scan = annotated_scan()
    before = state(scan)
    with pytest.raises(ValueError, match=exact(message)):
        scan.set_labels(labels, names)
    assert stdout() == (WARNING if warns else "")
    assert state(scan) == before


@pytest.mark.parametrize("labels", [[0, 1, 1, -1, 0, 2], (0, 1, 1, -1, 0, 2)], ids=["list", "tuple"])
def test_set_labels_with_objects_that_are_no_array(labels):
    scan = annotated_scan()
    before = state(scan)
    with pytest.raises(RuntimeError):
        scan.set_labels(labels)
    assert state(scan) == before


@pytest.mark.parametrize("names", [[1, 2], "healthy", None, ["healthy", None]], ids=repr)
def test_set_labels_names_must_be_strings(names):
    scan = annotated_scan()
    with pytest.raises(TypeError):
        scan.set_labels(VALUES, names)


# ---------------------------------------------------------------------------
# Z-gating
# ---------------------------------------------------------------------------

def zgate_reference(data, starts, tzero, samplerate, threshold, length):
    """Gate windows, combined starts and tzero after folding."""
    data = np.asarray(data, np.int8)
    t = threshold * 127
    last_start = data.shape[1] - length
    out = np.zeros((data.shape[0], length), np.int8)
    gate = np.full(data.shape[0], -1, np.int64)
    for i, row in enumerate(data):
        hits = np.flatnonzero(np.abs(row.astype(np.int64)) >= t)
        if hits.size:
            gate[i] = min(hits[0], last_start)
            out[i] = row[gate[i]:gate[i] + length]
    if starts is None:
        new = gate
    else:
        old = np.asarray(starts, np.int64)
        new = np.where((gate != -1) & (old != -1), old + gate, -1)
        out[new == -1] = 0
    if new.size and np.all(new == new[0]) and new[0] >= 0:
        return out, None, tzero + round(new[0] * 1000 / samplerate)
    return out, new.tolist(), tzero


def ramp(scanlen, at, value=100):
    row = np.zeros(scanlen, np.int8)
    row[at:] = value
    return row


# rows, starts before, samplerate, tzero, threshold, length, starts after, tzero after
ZGATE_CASES = {
    "threshold-0-folds": ([[-128, 1, 2, 3, 4, 5], [0, 0, 0, 0, 0, 0]], None, 100.0, 1000, 0.0, 4, None, 1000),
    "late-crossing-keeps-a-full-window": ([ramp(10, 8), ramp(10, 1)], None, 100.0, 0, 0.5, 4, [6, 1], 0),
    "crossings-3-and-5": ([ramp(12, 3), ramp(12, 5)], None, 100.0, 0, 0.5, 6, [3, 5], 0),
    "both-at-5-fold": ([ramp(12, 5), ramp(12, 5, -90)], None, 100.0, 1000, 0.5, 6, None, 1050),
    "fold-rounds-12.5-down": ([ramp(8, 1), ramp(8, 1)], None, 80.0, 0, 0.5, 4, None, 12),
    "fold-rounds-37.5-up": ([ramp(8, 3), ramp(8, 3)], None, 80.0, 0, 0.5, 4, None, 38),
    "existing-starts-add": ([ramp(12, 4), ramp(12, 4)], [-1, 2], 100.0, 0, 0.5, 6, [-1, 6], 0),
    "existing-starts-add-and-fold": ([ramp(12, 1), ramp(12, 3)], [4, 2], 100.0, 500, 0.5, 6, None, 550),
    "invalid-start-stays-invalid": ([ramp(12, 1), ramp(12, 12)], [-1, 3], 100.0, 0, 0.5, 6, [-1, -1], 0),
    "nothing-crosses": ([[1, 2, -3, 4, 5, 6], [0, 0, 0, 0, 0, 0]], None, 100.0, 70, 0.5, 3, [-1, -1], 70),
    "length-equals-scanlen": ([[0, 0, 99, 0], [0, 0, 0, 0]], None, 100.0, 0, 0.5, 4, [0, -1], 0),
    "threshold-1": ([[126, -126, 127, 0, 0], [0, -127, 0, 0, 0], [-128, 0, 0, 0, 0], [126, -126, 0, 0, 0]],
                    None, 100.0, 0, 1.0, 2, [2, 1, 0, -1], 0),
    "minus-128-crosses-at-threshold-1": ([[0, 0, 0, -128, 0, 0], [50, 127, 0, 0, 0, 0]], None, 100.0, 0, 1.0, 2,
                                         [3, 1], 0),
    "threshold-boundary": ([[63, -63, 64, 0, 0], [0, 0, 0, -64, 0]], None, 100.0, 0, 0.5, 2, [2, 3], 0),
    "threshold-0.2-is-25.4": ([[25, -25, 26, 0, 0], [-26, 0, 0, 0, 0]], None, 100.0, 0, 0.2, 2, [2, 0], 0),
    "minus-one-starts-do-not-fold": ([ramp(6, 1), ramp(6, 2)], [-1, -1], 100.0, 0, 0.5, 3, [-1, -1], 0),
}


@pytest.mark.parametrize("case", ZGATE_CASES)
def test_zgate_cases(case):
    rows, starts, samplerate, tzero, threshold, length, want_starts, want_tzero = ZGATE_CASES[case]
    rows = np.array(rows, np.int8)
    scan = annotated_scan(1, len(rows), rows.shape[1], data=rows, starts=starts, samplerate=samplerate, tzero=tzero)
    scan.path = "gated.h5sam"
    labels_before = scan.labels.tolist()
    want_data, ref_starts, ref_tzero = zgate_reference(rows, starts, tzero, samplerate, threshold, length)
    assert (ref_starts, ref_tzero) == (want_starts, want_tzero)  # the reference agrees with the worked values

    out = scan._zgate_copy(threshold, length)
    np.testing.assert_array_equal(out.data, want_data)
    assert (None if out.starts is None else out.starts.tolist()) == want_starts
    assert out.header == header_with(scan, scanlen=length, tzero=want_tzero)
    assert out.labels.tolist() == labels_before and out.label_names == scan.label_names
    assert out.path == "gated.h5sam"


def test_zgate_again_accumulates_starts():
    rows = np.array([[0, 0, 0, 64, 127, 0, 0, 0, 0, 0],
                     [0, 0, 0, 0, 0, 64, 127, 0, 0, 0]], np.int8)
    scan = annotated_scan(1, 2, 10, data=rows, starts=None, tzero=0)
    scan._zgate_ip(0.5, 4)
    assert scan.starts.tolist() == [3, 5]
    scan._zgate_ip(0.9, 3)
    assert scan.starts.tolist() == [4, 6]
    np.testing.assert_array_equal(scan.data, [[127, 0, 0], [127, 0, 0]])
    assert (scan.scanlen, scan.header.tzero) == (3, 0)


def test_zgate_after_a_fold_starts_afresh():
    rows = np.array([ramp(12, 2), ramp(12, 2)], np.int8)
    rows[1, 5:] = 120
    scan = annotated_scan(1, 2, 12, data=rows, starts=None, samplerate=100.0, tzero=0)
    scan._zgate_ip(0.5, 8)
    assert scan.starts is None and scan.header.tzero == 20
    scan._zgate_ip(0.9, 4)
    assert scan.starts.tolist() == [-1, 3]
    assert scan.header.tzero == 20


@pytest.mark.parametrize("with_starts", [False, True])
@pytest.mark.parametrize("threshold, length", [(0.3, 50), (0.8, 10), (0.95, 200), (0.0, 1), (1.0, 7)])
def test_zgate_matches_the_reference(threshold, length, with_starts):
    rows, scanlen = 40, 200
    rng = np.random.default_rng(int(threshold * 100) + length)
    data = (rng.normal(0, 12, (rows, scanlen))).clip(-40, 40).astype(np.int8)
    for i in range(rows):
        echo = rng.integers(0, scanlen)
        data[i, echo:echo + 3] = rng.choice([-128, -110, 100, 127])
    data[3] = 0
    starts = rng.integers(-1, 20, rows).tolist() if with_starts else None
    scan = annotated_scan(5, 8, scanlen, data=data, starts=starts, samplerate=125.0, tzero=-40)
    want_data, want_starts, want_tzero = zgate_reference(data, starts, -40, 125.0, threshold, length)
    out = scan._zgate_copy(threshold, length)
    np.testing.assert_array_equal(out.data, want_data)
    assert (None if out.starts is None else out.starts.tolist()) == want_starts
    assert out.header.tzero == want_tzero and out.scanlen == length


def test_zgate_copy_defaults():
    data = random_samples(N, 2100, seed=3)
    scan = annotated_scan(scanlen=2100, data=data)
    expected = scan.copy()
    expected._zgate_ip(0.2, 2000)
    assert state(scan._zgate_copy()) == state(expected)
    assert state(scan._zgate_copy(length=2000)) == state(expected)
    assert state(scan._zgate_copy(threshold=0.2)) == state(expected)


@pytest.mark.parametrize(
    "threshold, length, message",
    [
        (0.2, 0, BAD_LENGTH),
        (0.2, -1, BAD_LENGTH),
        (0.2, -(2**63), BAD_LENGTH),
        (0.2, SCANLEN + 1, LENGTH_TOO_BIG),
        (0.2, 2**63 - 1, LENGTH_TOO_BIG),
        (-0.1, 4, BAD_THRESHOLD),
        (1.5, 4, BAD_THRESHOLD),
        (1.0000001, 4, BAD_THRESHOLD),
        (math.nan, 4, BAD_THRESHOLD),
        (-math.inf, 4, BAD_THRESHOLD),
        (2.0, 0, BAD_LENGTH),                 # length is checked before the threshold
        (math.nan, SCANLEN + 1, LENGTH_TOO_BIG),
    ],
    ids=str,
)
@pytest.mark.parametrize("method", ["_zgate_ip", "_zgate_copy"])
def test_zgate_refuses(method, threshold, length, message):
    scan = annotated_scan()
    before = state(scan)
    with pytest.raises(ValueError, match=exact(message)):
        getattr(scan, method)(threshold, length)
    assert state(scan) == before


# ---------------------------------------------------------------------------
# Downsampling
# ---------------------------------------------------------------------------

def block_reference(data, q, mode):
    """mean, median and sample through a NumPy reshape into (signals, L, q) blocks."""
    rows, scanlen = data.shape
    blocks = data[:, :(scanlen // q) * q].astype(np.int64).reshape(rows, scanlen // q, q)
    if mode == "mean":
        values = np.trunc(blocks.sum(axis=2) / q)
    elif mode == "median":
        values = np.trunc(np.median(blocks, axis=2))
    else:
        values = blocks[:, :, 0]
    return values.astype(np.int8)


def int8_rule(values):
    """Saturate to -128..127, then truncate toward zero."""
    return np.trunc(np.clip(values, -128, 127)).astype(np.int8)


def expected_starts(starts, q):
    return None if starts is None else [-1 if s < 0 else s // q for s in starts]


@pytest.mark.parametrize("mode", ["mean", "median", "sample"])
@pytest.mark.parametrize("nlines, cols, scanlen, q",
                         [(2, 3, 16, 2), (2, 3, 10, 3), (3, 4, 37, 5), (1, 3, 7, 7), (2, 5, 64, 4),
                          (3, 4, 30, 6), (3, 3, 100, 9), (4, 5, 333, 10), (2, 6, 41, 8)], ids=str)
def test_block_downsampling_matches_numpy(mode, nlines, cols, scanlen, q):
    data = random_samples(nlines * cols, scanlen, seed=q)
    data[0, :q] = -128
    data[-1, :q] = 127
    scan = annotated_scan(nlines, cols, scanlen, data=data)
    scan.path = "d.h5sam"
    starts = scan.starts.tolist()
    out = scan._downsampled(q, mode)
    np.testing.assert_array_equal(out.data, block_reference(data, q, mode))
    assert out.header == header_with(scan, samplerate=100.0 / q, scanlen=scanlen // q, downsample_factor=2 * q)
    assert out.starts.tolist() == expected_starts(starts, q)
    assert out.labels.tolist() == scan.labels.tolist() and out.label_names == NAMES
    assert out.path == "d.h5sam"


# The filters differ from SciPy's in rounding (design, pairing, summation order), so a value that lies
# within DELTA of an integer may truncate to either side of it; anything further off is a real difference.
DELTA = 1e-6


@pytest.mark.parametrize("nlines, cols, scanlen, q",
                         [(3, 4, 200, 2), (3, 4, 203, 3), (2, 5, 96, 4), (1, 3, 100, 5), (4, 3, 300, 7),
                          (1, 2, 56, 2), (1, 1, 28, 2), (3, 4, 400, 13), (1, 3, 40, 40), (3, 3, 30, 3)], ids=str)
def test_decimate_matches_scipy(nlines, cols, scanlen, q):
    rows = nlines * cols
    data = random_samples(rows, scanlen, seed=scanlen + q)
    data[0] = np.where((np.arange(scanlen) // 6) % 2 == 0, 127, -128)  # full-scale edges overshoot
    if rows > 1:
        data[1] = 100
    scan = annotated_scan(nlines, cols, scanlen, data=data)
    out = scan._downsampled(q, "decimate")
    length = scanlen // q
    assert out.data.shape == (rows, length)
    y = scipy.signal.decimate(data[:, :q * length].astype(np.float64), q, axis=1)
    low, high = int8_rule(y - DELTA), int8_rule(y + DELTA)
    ours = out.data
    assert np.all((ours == low) | (ours == high)), np.argwhere((ours != low) & (ours != high))[:5]
    assert out.header == header_with(scan, samplerate=100.0 / q, scanlen=length, downsample_factor=2 * q)


@pytest.mark.parametrize(
    "mode, row, q, expected",
    [
        ("mean", [1, 2], 2, [1]),
        ("mean", [-1, -2], 2, [-1]),
        ("mean", [127, 127], 2, [127]),
        ("mean", [-128, -128], 2, [-128]),
        ("mean", [-1, -2, -4], 3, [-2]),
        ("median", [5, 1, 3], 3, [3]),
        ("median", [9, 7, 8, 1, 2], 5, [7]),
        ("median", [4, 1, 3, 2], 4, [2]),
        ("median", [-3, -2], 2, [-2]),
        ("median", [-4, -1, -3, -2], 4, [-2]),
        ("median", [42], 1, [42]),
        ("sample", [10, 11, 12, 13, 14], 2, [10, 12]),
        ("decimate", [100] * 40, 2, [98] * 20),
        ("decimate", [100] * 30, 5, [98] * 6),
        ("decimate", [-100] * 33, 3, [-98] * 11),
    ],
    ids=str,
)
def test_downsampling_examples(mode, row, q, expected):
    scan = annotated_scan(1, 1, len(row), data=[row], starts=None)
    scan._downsample(q, mode)
    assert scan.data.tolist() == [expected]


@pytest.mark.parametrize("mode", ["decimate", "mean", "median", "sample"])
def test_factor_one_and_whole_length(mode):
    scan = annotated_scan(scanlen=SCANLEN)
    before = state(scan)
    scan._downsample(1, mode)
    assert state(scan) == before
    if mode != "decimate":
        out = scan._downsampled(SCANLEN, mode)
        assert out.data.shape == (N, 1)
        assert out.scanlen == 1 and out.header.downsample_factor == 2 * SCANLEN


def test_downsampling_header_and_starts():
    scan = annotated_scan(1, 3, 10, starts=[7, -1, 0])
    scan._downsample(3, "sample")
    assert scan.scanlen == 3 and scan.data.shape == (3, 3)
    assert scan.samplerate == 100.0 / 3
    assert scan.starts.tolist() == [2, -1, 0]
    scan = annotated_scan(1, 3, 10, starts=[7, -1, 0])
    scan._downsample(2, "mean")
    assert scan.starts.tolist() == [3, -1, 0]
    scan._downsample(3, "median")
    assert scan.downsample_factor == 2 * 6
    assert scan.samplerate == 100.0 / 2 / 3
    assert scan.starts.tolist() == [1, -1, 0]
    assert annotated_scan(1, 3, 10, starts=[-5, 9, 1])._downsampled(3, "mean").starts.tolist() == [-1, 3, 0]


def test_default_mode_is_decimate():
    scan = annotated_scan(scanlen=64)
    expected = state(scan._downsampled(2, "decimate"))
    assert state(scan._downsampled(2)) == expected
    assert state(scan._downsampled(factor=2, mode="decimate")) == expected
    scan._downsample(2)
    assert state(scan) == expected


@pytest.mark.parametrize(
    "q, mode, scanlen, message",
    [
        (0, "decimate", 16, FACTOR_ZERO),
        (0, "mean", 16, FACTOR_ZERO),
        (17, "median", 16, FACTOR_TOO_BIG),
        (2**64 - 1, "sample", 16, FACTOR_TOO_BIG),
        (2, "decimate", 27, TOO_SHORT),
        (3, "decimate", 29, TOO_SHORT),
        (27, "decimate", 27, TOO_SHORT),
        (13, "decimate", 29, TOO_SHORT),
        (30, "decimate", 29, FACTOR_TOO_BIG),
    ],
    ids=str,
)
@pytest.mark.parametrize("method", ["_downsample", "_downsampled"])
def test_downsampling_refused(method, q, mode, scanlen, message):
    scan = annotated_scan(scanlen=scanlen)
    before = state(scan)
    with pytest.raises(ValueError, match=exact(message)):
        getattr(scan, method)(q, mode)
    assert state(scan) == before


@pytest.mark.parametrize("q, mode, scanlen", [(2, "mean", 27), (2, "median", 27), (2, "sample", 27),
                                              (2, "decimate", 28), (3, "decimate", 30), (1, "decimate", 5)],
                         ids=str)
def test_downsampling_accepted_at_the_limits(q, mode, scanlen):
    out = annotated_scan(scanlen=scanlen)._downsampled(q, mode)
    assert out.data.shape == (N, scanlen // q)


def test_decimate_without_signals_is_not_too_short():
    samlabels = vx.SAMLabels(np.array([0], np.int8), ["healthy"])
    scan = vx.SAMScan.from_data(np.zeros((0, 20), np.int8), vx.SAMHeader(3, 0, 20, 100.0, 0, 1.0),
                                samlabels=samlabels)
    scan._downsample(2, "decimate")
    assert scan.data.shape == (0, 10)
    assert (scan.scanlen, scan.samplerate, scan.downsample_factor) == (10, 50.0, 2)


@pytest.mark.parametrize("mode", ["avg", "MEAN", "", "decimate ", "Median", "mean\x00", "SAMPLE", "dec"], ids=repr)
def test_downsample_modes_strict_and_lenient(mode):
    scan = annotated_scan(scanlen=64)
    before = state(scan)
    with pytest.raises(ValueError, match=exact(BAD_MODE)):
        scan._downsample(2, mode)
    with pytest.raises(ValueError, match=exact(BAD_MODE)):
        scan._downsample(0, mode)  # the mode is parsed before the factor is looked at
    assert state(scan) == before
    assert state(scan._downsampled(2, mode)) == state(scan._downsampled(2, "decimate"))


# ---------------------------------------------------------------------------
# Lazily opened scans
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.image("Max"), ValueError, "Unsupported image type: Max"),
        (lambda s: s._downsample(2, "avg"), ValueError, BAD_MODE),
        (lambda s: s._downsample(0, "MEAN"), ValueError, BAD_MODE),
        (lambda s: s._mirror("z"), ValueError, BAD_ORIENTATION),
        (lambda s: s._mirrored("xy"), ValueError, BAD_ORIENTATION),
        (lambda s: s.set_labels(np.array([], np.int8)), ValueError, "Labels array cannot be empty."),
        (lambda s: s.set_labels([0, 1, 1, 0, 0, 0]), RuntimeError, None),
    ],
    ids=["image", "downsample", "downsample-factor-0", "mirror", "mirrored", "set_labels-empty", "set_labels-list"],
)
def test_parse_errors_leave_a_lazy_scan_unloaded(lazy, call, error, message):
    scan, eager = lazy
    with pytest.raises(error, match=None if message is None else exact(message)):
        call(scan)
    assert not scan.loaded
    assert state(scan)[:-1] == state(eager)[:-1]


FAILING_AFTER_LOAD = {
    "rotate": (lambda s: s._rotate(45), BAD_DEGREES),
    "rotated": (lambda s: s._rotated(45), BAD_DEGREES),
    "rectangle": (lambda s: s._rectangle_select(1, 1, 0, 1), LINE_ERROR),
    "rectangle-ip": (lambda s: s._rectangle_select_ip(0, 1, 3, 3), COL_ERROR),
    "time-range": (lambda s: s._time_range_select(50, 50), range_message(50, 50)),
    "time-range-ip": (lambda s: s._time_range_select_ip(-5, -1), range_message(-5, -1)),
    "zgate-ip": (lambda s: s._zgate_ip(0.2, 0), BAD_LENGTH),
    "zgate-copy": (lambda s: s._zgate_copy(2.0, 4), BAD_THRESHOLD),
    "downsample": (lambda s: s._downsample(0), FACTOR_ZERO),
    "downsampled": (lambda s: s._downsampled(65, "mean"), FACTOR_TOO_BIG),
    "set_labels-count": (lambda s: s.set_labels(VALUES[:5]), LABEL_COUNT),
    "set_labels-names": (lambda s: s.set_labels(VALUES, ["healthy"]), NAME_COUNT),
}


@pytest.mark.parametrize("call, message", FAILING_AFTER_LOAD.values(), ids=FAILING_AFTER_LOAD.keys())
def test_failing_operations_load_a_lazy_scan_first(lazy, call, message):
    scan, eager = lazy
    with pytest.raises(ValueError, match=exact(message)):
        call(scan)
    assert scan.loaded
    assert state(scan)[:-1] == state(eager)[:-1]


LAZY_RESULTS = [
    ("image", ("max",)),
    ("image", ("power",)),
    ("normalized_data", ()),
    ("_rotate", (0,)),
    ("_rotate", (90,)),
    ("_rotated", (270,)),
    ("_mirror", ("x",)),
    ("_mirrored", ("Y",)),
    ("_rectangle_select", (0, 2, 1, 2)),
    ("_rectangle_select_ip", (1, 2, 0, 3)),
    ("_time_range_select", (1020, 1300)),
    ("_time_range_select_ip", (1100, 1200)),
    ("_zgate_ip", (0.5, 20)),
    ("_zgate_copy", (0.5, 20)),
    ("_downsample", (2, "decimate")),
    ("_downsampled", (3, "median")),
    ("set_labels", (VALUES, ["healthy", "a", "b"])),
]


@pytest.mark.parametrize("method, args", LAZY_RESULTS, ids=call_id)
def test_operations_on_a_lazy_scan_match_the_eager_scan(lazy, method, args):
    scan, eager = lazy
    got, want = getattr(scan, method)(*args), getattr(eager, method)(*args)
    assert scan.loaded
    if isinstance(want, vx.SAMScan):
        assert state(got)[:-1] == state(want)[:-1]
    elif want is not None:
        assert got.dtype == want.dtype and got.tobytes() == want.tobytes()
    else:
        assert got is None
    assert state(scan)[:-1] == state(eager)[:-1]


# ---------------------------------------------------------------------------
# Scans without signals
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda s: s.time().shape, (0,)),
        (lambda s: (s.image("max").shape, s.image("max").dtype), ((0, 0), np.int8)),
        (lambda s: (s.image("absmax").shape, s.image("absmax").dtype), ((0, 0), np.int8)),
        (lambda s: (s.image("power").shape, s.image("power").dtype), ((0, 0), np.float32)),
        (lambda s: (s.normalized_data().shape, s.normalized_data().dtype), ((0, 0), np.float32)),
        (lambda s: s._rotated(90).data.shape, (0, 0)),
        (lambda s: s._mirrored("x").data.shape, (0, 0)),
    ],
    ids=["time", "max", "absmax", "power", "normalized", "rotated", "mirrored"],
)
def test_empty_scan_results(call, expected):
    assert call(vx.SAMScan()) == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s._time_range_select(0, 1), range_message(0, 1)),
        (lambda s: s._time_range_select(-1e9, 1e9), range_message(-1e9, 1e9)),
        (lambda s: s._downsample(1), FACTOR_TOO_BIG),
        (lambda s: s._zgate_copy(0.2, 1), LENGTH_TOO_BIG),
        (lambda s: s._rectangle_select(0, 1, 0, 1), "Line range out of bounds for nlines=0"),
    ],
    ids=["time-range", "wide-time-range", "downsample", "zgate", "rectangle"],
)
def test_empty_scan_refusals(call, message):
    with pytest.raises(ValueError, match=exact(message)):
        call(vx.SAMScan())


# ---------------------------------------------------------------------------
# Scans whose header, labels or starts no longer match the samples
# ---------------------------------------------------------------------------

MISMATCHED_HEADERS = {
    "more-lines": {"nlines": 3},
    "fewer-columns": {"scanspline": 2},
    "longer-rows": {"scanlen": 17},
    "shorter-rows": {"scanlen": 15},
    "wrapped-grid-product": {"nlines": 1676976733973595602, "scanspline": 11},  # 2**64 + 6 wraps to 6
}

NEEDS_MATCHING_HEADER = [
    ("_rotate", (90,)),
    ("_rotate", (180,)),
    ("_rotated", (270,)),
    ("_mirror", ("x",)),
    ("_mirrored", ("y",)),
    ("_rectangle_select", (0, 1, 0, 1)),
    ("_rectangle_select_ip", (0, 1, 0, 1)),
    ("_time_range_select", (1000, 1050)),
    ("_time_range_select_ip", (1000, 1050)),
    ("image", ("max",)),
    ("image", ("absmax",)),
    ("image", ("power",)),
    ("_zgate_ip", (0.2, 4)),
    ("_zgate_copy", (0.2, 4)),
    ("_downsample", (2, "mean")),
    ("_downsample", (2, "median")),
    ("_downsample", (2, "sample")),
    ("_downsampled", (2, "decimate")),
]


@pytest.mark.parametrize("method, args", NEEDS_MATCHING_HEADER, ids=call_id)
@pytest.mark.parametrize("kind", MISMATCHED_HEADERS)
def test_operations_refuse_a_header_that_does_not_match(kind, method, args):
    scan = annotated_scan()
    for name, value in MISMATCHED_HEADERS[kind].items():
        setattr(scan.header, name, value)
    before = state(scan)
    with pytest.raises(ValueError, match=exact(MISMATCH)):
        getattr(scan, method)(*args)
    assert state(scan) == before


@pytest.mark.parametrize("kind", MISMATCHED_HEADERS)
def test_whole_turn_ignores_a_header_that_does_not_match(kind):
    scan = annotated_scan()
    for name, value in MISMATCHED_HEADERS[kind].items():
        setattr(scan.header, name, value)
    before = state(scan)
    scan._rotate(360)
    scan._rotate(-720)
    assert state(scan) == before


@pytest.mark.parametrize("starts", [[1, 2], list(range(8)), []], ids=["shorter", "longer", "empty"])
@pytest.mark.parametrize("method, argument", [("_rotate", 90), ("_rotate", 180), ("_mirror", "x"), ("_mirror", "y")])
def test_starts_of_another_length_pass_through_rotation_and_mirroring(method, argument, starts):
    scan = annotated_scan(starts=starts)
    reference = annotated_scan(starts=None)
    getattr(scan, method)(argument)
    getattr(reference, method)(argument)
    assert scan.starts.tolist() == starts
    assert scan.data.tobytes() == reference.data.tobytes()
    assert scan.labels.tolist() == reference.labels.tolist()


@pytest.mark.parametrize("starts", [[1, 2], list(range(8))], ids=["shorter", "longer"])
@pytest.mark.parametrize(
    "call",
    [lambda s: s._rectangle_select(0, 1, 0, 2), lambda s: s._rectangle_select_ip(0, 2, 0, 3),
     lambda s: s._zgate_ip(0.2, 4), lambda s: s._zgate_copy(0.2, 4)],
    ids=["rectangle", "rectangle-ip", "zgate-ip", "zgate-copy"],
)
def test_starts_of_another_length_refused_by_selection_and_gating(call, starts):
    scan = annotated_scan(starts=starts)
    before = state(scan)
    with pytest.raises(ValueError, match=exact(BAD_STARTS)):
        call(scan)
    assert state(scan) == before


@pytest.mark.parametrize("starts, expected", [([7, -1], [3, -1]), ([9] * 8, [4] * 8)], ids=["shorter", "longer"])
def test_starts_of_another_length_are_divided_by_downsampling(starts, expected):
    scan = annotated_scan(starts=starts)
    scan._downsample(2, "sample")
    assert scan.starts.tolist() == expected


def test_starts_of_another_length_are_dropped_by_time_range_selection():
    assert annotated_scan(starts=[1, 2])._time_range_select(1000, 1100).starts is None


@pytest.mark.parametrize("index", [3, 4, 2**40, 2**64 - 1])
def test_time_with_an_index_past_the_starts_is_the_plain_axis(index):
    scan = annotated_scan(1, 3, 4, starts=[5, 0, -1], tzero=1000)
    np.testing.assert_array_equal(scan.time(index), scan.time())


@pytest.mark.parametrize("mode, dtype", [("max", np.int8), ("absmax", np.int8), ("power", np.float32)])
def test_image_of_empty_rows_is_zero(mode, dtype):
    scan = annotated_scan(scanlen=0, data=np.zeros((N, 0), np.int8))
    image = scan.image(mode)
    assert image.dtype == dtype
    np.testing.assert_array_equal(image, np.zeros((NLINES, COLS), dtype))


@pytest.mark.parametrize("labels", [[0, 1], [0, 1, 2, 1, 0, -1, 2, 2]], ids=["shorter", "longer"])
@pytest.mark.parametrize("method, argument", [("_rotate", 270), ("_mirror", "y")])
def test_labels_of_another_length_stay_through_rotation_and_mirroring(method, argument, labels):
    scan = annotated_scan(labels=labels)
    getattr(scan, method)(argument)
    assert scan.labels.tolist() == labels
    assert scan.label_names == NAMES


def test_rectangle_with_too_few_labels():
    scan = annotated_scan(labels=[0, 1, 2])
    before = state(scan)
    with pytest.raises(IndexError, match=exact("label index out of range")):
        scan._rectangle_select(1, 2, 0, 3)
    assert state(scan) == before
    assert scan._rectangle_select(0, 1, 0, 3).labels.tolist() == [0, 1, 2]


# ---------------------------------------------------------------------------
# Conversions, keywords, signatures and docstrings
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "method, args, kwargs",
    [
        ("time", (-1,), {}), ("time", (1.5,), {}), ("time", ("0",), {}),
        ("image", (), {}), ("image", (None,), {}), ("image", (1,), {}),
        ("_downsample", (-1,), {}), ("_downsample", (2.0,), {}), ("_downsample", (2, 3), {}),
        ("_downsampled", (-1,), {}), ("_downsampled", (None,), {}),
        ("_rotate", (2**31,), {}), ("_rotate", (-(2**31) - 1,), {}), ("_rotate", (90.0,), {}),
        ("_rotate", ("90",), {}), ("_rotated", (None,), {}),
        ("_mirror", (None,), {}), ("_mirrored", (0,), {}),
        ("_rectangle_select", (0, 1, 0), {}), ("_rectangle_select", (0, 1, 0, 2**63), {}),
        ("_rectangle_select_ip", (0, 1, 0, 1.0), {}),
        ("_time_range_select", ("0", 10), {}), ("_time_range_select_ip", (None, 10), {}),
        ("_zgate_ip", (), {}), ("_zgate_ip", (0.2,), {}), ("_zgate_ip", (), {"threshold": 0.2, "length": 4.0}),
        ("_zgate_copy", (), {"threshold": "0.2"}), ("_zgate_copy", (), {"length": 2**63}),
        ("set_labels", (), {}), ("set_labels", (VALUES, ["healthy"], 1), {}),
    ],
    ids=call_id,
)
def test_arguments_that_do_not_convert(method, args, kwargs):
    scan = annotated_scan()
    before = state(scan)
    with pytest.raises(TypeError):
        getattr(scan, method)(*args, **kwargs)
    assert state(scan) == before


@pytest.mark.parametrize(
    "by_keyword, by_position",
    [
        (lambda s: s.time(index=1), lambda s: s.time(1)),
        (lambda s: s.image(mode="absmax"), lambda s: s.image("absmax")),
        (lambda s: s._downsampled(factor=2, mode="mean"), lambda s: s._downsampled(2, "mean")),
        (lambda s: s._rotated(degrees=90), lambda s: s._rotated(90)),
        (lambda s: s._mirrored(orientation="y"), lambda s: s._mirrored("y")),
        (lambda s: s._rectangle_select(line_start=0, line_end=1, col_start=1, col_end=3),
         lambda s: s._rectangle_select(0, 1, 1, 3)),
        (lambda s: s._time_range_select(start_time=1010.0, end_time=1100.0),
         lambda s: s._time_range_select(1010.0, 1100.0)),
        (lambda s: s._zgate_copy(threshold=0.3, length=8), lambda s: s._zgate_copy(0.3, 8)),
        (lambda s: s._rotated(np.int32(90)), lambda s: s._rotated(90)),
        (lambda s: s._time_range_select(1010, 1100), lambda s: s._time_range_select(1010.0, 1100.0)),
    ],
)
def test_keywords_and_accepted_conversions(by_keyword, by_position):
    scan = annotated_scan()
    got, want = by_keyword(scan), by_position(scan)
    if isinstance(want, vx.SAMScan):
        assert state(got) == state(want)
    else:
        assert got.tobytes() == want.tobytes()


def test_in_place_keywords():
    scan, other = annotated_scan(scanlen=64), annotated_scan(scanlen=64)
    scan._downsample(factor=2, mode="median")
    scan._rotate(degrees=270)
    scan._mirror(orientation="X")
    scan._rectangle_select_ip(line_start=0, line_end=2, col_start=0, col_end=1)
    scan._time_range_select_ip(start_time=1000, end_time=1200)
    scan._zgate_ip(threshold=0.1, length=5)
    scan.set_labels(labels=np.array([0, 1], np.int8), label_names=["healthy", "a"])
    other._downsample(2, "median")
    other._rotate(270)
    other._mirror("x")
    other._rectangle_select_ip(0, 2, 0, 1)
    other._time_range_select_ip(1000, 1200)
    other._zgate_ip(0.1, 5)
    other.set_labels(np.array([0, 1], np.int8), ["healthy", "a"])
    assert state(scan) == state(other)


SIGNATURES = {
    "time": "def time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]",
    "image": "def image(self, mode: str) -> numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.int8]",
    "normalized_data": "def normalized_data(self) -> numpy.typing.NDArray[numpy.float32]",
    "set_labels": "def set_labels(self, labels: numpy.typing.NDArray[numpy.int8], "
                  "label_names: collections.abc.Sequence[str] = []) -> None",
}


@pytest.mark.parametrize("method", SIGNATURES)
def test_explicit_signatures(method):
    assert getattr(vx.SAMScan, method).__doc__.splitlines()[0] == SIGNATURES[method].removeprefix("def ")


@pytest.mark.parametrize(
    "method, text",
    [
        ("header_hash", "Stable hash of the header."),
        ("image", "Reduce every A-scan to a single value and reshape the result into a C-scan image of shape "
                  "(nlines, cols)."),
        ("normalized_data", "Signal data normalized to the range [-1, 127/128] as float32 (int8 samples divided "
                            "by 128)."),
        ("set_labels", "Set the per-scan labels."),
        ("_downsampled", "Return a downsampled copy of the scan."),
        ("_rotate", "Rotate the spatial grid clockwise in place by 90, 180 or 270 degrees."),
        ("_rotated", "Return a copy with the spatial grid rotated clockwise by 90, 180 or 270 degrees"),
        ("_mirror", "Mirror the spatial grid in place."),
        ("_mirrored", "Return a copy mirrored across the 'x' or 'y' axis"),
        ("_rectangle_select", "Select a rectangular spatial region and return it as a new scan."),
        ("_rectangle_select_ip", "Keep only the given sub-rectangle of the spatial grid in place"),
        ("_time_range_select", "Return a copy truncated to the given time range in nanoseconds."),
        ("_time_range_select_ip", "Truncate the signals in place to the given time range in nanoseconds."),
        ("_zgate_copy", "Apply threshold-based gating and return a copy."),
        ("_zgate_ip", "Apply threshold-based gating in place"),
    ],
)
def test_docstring_summaries(method, text):
    assert text in getattr(vx.SAMScan, method).__doc__


# ---------------------------------------------------------------------------
# Thread count
# ---------------------------------------------------------------------------

THREADS_SCRIPT = """
import sys
import numpy as np
import _veltrix
rng = np.random.default_rng(11)
data = rng.integers(-128, 128, (60, 300), dtype=np.int8)
data[::7, 40:] = 0
header = _veltrix.SAMHeader(10, 6, 300, 125.0, 30, 1.0)
plain = _veltrix.SAMScan.from_data(data, header)
aligned = _veltrix.SAMScan.from_data(data, header, starts=rng.integers(-1, 9, 60).tolist())
out = [plain.image(m) for m in ("max", "absmax", "power")] + [plain.normalized_data()]
for scan in (plain, aligned):
    for mode in ("decimate", "mean", "median", "sample"):
        for q in (2, 5):
            d = scan._downsampled(q, mode)
            out += [d.data, d.starts if d.starts is not None else np.zeros(0)]
    for threshold, length in ((0.5, 100), (0.99, 40), (0.0, 300)):
        g = scan._zgate_copy(threshold, length)
        out += [g.data, g.starts if g.starts is not None else np.zeros(0), np.int64(g.header.tzero)]
sys.stdout.buffer.write(b"".join(np.asarray(a).tobytes() for a in out))
"""


def test_results_do_not_depend_on_the_thread_count():
    def run(threads):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        return subprocess.run([sys.executable, "-c", THREADS_SCRIPT], env=env, capture_output=True,
                              check=True).stdout

    one = run(1)
    assert len(one) > 0
    assert run(4) == one
