"""Tests for SAMScan construction, lazy and loaded state, properties, indexing, views and to_h5sam."""

import gc
import math
import re

import h5py
import numpy as np
import pytest

import _veltrix as vx
from helpers import exact, make_scan, random_samples, starts_with

NLINES, COLS, SCANLEN = 2, 3, 16
N = NLINES * COLS
LABELS = np.array([0, 1, 2, 1, 0, -1], np.int8)
NAMES = ["healthy", "crack", "void"]
STARTS = np.array([0, 3, -1, 5, 2, 1], np.int32)


def make_header(cols=COLS, nlines=NLINES, scanlen=SCANLEN, samplerate=100.0, tzero=1000):
    return vx.SAMHeader(cols, nlines, scanlen, samplerate, tzero, 1.5, cellid="c1", downsample_factor=2)


def scan_and_samples(seed=0, starts=STARTS):
    """A loaded 2 x 3 scan with labels, names and starts; returns the scan and its samples."""
    data = random_samples(N, SCANLEN, seed)
    scan = make_scan(NLINES, COLS, SCANLEN, data=data, labels=LABELS, names=NAMES, starts=starts, header=make_header())
    return scan, data


@pytest.fixture
def scan_file_and_samples(tmp_path):
    """A .h5sam file of the sample scan; returns its path and samples."""
    scan, data = scan_and_samples(seed=5)
    path = str(tmp_path / "sample.h5sam")
    scan.to_h5sam(path)
    return path, data


@pytest.fixture
def lazy(scan_file_and_samples):
    path, data = scan_file_and_samples
    scan = vx.SAMScan(path, True)
    assert not scan.loaded
    return scan, data


def assert_same_scan(scan, data, path=""):
    np.testing.assert_array_equal(scan.data, data)
    assert scan.header == make_header()
    np.testing.assert_array_equal(scan.labels, LABELS)
    assert scan.label_names == NAMES
    np.testing.assert_array_equal(scan.starts, STARTS)
    assert scan.path == path


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------

def test_default_scan():
    scan = vx.SAMScan()
    assert len(scan) == 0
    assert scan.shape == (0, 0)
    assert scan.data.shape == (0, 0)
    assert scan.data.dtype == np.int8
    assert scan.labels.shape == (0,)
    assert scan.label_names == []
    assert scan.starts is None
    assert scan.path == ""
    assert scan.loaded is True
    assert scan.timescale.shape == (0,)
    assert scan.downsample_factor == 1
    assert math.isinf(scan.samplespacing) and scan.samplespacing > 0
    assert scan.header == vx.SAMHeader()


@pytest.mark.parametrize("factory", [vx.SAMScan.from_data, vx.SAMScan.handler_from_data],
                         ids=["from_data", "handler_from_data"])
def test_from_data_defaults(factory):
    data = random_samples(6, 100)
    header = vx.SAMHeader(3, 2, 100, 250.0, 7, 2.0, downsample_factor=3)
    scan = factory(data, header)
    assert isinstance(scan, vx.SAMScan)
    assert len(scan) == 6
    assert (scan.nlines, scan.rows, scan.cols, scan.scanlen) == (2, 2, 3, 100)
    assert scan.shape == (2, 3)
    assert scan.samplerate == 250.0
    assert scan.samplespacing == 1000 / 250.0
    assert scan.downsample_factor == 3
    np.testing.assert_array_equal(scan.labels, [-1] * 6)
    assert scan.labels.dtype == np.int8
    assert scan.label_names == ["healthy"]
    assert scan.starts is None
    assert scan.path == ""
    assert scan.loaded
    assert scan.header == header
    np.testing.assert_array_equal(scan.data, data)


@pytest.mark.parametrize("shape, nlines, cols, scanlen",
                         [((6, 100), 2, 3, 99), ((5, 100), 2, 3, 100), ((6, 100), 3, 3, 100), ((6, 100), 0, 3, 100),
                          # grids whose 64-bit product wraps around to the row count
                          ((6, 100), -2**63 + 3, 2, 100), ((6, 100), -2, -3, 100), ((12, 100), 2**62 + 3, 4, 100)])
def test_from_data_mismatch(shape, nlines, cols, scanlen):
    with pytest.raises(ValueError, match=exact("Data mismatch with header.")):
        vx.SAMScan.from_data(np.zeros(shape, np.int8), vx.SAMHeader(cols, nlines, scanlen, 1.0, 0, 1.0))


def test_from_data_zero_signals_without_labels():
    with pytest.raises(ValueError, match=exact("Labels array cannot be empty.")):
        vx.SAMScan.from_data(np.zeros((0, 100), np.int8), vx.SAMHeader(3, 0, 100, 1.0, 0, 1.0))


@pytest.mark.parametrize(
    "make_array",
    [
        lambda d: d.astype(np.float64),
        lambda d: d.astype(np.int16),
        lambda d: np.asfortranarray(d),
        lambda d: np.repeat(d, 2, axis=1)[:, ::2],
    ],
    ids=["float64", "int16", "fortran", "strided"],
)
def test_from_data_converts_arrays(make_array):
    data = random_samples(N, SCANLEN)
    scan = vx.SAMScan.from_data(make_array(data), make_header())
    np.testing.assert_array_equal(scan.data, data)


def test_from_data_accepts_read_only_array():
    data = random_samples(N, SCANLEN)
    frozen = data.copy()
    frozen.flags.writeable = False
    scan = vx.SAMScan.from_data(frozen, make_header())
    np.testing.assert_array_equal(scan.data, data)
    assert scan.data.flags.writeable


@pytest.mark.parametrize("bad", [np.zeros(16, np.int8), np.zeros((2, 3, 16), np.int8), None, "data"],
                         ids=["1-D", "3-D", "None", "str"])
def test_from_data_rejects_non_matrices(bad):
    with pytest.raises(TypeError):
        vx.SAMScan.from_data(bad, make_header())


def test_from_data_copies_its_inputs():
    data = random_samples(N, SCANLEN)
    header = make_header()
    samlabels = vx.SAMLabels(LABELS, NAMES)
    starts = [int(s) for s in STARTS]
    scan = vx.SAMScan.from_data(data, header, starts=starts, samlabels=samlabels)
    original = data.copy()
    data[...] = 0
    header.tzero = -1
    samlabels.labels[0] = 2
    starts[0] = 99
    np.testing.assert_array_equal(scan.data, original)
    assert scan.header.tzero == 1000
    np.testing.assert_array_equal(scan.labels, LABELS)
    np.testing.assert_array_equal(scan.starts, STARTS)
    assert not np.shares_memory(scan.data, data)


@pytest.mark.parametrize("starts", [list(map(int, STARTS)), STARTS, tuple(map(int, STARTS))],
                         ids=["list", "int32-array", "tuple"])
def test_from_data_starts_forms(starts):
    scan = vx.SAMScan.from_data(random_samples(N, SCANLEN), make_header(), starts=starts)
    assert scan.starts.dtype == np.int32
    np.testing.assert_array_equal(scan.starts, STARTS)


def test_from_data_does_not_compare_labels_and_starts_with_signals():
    scan = vx.SAMScan.from_data(random_samples(N, SCANLEN), make_header(), starts=[1, 2],
                                samlabels=vx.SAMLabels([0, 1], NAMES))
    np.testing.assert_array_equal(scan.starts, [1, 2])
    np.testing.assert_array_equal(scan.labels, [0, 1])
    assert len(scan) == N


def test_constructor_keywords_and_conversions(scan_file_and_samples):
    path, data = scan_file_and_samples
    scan = vx.SAMScan(path=path, mmap=True)
    assert not scan.loaded
    from_file = vx.SAMScan.from_file(path=path, mmap=False)
    assert from_file.loaded
    np.testing.assert_array_equal(from_file.data, data)
    with pytest.raises(TypeError):
        vx.SAMScan(path, 1)
    with pytest.raises(TypeError):
        vx.SAMScan(None)


def test_eager_open(scan_file_and_samples):
    path, data = scan_file_and_samples
    scan = vx.SAMScan(path)
    assert scan.loaded
    assert_same_scan(scan, data, path)


# ---------------------------------------------------------------------------
# Properties
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "scanlen, samplerate, tzero, expected",
    [
        (4, 100.0, 1000, [1000, 1000 + 40 / 3, 1000 + 80 / 3, 1040]),
        (1, 100.0, 250, [250]),
        (0, 100.0, 250, []),
        (2, 50.0, -20, [-20, 20]),
    ],
)
def test_timescale(scanlen, samplerate, tzero, expected):
    header = vx.SAMHeader(1, 1, scanlen, samplerate, tzero, 1.0)
    scan = vx.SAMScan.from_data(np.zeros((1, scanlen), np.int8), header)
    t = scan.timescale
    assert t.dtype == np.float64
    np.testing.assert_allclose(t, expected, rtol=0, atol=1e-9)


def test_shape_comes_from_header_not_from_data():
    scan, _ = scan_and_samples()
    scan.header.nlines = 7
    scan.header.scanspline = 5
    assert scan.shape == (7, 5)
    assert (scan.nlines, scan.rows, scan.cols) == (7, 7, 5)
    assert scan.data.shape == (N, SCANLEN)
    assert len(scan) == N


def test_header_is_a_reference_and_setter_copies():
    scan, _ = scan_and_samples()
    scan.header.tzero = 5
    assert scan.header.tzero == 5
    ref = scan.header
    replacement = vx.SAMHeader(3, 2, SCANLEN, 20.0, 9, 1.0, mode="echo")
    scan.header = replacement
    replacement.tzero = 123
    assert scan.header.tzero == 9
    assert scan.header.mode == "echo"
    assert ref.tzero == 9
    assert scan.samplerate == 20.0


def test_header_setter_is_not_checked_against_samples():
    scan, data = scan_and_samples()
    scan.header = vx.SAMHeader(10, 10, 3, 1.0, 0, 1.0)
    assert scan.shape == (10, 10)
    np.testing.assert_array_equal(scan.data, data)


def test_header_and_samlabels_keep_the_scan_alive():
    header = scan_and_samples()[0].header
    samlabels = scan_and_samples()[0].samlabels
    gc.collect()
    assert header.tzero == 1000
    assert header.cellid == "c1"
    np.testing.assert_array_equal(samlabels.labels, LABELS)
    assert samlabels.label_names == NAMES


def test_samlabels_reference_and_setter():
    scan, _ = scan_and_samples()
    scan.samlabels.labels[0] = 2
    assert scan.labels[0] == 2
    new = vx.SAMLabels([1, 1, 0, 0, -1, -1], ["healthy", "x"])
    scan.samlabels = new
    new.labels[0] = 0
    np.testing.assert_array_equal(scan.labels, [1, 1, 0, 0, -1, -1])
    assert scan.label_names == ["healthy", "x"]


def test_label_names_is_a_new_list():
    scan, _ = scan_and_samples()
    names = scan.label_names
    names.append("extra")
    names[0] = "changed"
    assert scan.label_names == NAMES
    assert scan.label_names is not scan.label_names


def test_path_setter_only_replaces_the_text(lazy):
    scan, data = lazy
    scan.path = "elsewhere.h5"
    assert scan.path == "elsewhere.h5"
    assert not scan.loaded
    np.testing.assert_array_equal(scan.data, data)
    assert scan.path == "elsewhere.h5"


def test_starts_getter_returns_fresh_copies():
    scan, _ = scan_and_samples()
    a = scan.starts
    b = scan.starts
    assert a is not b
    assert a.dtype == np.int32 and a.shape == (N,)
    assert not np.shares_memory(a, b)
    a[0] = 99
    assert b[0] == STARTS[0]
    assert scan.starts[0] == STARTS[0]


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, -1, 3], [1, -1, 3]),
        (np.array([5, 6], np.int32)[::-1], [6, 5]),
        (np.arange(6, dtype=np.int32).reshape(2, 3), [0, 1, 2, 3, 4, 5]),
        (np.arange(6, dtype=np.int32).reshape(2, 3).T, [0, 3, 1, 4, 2, 5]),
        (np.arange(10, dtype=np.int32)[::3], [0, 3, 6, 9]),
        (list(range(10)), list(range(10))),
        ([], []),
        ([2**31 - 1, -(2**31)], [2**31 - 1, -(2**31)]),
        (np.array([0.0, 3.0, -1.0]), [0, 3, -1]),
        (np.array([7, -1], np.int64), [7, -1]),
    ],
    ids=["list", "reversed-view", "2-D", "transposed", "strided", "other-length", "empty", "limits",
         "float64-array", "int64-array"],
)
def test_starts_setter(value, expected):
    scan, _ = scan_and_samples(starts=None)
    assert scan.starts is None
    scan.starts = value
    got = scan.starts
    assert got.dtype == np.int32
    np.testing.assert_array_equal(got, np.array(expected, np.int32))
    assert len(scan) == N


def test_starts_setter_none_and_copy():
    scan, _ = scan_and_samples()
    source = np.array([4, 4, 4], np.int32)
    scan.starts = source
    source[0] = 0
    np.testing.assert_array_equal(scan.starts, [4, 4, 4])
    scan.starts = None
    assert scan.starts is None


@pytest.mark.parametrize("value", [5, [1.5], [2**31], "abc", [None]],
                         ids=["int", "float-item", "too-big", "str", "none-item"])
def test_starts_setter_rejects(value):
    scan, _ = scan_and_samples()
    with pytest.raises(TypeError):
        scan.starts = value
    np.testing.assert_array_equal(scan.starts, STARTS)


# ---------------------------------------------------------------------------
# Indexing
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("index, row", [(0, 0), (5, 5), (-1, 5), (-6, 0)])
def test_integer_index(index, row):
    scan, data = scan_and_samples()
    got = scan[index]
    assert got.dtype == np.int8 and got.shape == (SCANLEN,)
    np.testing.assert_array_equal(got, data[row])


@pytest.mark.parametrize("index", [6, -7, 2**40, -(2**40)])
def test_integer_index_out_of_range(index):
    scan, _ = scan_and_samples()
    with pytest.raises(IndexError, match=exact("scan index out of range")):
        scan[index]


@pytest.mark.parametrize("index, row", [(0, 0), (5, 5)])
def test_scan_method_with_one_index(index, row):
    scan, data = scan_and_samples()
    np.testing.assert_array_equal(scan.scan(index), data[row])


def test_scan_method_index_errors():
    scan, _ = scan_and_samples()
    with pytest.raises(IndexError, match=exact("scan index out of range")):
        scan.scan(6)
    with pytest.raises(TypeError, match=re.escape("scan(): incompatible function arguments")):
        scan.scan(-1)
    with pytest.raises(TypeError):
        scan.scan(1.5)
    with pytest.raises(TypeError):
        scan.scan(index=1)


@pytest.mark.parametrize("key", [(1, 2), [1, 2], (0, 0), (0, 2), (1, 0)], ids=str)
def test_pair_index(key):
    scan, data = scan_and_samples()
    row = key[0] * COLS + key[1]
    np.testing.assert_array_equal(scan[key], data[row])
    np.testing.assert_array_equal(scan.scan(*key), data[row])


@pytest.mark.parametrize("key", [(0, -1), (2, 0), (-1, 0), (0, 3), (1, 5)], ids=str)
def test_pair_index_out_of_grid(key):
    scan, _ = scan_and_samples()
    with pytest.raises(IndexError, match=exact("scan index out of range")):
        scan[key]
    with pytest.raises(IndexError, match=exact("scan index out of range")):
        scan.scan(*key)


def test_float_index_lists_the_three_overloads():
    scan, _ = scan_and_samples()
    with pytest.raises(TypeError, match=re.escape("__getitem__(): incompatible function arguments")) as info:
        scan[1.5]
    message = str(info.value)
    assert all(f"\n    {k}. " in message for k in (1, 2, 3))
    assert "\n    4. " not in message


@pytest.mark.parametrize("key", [1.5, "1", (1, 2, 3), (1,), (1.0, 2), None], ids=repr)
def test_index_of_other_types(key):
    scan, _ = scan_and_samples()
    with pytest.raises(TypeError):
        scan[key]


@pytest.mark.parametrize(
    "key",
    [slice(1, 3), slice(None), slice(4, 1), slice(None, None, 2), slice(None, None, -1), slice(-2, None),
     slice(5, 0, -2), slice(-100, 100), slice(1, 5, 3), slice(10, 20)],
    ids=str,
)
def test_slices_match_numpy(key):
    scan, data = scan_and_samples()
    got = scan[key]
    expected = data[key]
    assert got.dtype == np.int8
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


def test_empty_slice_keeps_columns():
    scan, _ = scan_and_samples()
    assert scan[4:1].shape == (0, SCANLEN)


@pytest.mark.parametrize("key, error", [(slice(None, None, 0), ValueError), (slice(1.5, 3), TypeError)],
                         ids=["zero-step", "float-bound"])
def test_bad_slices(key, error):
    scan, _ = scan_and_samples()
    with pytest.raises(error):
        scan[key]


# ---------------------------------------------------------------------------
# Views and copies
# ---------------------------------------------------------------------------

VIEWS = [
    # accessor, row of data that element [0] (or [0, 0]) of the view refers to
    pytest.param(lambda s: s.data, 0, id="data"),
    pytest.param(lambda s: s[4], 4, id="index"),
    pytest.param(lambda s: s[-2], 4, id="negative-index"),
    pytest.param(lambda s: s[1, 2], 5, id="pair"),
    pytest.param(lambda s: s.scan(3), 3, id="scan-index"),
    pytest.param(lambda s: s.scan(1, 0), 3, id="scan-pair"),
    pytest.param(lambda s: s[1:3], 1, id="slice-step-1"),
    pytest.param(lambda s: s[2:], 2, id="slice-open-end"),
]


def _first(view):
    return (0, 0) if view.ndim == 2 else (0,)


@pytest.mark.parametrize("accessor, row", VIEWS)
def test_views_are_zero_copy(accessor, row):
    scan, data = scan_and_samples()
    view = accessor(scan)
    assert view.flags.writeable
    assert view.flags.c_contiguous
    view[_first(view)] = 77 if data[row, 0] != 77 else 78
    written = view[_first(view)]
    assert scan.data[row, 0] == written
    assert scan.copy().data[row, 0] == written
    assert np.shares_memory(view, scan.data)


def test_labels_view_is_zero_copy():
    scan, _ = scan_and_samples()
    view = scan.labels
    view[5] = 2
    assert scan.samlabels.labels[5] == 2
    assert scan.copy().labels[5] == 2
    assert scan.samlabels[5] == 2


@pytest.mark.parametrize("key", [slice(None, None, 2), slice(None, None, -1), slice(4, 0, -1), slice(0, 6, 5)],
                         ids=str)
def test_slices_with_other_steps_are_copies(key):
    scan, data = scan_and_samples()
    part = scan[key]
    assert part.flags.writeable
    assert not np.shares_memory(part, scan.data)
    part[...] = 0
    np.testing.assert_array_equal(scan.data, data)


@pytest.mark.parametrize("accessor, row", VIEWS + [pytest.param(lambda s: s.labels, None, id="labels")])
def test_views_outlive_the_scan_object(accessor, row):
    data = random_samples(N, SCANLEN, 9)
    view = accessor(vx.SAMScan.from_data(data, make_header(), samlabels=vx.SAMLabels(LABELS, NAMES)))
    gc.collect()
    if row is None:
        expected = LABELS
    else:
        expected = data[row:row + view.shape[0]] if view.ndim == 2 else data[row]
    np.testing.assert_array_equal(view, expected)
    assert view.tobytes() == expected.tobytes()
    view[...] = 1
    assert view.copy().tobytes() == bytes([1]) * view.nbytes


def test_view_of_a_named_scan_survives_del():
    scan, data = scan_and_samples()
    row = scan[0]
    whole = scan.data
    del scan
    gc.collect()
    np.testing.assert_array_equal(row, data[0])
    np.testing.assert_array_equal(whole, data)


# ---------------------------------------------------------------------------
# Header grid that no longer matches the samples
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "field, value, key",
    [("nlines", 3, (2, 0)), ("nlines", 50, (49, 2)), ("scanspline", 4, (1, 3)), ("scanspline", 100, (1, 50))],
)
def test_pair_index_beyond_samples(field, value, key):
    scan, data = scan_and_samples()
    setattr(scan.header, field, value)
    with pytest.raises(ValueError, match=exact("Data mismatch with header.")):
        scan[key]
    with pytest.raises(ValueError, match=exact("Data mismatch with header.")):
        scan.scan(*key)
    np.testing.assert_array_equal(scan.data, data)


# ---------------------------------------------------------------------------
# Lazy state
# ---------------------------------------------------------------------------

NON_LOADING = [
    pytest.param(lambda s: len(s) == N, id="len"),
    pytest.param(lambda s: s.shape == (NLINES, COLS), id="shape"),
    pytest.param(lambda s: (s.nlines, s.rows, s.cols, s.scanlen) == (NLINES, NLINES, COLS, SCANLEN), id="grid"),
    pytest.param(lambda s: s.samplerate == 100.0 and s.samplespacing == 10.0, id="rate"),
    pytest.param(lambda s: s.downsample_factor == 2, id="downsample_factor"),
    pytest.param(lambda s: s.header == make_header(), id="header"),
    pytest.param(lambda s: np.array_equal(s.labels, LABELS), id="labels"),
    pytest.param(lambda s: s.label_names == NAMES, id="label_names"),
    pytest.param(lambda s: np.array_equal(s.samlabels.labels, LABELS), id="samlabels"),
    pytest.param(lambda s: np.array_equal(s.starts, STARTS), id="starts"),
    pytest.param(lambda s: s.timescale.shape == (SCANLEN,) and s.timescale[0] == 1000, id="timescale"),
    pytest.param(lambda s: s.path.endswith("sample.h5sam"), id="path"),
    pytest.param(lambda s: s.loaded is False, id="loaded"),
]


@pytest.mark.parametrize("check", NON_LOADING)
def test_lazy_properties_do_not_load(lazy, check):
    scan, _ = lazy
    assert check(scan)
    assert not scan.loaded


LOADING = [
    pytest.param(lambda s, d: np.array_equal(s.data, d), id="data"),
    pytest.param(lambda s, d: s.load() is None, id="load"),
    pytest.param(lambda s, d: np.array_equal(s[2], d[2]), id="index"),
    pytest.param(lambda s, d: np.array_equal(s[-1], d[5]), id="negative-index"),
    pytest.param(lambda s, d: np.array_equal(s[1:4], d[1:4]), id="slice"),
    pytest.param(lambda s, d: np.array_equal(s[::2], d[::2]), id="strided-slice"),
    pytest.param(lambda s, d: s[3:3].shape == (0, SCANLEN), id="empty-slice"),
    pytest.param(lambda s, d: np.array_equal(s[1, 2], d[5]), id="pair"),
    pytest.param(lambda s, d: np.array_equal(s.scan(4), d[4]), id="scan-index"),
    pytest.param(lambda s, d: np.array_equal(s.scan(0, 1), d[1]), id="scan-pair"),
    pytest.param(lambda s, d: np.array_equal(s.copy().data, d), id="copy"),
]


@pytest.mark.parametrize("check", LOADING)
def test_lazy_sample_access_loads(lazy, check):
    scan, data = lazy
    assert check(scan, data)
    assert scan.loaded
    np.testing.assert_array_equal(scan.data, data)
    np.testing.assert_array_equal(scan.labels, LABELS)
    np.testing.assert_array_equal(scan.starts, STARTS)


def test_to_h5sam_loads_and_writes_a_lazy_scan(lazy, tmp_path):
    scan, data = lazy
    old_path = scan.path
    out = str(tmp_path / "copy.h5sam")
    scan.to_h5sam(out)
    assert scan.loaded
    assert scan.path == old_path
    assert_same_scan(vx.SAMScan(out), data, out)


@pytest.mark.parametrize(
    "bad",
    [lambda s: s[N], lambda s: s[-N - 1], lambda s: s[NLINES, 0], lambda s: s[(0, COLS)], lambda s: s[0, -1],
     lambda s: s.scan(N), lambda s: s.scan(0, COLS)],
    ids=["index", "negative-index", "pair-line", "pair-col", "pair-negative", "scan-index", "scan-pair"],
)
def test_index_errors_leave_a_lazy_scan_lazy(lazy, bad):
    scan, data = lazy
    with pytest.raises(IndexError, match=exact("scan index out of range")):
        bad(scan)
    assert not scan.loaded
    np.testing.assert_array_equal(scan.data, data)


def test_load_twice_and_on_loaded_scan(lazy):
    scan, data = lazy
    scan.load()
    first = scan.data
    scan.load()
    assert scan.loaded
    assert np.shares_memory(first, scan.data)
    np.testing.assert_array_equal(scan.data, data)
    loaded, loaded_data = scan_and_samples()
    loaded.load()
    np.testing.assert_array_equal(loaded.data, loaded_data)


def test_copy_of_lazy_scan_loads_the_source(lazy):
    scan, data = lazy
    clone = scan.copy()
    assert scan.loaded and clone.loaded
    assert clone.path == scan.path
    assert_same_scan(clone, data, scan.path)
    clone.data[0, 0] ^= 1
    clone.labels[0] = 2
    clone.header.tzero = 1
    np.testing.assert_array_equal(scan.data, data)
    np.testing.assert_array_equal(scan.labels, LABELS)
    assert scan.header.tzero == 1000


def test_copy_of_loaded_scan_is_deep():
    scan, data = scan_and_samples()
    clone = scan.copy()
    assert not np.shares_memory(clone.data, scan.data)
    assert_same_scan(clone, data)


def test_lazy_scan_of_mismatched_file_checks_pair_against_samples(tmp_path):
    path = tmp_path / "mismatch.h5sam"
    data = random_samples(4, 10)
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        for key, value in {"scanspline": 3, "nlines": 2, "scanlen": 10}.items():
            g.attrs[key] = np.int64(value)
        f.create_dataset("data", data=data)
    scan = vx.SAMScan(str(path), True)
    assert len(scan) == 4
    np.testing.assert_array_equal(scan[1, 0], data[3])
    with pytest.raises(ValueError, match=exact("Data mismatch with header.")):
        scan[1, 2]
    with pytest.raises(IndexError, match=exact("scan index out of range")):
        scan[4]
    np.testing.assert_array_equal(scan[3], data[3])


def _write_string_data(path):
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        for key, value in {"scanspline": 3, "nlines": 1, "scanlen": 3}.items():
            g.attrs[key] = np.int64(value)
        f.create_dataset("data", data=np.array([[b"a", b"b", b"c"], [b"d", b"e", b"f"]], dtype="S4"))


@pytest.mark.parametrize(
    "action",
    [lambda s: s.load(), lambda s: s.data, lambda s: s[0], lambda s: s[0:1], lambda s: s.scan(0, 0),
     lambda s: s.copy()],
    ids=["load", "data", "index", "slice", "scan-pair", "copy"],
)
def test_failed_deferred_read_keeps_the_scan_lazy(tmp_path, action):
    path = str(tmp_path / "strings.h5sam")
    _write_string_data(path)
    scan = vx.SAMScan(path, True)
    assert len(scan) == 2
    for _ in range(2):
        with pytest.raises(RuntimeError, match=starts_with("load(" + path + "): ")):
            action(scan)
        assert not scan.loaded
        assert len(scan) == 2


# ---------------------------------------------------------------------------
# _assign and _load_file
# ---------------------------------------------------------------------------

def test_assign_self_changes_nothing(lazy):
    scan, data = lazy
    assert scan._assign(scan) is None
    assert not scan.loaded
    np.testing.assert_array_equal(scan.data, data)


def test_assign_from_lazy_other(lazy):
    other, data = lazy
    target, _ = scan_and_samples(seed=3, starts=None)
    target._assign(other)
    assert other.loaded and target.loaded
    assert_same_scan(target, data, other.path)
    assert_same_scan(other, data, other.path)
    target.data[0, 0] ^= 1
    target.labels[1] = 0
    np.testing.assert_array_equal(other.data, data)
    np.testing.assert_array_equal(other.labels, LABELS)


def test_assign_into_lazy_target(lazy):
    target, _ = lazy
    other, data = scan_and_samples(seed=4)
    target._assign(other)
    assert target.loaded
    assert_same_scan(target, data)


def test_assign_copies_absent_starts(lazy):
    target, _ = lazy
    other, _ = scan_and_samples(seed=4, starts=None)
    target._assign(other)
    assert target.starts is None


def test_assign_and_load_file_are_positional_only(scan_file_and_samples):
    path, _ = scan_file_and_samples
    scan, _ = scan_and_samples()
    other, _ = scan_and_samples(seed=1)
    with pytest.raises(TypeError):
        scan._assign(other=other)
    with pytest.raises(TypeError):
        scan._load_file(path=path)
    with pytest.raises(TypeError):
        scan._assign(None)


def test_load_file_replaces_the_value(scan_file_and_samples):
    path, data = scan_file_and_samples
    scan = vx.SAMScan.from_data(random_samples(1, 2), vx.SAMHeader(1, 1, 2, 1.0, 0, 1.0))
    assert scan._load_file(path) is None
    assert scan.loaded
    assert_same_scan(scan, data, path)


def test_load_file_into_lazy_scan(lazy, tmp_path):
    scan, _ = lazy
    other, other_data = scan_and_samples(seed=8)
    other_path = str(tmp_path / "other.h5sam")
    other.to_h5sam(other_path)
    scan._load_file(other_path)
    assert scan.loaded
    assert_same_scan(scan, other_data, other_path)


def _bad_files(tmp_path):
    mismatch = tmp_path / "mismatch.h5sam"
    with h5py.File(mismatch, "w") as f:
        f.create_group("header").attrs["scanlen"] = np.int64(3)
        f.create_dataset("data", data=np.zeros((2, 4), np.int8))
    return {
        "extension": (str(tmp_path / "file.h5"), ValueError, exact("File format not supported: " + str(tmp_path / "file.h5"))),
        "missing": (str(tmp_path / "absent.h5sam"), RuntimeError,
                    starts_with("read_h5sam(" + str(tmp_path / "absent.h5sam") + "): ")),
        "mismatch": (str(mismatch), ValueError, exact("Data mismatch with header.")),
    }


@pytest.mark.parametrize("kind", ["extension", "missing", "mismatch"])
def test_load_file_failure_keeps_loaded_value(tmp_path, kind):
    path, error, pattern = _bad_files(tmp_path)[kind]
    scan, data = scan_and_samples()
    with pytest.raises(error, match=pattern):
        scan._load_file(path)
    assert scan.loaded
    assert_same_scan(scan, data)


@pytest.mark.parametrize("kind", ["extension", "missing", "mismatch"])
def test_load_file_failure_keeps_lazy_value(lazy, tmp_path, kind):
    scan, data = lazy
    old_path = scan.path
    path, error, pattern = _bad_files(tmp_path)[kind]
    with pytest.raises(error, match=pattern):
        scan._load_file(path)
    assert not scan.loaded
    assert len(scan) == N
    assert_same_scan(scan, data, old_path)


# ---------------------------------------------------------------------------
# to_h5sam
# ---------------------------------------------------------------------------

def test_to_h5sam_is_positional_only(tmp_path):
    scan, _ = scan_and_samples()
    path = tmp_path / "kw.h5sam"
    with pytest.raises(TypeError):
        scan.to_h5sam(path=str(path))
    assert not path.exists()
    with pytest.raises(TypeError):
        scan.to_h5sam(None)


def test_to_h5sam_keeps_path(tmp_path, scan_file_and_samples):
    path, data = scan_file_and_samples
    scan = vx.SAMScan(path)
    out = str(tmp_path / "out.H5SAM")
    assert scan.to_h5sam(out) is None
    assert scan.path == path
    assert_same_scan(vx.SAMScan(out, True), data, out)
