"""Tests for the .h5sam file: the layout that SAMScan.to_h5sam writes and the rules by which files are read back."""

import ctypes

import h5py
import numpy as np
import pytest

import _veltrix as vx
from helpers import exact, make_scan, random_samples, starts_with

WARNING = (
    "Warning: label_names provided but label 0 name is not 'healthy'. "
    "Changing first label name to 'healthy'.\n"
)

FIELD_ATTRS = {
    "scanspline": "int64",
    "nlines": "int64",
    "interpolated": "uint8",
    "scanlen": "int64",
    "samplerate": "float64",
    "tzero": "int64",
    "quality": "uint8",
    "resolution": "float64",
    "mode": "vlen-utf8",
    "transducer_in": "vlen-utf8",
    "transducer_through": "vlen-utf8",
    "cellid": "vlen-utf8",
    "downsample_factor": "int64",
}

NAMES = ["healthy", "crack", "void"]

_libc = ctypes.CDLL(None)


def flushed_output(capfd):
    """Captured standard output, after flushing the C library's stdout buffer."""
    _libc.fflush(None)
    return capfd.readouterr().out


def full_header(cols, nlines, scanlen, extra=None):
    """A header in which every field differs from its default."""
    return vx.SAMHeader(
        cols, nlines, scanlen, 250.0, -40, 2.5, interpolated=True, quality=False, mode="écho",
        transducer_in="T-in 50MHz", transducer_through="T-through", cellid="cell-7",
        downsample_factor=4, extra=extra,
    )


def scan_and_samples(nlines, cols, scanlen, *, seed=0, labels=None, names=NAMES, starts=None, header=None):
    """A scan of random samples, of full_header unless another header is given, and its samples."""
    data = random_samples(nlines * cols, scanlen, seed)
    if header is None:
        header = full_header(cols, nlines, scanlen)
    return make_scan(nlines, cols, scanlen, data=data, labels=labels, names=names, starts=starts, header=header), data


def open_both(path):
    """The file opened eagerly and lazily."""
    return [vx.SAMScan(str(path), False), vx.SAMScan(str(path), True)]


def attr_kind(group, name):
    """HDF5 type of a scalar attribute, as a short text."""
    aid = group.attrs.get_id(name)
    assert aid.get_space().get_simple_extent_type() == h5py.h5s.SCALAR, name
    t = aid.get_type()
    if isinstance(t, h5py.h5t.TypeStringID):
        if t.is_variable_str() and t.get_cset() == h5py.h5t.CSET_UTF8:
            return "vlen-utf8"
        return f"string(size={t.get_size()}, vlen={t.is_variable_str()}, cset={t.get_cset()})"
    if isinstance(t, h5py.h5t.TypeIntegerID):
        signed = t.get_sign() == h5py.h5t.SGN_2
        return ("int" if signed else "uint") + str(8 * t.get_size())
    if isinstance(t, h5py.h5t.TypeFloatID):
        return "float" + str(8 * t.get_size())
    return repr(t)


def assert_deflate3(ds):
    assert ds.compression == "gzip"
    assert ds.compression_opts == 3


BASE_ATTRS = {
    "scanspline": np.int64(3),
    "nlines": np.int64(2),
    "scanlen": np.int64(8),
    "samplerate": np.float64(100.0),
}


def write_raw(path, *, attrs=BASE_ATTRS, data="default", labels=None, label_names=None, starts=None,
              header=True):
    """Writes a file with h5py; returns the samples written (or None)."""
    if isinstance(data, str) and data == "default":
        data = np.arange(48, dtype=np.int8).reshape(6, 8) - 24
    with h5py.File(path, "w") as f:
        if header:
            g = f.create_group("header")
            for key, value in attrs.items():
                g.attrs[key] = value
        if data is not None:
            f.create_dataset("data", data=data)
        if labels is not None:
            f.create_dataset("labels", data=labels)
        if label_names is not None:
            f.create_dataset("label_names", data=label_names)
        if starts is not None:
            f.create_dataset("starts", data=starts)
    return data


# ---------------------------------------------------------------------------
# Round trips through to_h5sam and the two readers
# ---------------------------------------------------------------------------

SHAPES = [
    # nlines, cols, scanlen, chunk of "data", with starts
    pytest.param(2, 3, 16, (6, 16), True, id="2x3x16"),
    pytest.param(1, 1, 1, (1, 1), False, id="1x1x1"),
    pytest.param(1, 3, 600000, (1, 600000), False, id="3x600000"),
    pytest.param(25, 40, 1000, (1000, 1000), True, id="1000x1000"),
    pytest.param(50, 100, 100, (5000, 100), False, id="5000x100"),
    pytest.param(40, 100, 2000, (524, 2000), True, id="4000x2000"),
    pytest.param(1, 2, 1048577, (1, 1048577), True, id="2x1048577"),
]


@pytest.mark.parametrize("nlines, cols, scanlen, chunk, with_starts", SHAPES)
def test_round_trip_layout_and_values(tmp_path, nlines, cols, scanlen, chunk, with_starts):
    n = nlines * cols
    rng = np.random.default_rng(n + scanlen)
    labels = rng.integers(-1, 3, size=n).astype(np.int8)
    starts = rng.integers(-1, scanlen, size=n).astype(np.int32) if with_starts else None
    scan, data = scan_and_samples(nlines, cols, scanlen, seed=scanlen, labels=labels, starts=starts)
    path = tmp_path / "scan.h5sam"
    assert scan.to_h5sam(str(path)) is None

    with h5py.File(path, "r") as f:
        expected_keys = {"header", "data", "labels", "label_names"} | ({"starts"} if with_starts else set())
        assert set(f.keys()) == expected_keys
        ds = f["data"]
        assert ds.shape == (n, scanlen)
        assert ds.id.get_type().equal(h5py.h5t.NATIVE_INT8)
        assert ds.chunks == chunk
        assert_deflate3(ds)
        np.testing.assert_array_equal(ds[()], data)

    for back in open_both(path):
        assert len(back) == n
        assert back.header == scan.header
        np.testing.assert_array_equal(back.labels, labels)
        assert back.label_names == NAMES
        if with_starts:
            assert back.starts.dtype == np.int32
            np.testing.assert_array_equal(back.starts, starts)
        else:
            assert back.starts is None
        assert back.path == str(path)
        assert back.data.dtype == np.int8
        np.testing.assert_array_equal(back.data, data)
        assert back.loaded


def test_round_trip_extra_of_every_kind(tmp_path):
    extra = {
        "i": -(2**62), "zero": 0, "f": -0.125, "t": True, "n": False, "s": "ünï text", "e": "",
        "l": [1, "a"], "d": {"k": 2},
    }
    scan, _ = scan_and_samples(2, 3, 4, header=full_header(3, 2, 4, extra=extra))
    path = tmp_path / "extra.h5sam"
    scan.to_h5sam(str(path))
    expected = dict(extra, t=1, n=0)
    for back in open_both(path):
        got = back.header.extra
        assert got == expected
        assert type(got["t"]) is int and type(got["n"]) is int
        assert type(got["f"]) is float


def test_truncates_existing_file(tmp_path):
    path = tmp_path / "over.h5sam"
    big, _ = scan_and_samples(4, 5, 32, seed=1, starts=list(range(20)))
    big.to_h5sam(str(path))
    small, small_data = scan_and_samples(1, 2, 3, seed=2)
    small.to_h5sam(str(path))
    with h5py.File(path, "r") as f:
        assert "starts" not in f
        assert f["data"].shape == (2, 3)
    back = vx.SAMScan(str(path))
    np.testing.assert_array_equal(back.data, small_data)
    assert back.starts is None


def test_zero_signal_scan(tmp_path):
    header = vx.SAMHeader(3, 0, 5, 100.0, 0, 1.0)
    scan = vx.SAMScan.from_data(np.zeros((0, 5), np.int8), header, samlabels=vx.SAMLabels([0], ["healthy"]))
    path = tmp_path / "zero.h5sam"
    scan.to_h5sam(str(path))
    with h5py.File(path, "r") as f:
        assert f["data"].shape == (0, 5)
        assert f["data"].chunks == (1, 5)
    for back in open_both(path):
        assert len(back) == 0
        assert back.data.shape == (0, 5)
        np.testing.assert_array_equal(back.labels, [0])


# ---------------------------------------------------------------------------
# Header attributes as h5py sees them
# ---------------------------------------------------------------------------

def test_header_attributes_types_and_values(tmp_path):
    extra = {"x_int": -5, "x_float": 2.5, "x_bool": True, "x_false": False, "x_str": "wörd", "x_list": [1, 2]}
    scan, _ = scan_and_samples(2, 3, 4, header=full_header(3, 2, 4, extra=extra))
    path = tmp_path / "attrs.h5sam"
    scan.to_h5sam(str(path))
    with h5py.File(path, "r") as f:
        g = f["header"]
        assert isinstance(g, h5py.Group)
        assert len(g) == 0
        assert set(g.attrs.keys()) == set(FIELD_ATTRS) | set(extra)
        kinds = {name: attr_kind(g, name) for name in g.attrs}
        assert kinds == {
            **FIELD_ATTRS, "x_int": "int64", "x_float": "float64", "x_bool": "uint8", "x_false": "uint8",
            "x_str": "vlen-utf8", "x_list": "vlen-utf8",
        }
        a = g.attrs
        assert (a["scanspline"], a["nlines"], a["scanlen"], a["tzero"]) == (3, 2, 4, -40)
        assert (a["samplerate"], a["resolution"]) == (250.0, 2.5)
        assert (a["interpolated"], a["quality"], a["downsample_factor"]) == (1, 0, 4)
        assert a["mode"] == "écho"
        assert a["transducer_in"] == "T-in 50MHz"
        assert a["transducer_through"] == "T-through"
        assert a["cellid"] == "cell-7"
        assert (a["x_int"], a["x_float"], a["x_bool"], a["x_false"]) == (-5, 2.5, 1, 0)
        assert a["x_str"] == "wörd"
        assert a["x_list"] == "[1,2]"


def test_default_header_attributes(tmp_path):
    header = vx.SAMHeader(3, 2, 4, 0.0, 0, 0.0)
    scan, _ = scan_and_samples(2, 3, 4, header=header)
    path = tmp_path / "defaults.h5sam"
    scan.to_h5sam(str(path))
    with h5py.File(path, "r") as f:
        a = f["header"].attrs
        assert set(a.keys()) == set(FIELD_ATTRS)
        assert (a["interpolated"], a["quality"], a["downsample_factor"]) == (0, 1, 1)
        assert all(a[k] == "" for k in ("mode", "transducer_in", "transducer_through", "cellid"))
    assert vx.SAMScan(str(path)).header == header


def test_skipped_names_are_written_but_not_read(tmp_path):
    extra = {"version": 2, "bytes_p_sample": 1, "headerlen": "512", "keep": 7}
    scan, _ = scan_and_samples(2, 3, 4, header=full_header(3, 2, 4, extra=extra))
    path = tmp_path / "skip.h5sam"
    scan.to_h5sam(str(path))
    with h5py.File(path, "r") as f:
        a = f["header"].attrs
        assert (a["version"], a["bytes_p_sample"], a["headerlen"]) == (2, 1, "512")
    for back in open_both(path):
        assert back.header.extra == {"keep": 7}


@pytest.mark.parametrize("key", ["cellid", "nlines", "mode"])
def test_extra_named_like_a_field_fails_the_write(tmp_path, key):
    scan, _ = scan_and_samples(2, 3, 4, header=full_header(3, 2, 4, extra={key: "clash"}))
    path = str(tmp_path / "clash.h5sam")
    with pytest.raises(RuntimeError, match=starts_with("write_h5sam(" + path + "): ")):
        scan.to_h5sam(path)


# ---------------------------------------------------------------------------
# Labels, label names and starts as h5py sees them
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "nlines, cols, chunk",
    [(2, 3, 6), (256, 256, 65536), (700, 100, 65536)],
    ids=["6", "65536", "70000"],
)
def test_labels_and_starts_chunking(tmp_path, nlines, cols, chunk):
    n = nlines * cols
    rng = np.random.default_rng(n)
    labels = rng.integers(-1, 3, size=n).astype(np.int8)
    starts = rng.integers(-1, 1000, size=n).astype(np.int32)
    scan, _ = scan_and_samples(nlines, cols, 1, labels=labels, starts=starts)
    path = tmp_path / "chunks.h5sam"
    scan.to_h5sam(str(path))
    with h5py.File(path, "r") as f:
        for name, values, native in (("labels", labels, h5py.h5t.NATIVE_INT8),
                                     ("starts", starts, h5py.h5t.NATIVE_INT32)):
            ds = f[name]
            assert ds.shape == (n,)
            assert ds.id.get_type().equal(native)
            assert ds.chunks == (chunk,)
            assert_deflate3(ds)
            np.testing.assert_array_equal(ds[()], values)
    back = vx.SAMScan(str(path), True)
    np.testing.assert_array_equal(back.labels, labels)
    np.testing.assert_array_equal(back.starts, starts)


@pytest.mark.parametrize(
    "names, width, raw",
    [
        (["healthy", "crack"], 7, b"healthycrack\0\0"),
        (["healthy", "a", "void"], 7, b"healthya\0\0\0\0\0\0void\0\0\0"),
        (["healthy", "défauts"], 8, b"healthy\0d\xc3\xa9fauts"),
        (["healthy", ""], 7, b"healthy\0\0\0\0\0\0\0"),
    ],
    ids=["7-and-5", "three", "utf8-bytes", "empty-name"],
)
def test_label_names_fixed_width(tmp_path, names, width, raw):
    scan, _ = scan_and_samples(1, 2, 4, labels=[0, 1], names=names)
    path = tmp_path / "names.h5sam"
    scan.to_h5sam(str(path))
    with h5py.File(path, "r") as f:
        ds = f["label_names"]
        t = ds.id.get_type()
        assert isinstance(t, h5py.h5t.TypeStringID)
        assert not t.is_variable_str()
        assert t.get_size() == width
        assert t.get_strpad() == h5py.h5t.STR_NULLTERM
        assert t.get_cset() == h5py.h5t.CSET_ASCII
        assert ds.shape == (len(names),)
        assert ds.chunks == (1,)
        assert_deflate3(ds)
        assert ds[()].tobytes() == raw
    for back in open_both(path):
        assert back.label_names == names


def test_empty_label_names(tmp_path):
    scan, _ = scan_and_samples(1, 2, 4, labels=[0, 1], names=[])
    path = tmp_path / "nonames.h5sam"
    scan.to_h5sam(str(path))
    with h5py.File(path, "r") as f:
        ds = f["label_names"]
        assert ds.shape == (0,)
        assert ds.id.get_type().get_size() == 1
        assert ds.chunks is None
        assert ds.compression is None
    for back in open_both(path):
        assert back.label_names == []
        np.testing.assert_array_equal(back.labels, [0, 1])


def test_scan_without_labels_writes_empty_contiguous_datasets(tmp_path):
    scan, _ = scan_and_samples(2, 3, 4)
    scan.samlabels = vx.SAMLabels()
    path = tmp_path / "nolabels.h5sam"
    scan.to_h5sam(str(path))
    with h5py.File(path, "r") as f:
        for name in ("labels", "label_names"):
            assert f[name].shape == (0,)
            assert f[name].chunks is None
    for back in open_both(path):
        np.testing.assert_array_equal(back.labels, [-1] * 6)
        assert back.label_names == ["healthy"]


def test_empty_starts_are_contiguous_and_read_back_present(tmp_path):
    scan, _ = scan_and_samples(2, 3, 4, starts=[])
    path = tmp_path / "emptystarts.h5sam"
    scan.to_h5sam(str(path))
    with h5py.File(path, "r") as f:
        ds = f["starts"]
        assert ds.shape == (0,)
        assert ds.id.get_type().equal(h5py.h5t.NATIVE_INT32)
        assert ds.chunks is None
    for back in open_both(path):
        assert back.starts is not None
        assert back.starts.shape == (0,)
        assert back.starts.dtype == np.int32


# ---------------------------------------------------------------------------
# Files written by h5py: header attributes
# ---------------------------------------------------------------------------

ATTRIBUTE_CASES = [
    # attribute, stored value, field, expected value
    ("quality", "yes", "quality", False),
    ("quality", np.uint8(0), "quality", False),
    ("quality", np.int64(2), "quality", True),
    ("interpolated", np.float64(0.5), "interpolated", False),
    ("interpolated", np.float64(-1.5), "interpolated", True),
    ("interpolated", np.int32(7), "interpolated", True),
    ("interpolated", "true", "interpolated", False),
    ("tzero", np.float64(12.9), "tzero", 12),
    ("tzero", np.float64(-12.9), "tzero", -12),
    ("tzero", np.float64(np.nan), "tzero", 0),
    ("tzero", np.float64(1e300), "tzero", 2**63 - 1),
    ("tzero", np.float64(-1e300), "tzero", -(2**63)),
    ("tzero", np.uint16(5), "tzero", 5),
    ("tzero", "late", "tzero", 0),
    ("downsample_factor", "two", "downsample_factor", 0),
    ("downsample_factor", np.int16(3), "downsample_factor", 3),
    ("nlines", np.float64(2.9), "nlines", 2),
    ("scanspline", np.int32(3), "scanspline", 3),
    ("samplerate", np.int32(250), "samplerate", 250.0),
    ("resolution", np.int64(2), "resolution", 2.0),
    ("resolution", "fine", "resolution", 0.0),
    ("mode", np.int64(1), "mode", ""),
    ("mode", "through", "mode", "through"),
    ("cellid", np.float64(1.5), "cellid", ""),
    ("cellid", np.array(b"c-1", dtype="S6"), "cellid", "c-1"),
    ("transducer_in", "T1 ünï", "transducer_in", "T1 ünï"),
]


@pytest.mark.parametrize(
    "attr, stored, field, expected", ATTRIBUTE_CASES,
    ids=[f"{c[0]}-{type(c[1]).__name__}-{i}" for i, c in enumerate(ATTRIBUTE_CASES)],
)
def test_attribute_mapping(tmp_path, attr, stored, field, expected):
    path = tmp_path / "attr.h5sam"
    write_raw(path, attrs={**BASE_ATTRS, attr: stored})
    for back in open_both(path):
        value = getattr(back.header, field)
        assert value == expected
        assert type(value) is type(expected)
        assert back.header.extra == {}


def test_header_without_attributes_is_default(tmp_path):
    path = tmp_path / "bare.h5sam"
    write_raw(path, attrs={})
    scan = vx.SAMScan(str(path), True)
    assert scan.header == vx.SAMHeader()
    assert len(scan) == 6


def test_unknown_attributes_go_to_extra_and_skipped_names_are_not_read(tmp_path):
    compound = np.array((1, 2.0), dtype=[("a", "<i4"), ("b", "<f8")])
    attrs = {
        **BASE_ATTRS,
        "version": compound,          # unreadable as a number: proves it is skipped unread
        "headerlen": compound,
        "bytes_p_sample": np.int64(1),
        "Version": np.int64(1),
        "bytes_p_samples": np.int64(2),
        "operator": "anna",
        "gain": np.float64(3.5),
        "count": np.int32(7),
        "fixed": np.array(b"ab", dtype="S4"),
        "inner": np.array(b"a\0b", dtype="S5"),
        "blank": np.array(b"", dtype="S3"),
    }
    path = tmp_path / "unknown.h5sam"
    write_raw(path, attrs=attrs)
    expected = {
        "Version": 1, "blank": "", "bytes_p_samples": 2, "count": 7, "fixed": "ab", "gain": 3.5,
        "inner": "a\x00b", "operator": "anna",
    }
    for back in open_both(path):
        extra = back.header.extra
        assert extra == expected
        assert list(extra) == sorted(expected)
        assert type(extra["gain"]) is float and type(extra["count"]) is int


def test_multi_element_attributes_are_skipped(tmp_path):
    attrs = {
        **BASE_ATTRS,
        "resolution": np.array([1.5, 2.5]),
        "quality": np.array([0, 0], dtype=np.uint8),
        "mode": np.array(["a", "b"], dtype=h5py.string_dtype()),
        "gain": np.array([1, 2]),
    }
    path = tmp_path / "multi.h5sam"
    write_raw(path, attrs=attrs)
    for back in open_both(path):
        assert back.header.resolution == 0.0
        assert back.header.quality is True
        assert back.header.mode == ""
        assert back.header.extra == {}


def test_multi_element_grid_attribute_is_skipped_lazily(tmp_path):
    path = tmp_path / "multigrid.h5sam"
    write_raw(path, attrs={**BASE_ATTRS, "nlines": np.array([2, 2], dtype=np.int64)})
    scan = vx.SAMScan(str(path), True)
    assert scan.header.nlines == 0
    assert scan.header.scanspline == 3
    assert len(scan) == 6


# ---------------------------------------------------------------------------
# Files written by h5py: datasets
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("shape", [(2, 3, 8), (48,), ()], ids=["3-D", "1-D", "scalar"])
@pytest.mark.parametrize("mmap", [False, True])
def test_data_of_other_rank(tmp_path, shape, mmap):
    path = tmp_path / "rank.h5sam"
    write_raw(path, data=np.zeros(shape, np.int8))
    with pytest.raises(RuntimeError, match=exact("'data' dataset must be 2-D")):
        vx.SAMScan(str(path), mmap)


@pytest.mark.parametrize("mmap", [False, True])
def test_missing_labels(tmp_path, mmap):
    path = tmp_path / "nolabels.h5sam"
    write_raw(path, label_names=np.array([b"healthy", b"crack"]))
    scan = vx.SAMScan(str(path), mmap)
    np.testing.assert_array_equal(scan.labels, [-1] * 6)
    assert scan.labels.dtype == np.int8
    assert scan.label_names == ["healthy"]


@pytest.mark.parametrize("mmap", [False, True])
def test_empty_labels_even_with_names(tmp_path, mmap, capfd):
    path = tmp_path / "emptylabels.h5sam"
    write_raw(path, labels=np.zeros(0, np.int8), label_names=np.array([b"background", b"crack"]))
    scan = vx.SAMScan(str(path), mmap)
    np.testing.assert_array_equal(scan.labels, [-1] * 6)
    assert scan.label_names == ["healthy"]
    assert flushed_output(capfd) == ""


def test_zero_signals_without_labels(tmp_path):
    path = tmp_path / "zero.h5sam"
    write_raw(path, attrs={**BASE_ATTRS, "nlines": np.int64(0)}, data=np.zeros((0, 8), np.int8))
    with pytest.raises(ValueError, match=exact("Labels array cannot be empty.")):
        vx.SAMScan(str(path))


def test_zero_signals_with_labels(tmp_path):
    path = tmp_path / "zero.h5sam"
    write_raw(path, attrs={**BASE_ATTRS, "nlines": np.int64(0)}, data=np.zeros((0, 8), np.int8),
              labels=np.array([0], np.int8))
    for scan in open_both(path):
        assert len(scan) == 0
        scan.load()
        assert scan.data.shape == (0, 8)


def test_labels_of_other_type_and_rank(tmp_path):
    path = tmp_path / "labels2d.h5sam"
    write_raw(path, labels=np.array([[0, 1, 2], [-1, 2, 1]], np.int32), label_names=np.array(NAMES, dtype="S7"))
    for scan in open_both(path):
        np.testing.assert_array_equal(scan.labels, [0, 1, 2, -1, 2, 1])
        assert scan.labels.dtype == np.int8
        assert scan.label_names == NAMES


@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize("variable", [False, True], ids=["fixed", "vlen"])
def test_first_label_name_not_healthy(tmp_path, capfd, mmap, variable):
    names = ["background", "crack"]
    stored = np.array(names, dtype=h5py.string_dtype() if variable else "S10")
    path = tmp_path / "first.h5sam"
    write_raw(path, labels=np.array([0, 1, 0, 1, 0, 1], np.int8), label_names=stored)
    flushed_output(capfd)
    scan = vx.SAMScan(str(path), mmap)
    assert scan.label_names == ["healthy", "crack"]
    assert flushed_output(capfd) == WARNING


@pytest.mark.parametrize("first", ["HEALTHY", "Healthy", "healthy"])
def test_first_label_name_healthy_in_any_case(tmp_path, capfd, first):
    path = tmp_path / "case.h5sam"
    write_raw(path, labels=np.zeros(6, np.int8), label_names=np.array([first, "crack"], dtype=h5py.string_dtype()))
    flushed_output(capfd)
    scan = vx.SAMScan(str(path))
    assert scan.label_names == [first, "crack"]
    assert flushed_output(capfd) == ""


def test_variable_length_label_names(tmp_path):
    names = ["healthy", "crack", "défaut", ""]
    path = tmp_path / "vlen.h5sam"
    write_raw(path, labels=np.array([0, 1, 2, 3, -1, 0], np.int8),
              label_names=np.array(names, dtype=h5py.string_dtype()))
    for scan in open_both(path):
        assert scan.label_names == names


def test_fixed_length_label_names_keep_inner_zeros(tmp_path):
    path = tmp_path / "fixed.h5sam"
    write_raw(path, labels=np.zeros(6, np.int8), label_names=np.array([b"healthy", b"a\0b", b""], dtype="S8"))
    assert vx.SAMScan(str(path)).label_names == ["healthy", "a\x00b", ""]


@pytest.mark.parametrize("mmap", [False, True])
def test_label_names_not_strings(tmp_path, mmap):
    path = tmp_path / "intnames.h5sam"
    write_raw(path, labels=np.zeros(6, np.int8), label_names=np.array([1, 2], np.int32))
    with pytest.raises(RuntimeError, match=exact("expected a string dataset")):
        vx.SAMScan(str(path), mmap)


@pytest.mark.parametrize("dtype", [np.int16, np.int64, np.uint8])
def test_data_of_other_integer_type_is_converted(tmp_path, dtype):
    values = (np.arange(48).reshape(6, 8) % 100).astype(dtype)
    if np.issubdtype(dtype, np.signedinteger):
        values = values - 50
    path = tmp_path / "conv.h5sam"
    write_raw(path, data=values)
    for scan in open_both(path):
        assert scan.data.dtype == np.int8
        np.testing.assert_array_equal(scan.data, values.astype(np.int8))


def test_data_shape_disagreeing_with_header(tmp_path):
    path = tmp_path / "mismatch.h5sam"
    data = np.random.default_rng(3).integers(-128, 128, size=(4, 1000), dtype=np.int8)
    write_raw(path, attrs={**BASE_ATTRS, "scanlen": np.int64(1000)}, data=data)
    with pytest.raises(ValueError, match=exact("Data mismatch with header.")):
        vx.SAMScan(str(path))
    lazy = vx.SAMScan(str(path), True)
    assert len(lazy) == 4
    assert lazy.shape == (2, 3)
    assert not lazy.loaded
    lazy.load()
    assert lazy.loaded
    assert lazy.data.shape == (4, 1000)
    np.testing.assert_array_equal(lazy.data, data)


@pytest.mark.parametrize(
    "stored, expected",
    [
        (np.array([1, -1, 3, 4, 5, 6], np.int64), [1, -1, 3, 4, 5, 6]),
        (np.array([[1, 2, 3], [4, 5, -1]], np.int32), [1, 2, 3, 4, 5, -1]),
        (np.array([7, 8], np.int16), [7, 8]),
        (np.zeros(0, np.int32), []),
    ],
    ids=["int64", "2-D", "short", "empty"],
)
def test_starts_from_file(tmp_path, stored, expected):
    path = tmp_path / "starts.h5sam"
    write_raw(path, starts=stored)
    for scan in open_both(path):
        assert scan.starts.dtype == np.int32
        np.testing.assert_array_equal(scan.starts, np.array(expected, np.int32))


def test_no_starts_in_file(tmp_path):
    path = tmp_path / "nostarts.h5sam"
    write_raw(path)
    for scan in open_both(path):
        assert scan.starts is None


@pytest.mark.parametrize(
    "what", ["no-header", "no-data", "missing-file"],
)
@pytest.mark.parametrize("mmap, op", [(False, "read_h5sam"), (True, "read_h5sam_lazy")])
def test_hdf5_failures_are_prefixed(tmp_path, what, mmap, op):
    path = tmp_path / "broken.h5sam"
    if what == "no-header":
        write_raw(path, header=False)
    elif what == "no-data":
        write_raw(path, data=None)
    with pytest.raises(RuntimeError, match=starts_with(op + "(" + str(path) + "): ")):
        vx.SAMScan(str(path), mmap)


def test_unconvertible_data_fails_eagerly_with_prefix(tmp_path):
    path = tmp_path / "strings.h5sam"
    write_raw(path, data=np.full((6, 8), b"a", dtype="S4"))  # the header's extents: the conversion is what fails
    with pytest.raises(RuntimeError, match=starts_with("read_h5sam(" + str(path) + "): ")):
        vx.SAMScan(str(path))


# ---------------------------------------------------------------------------
# Extensions
# ---------------------------------------------------------------------------

REFUSED_NAMES = ["scan.h5", "scan.h5samd", "scan", ".h5sam", "dir.h5sam/scan", "scan.h5sam.bak", "scan.h5sam "]


@pytest.mark.parametrize("name", REFUSED_NAMES)
@pytest.mark.parametrize(
    "opener",
    [
        lambda p: vx.SAMScan(p),
        lambda p: vx.SAMScan(p, True),
        lambda p: vx.SAMScan.from_file(p),
        lambda p: vx.SAMScan.from_file(p, mmap=True),
    ],
    ids=["init", "init-mmap", "from_file", "from_file-mmap"],
)
def test_reader_refuses_extension_before_file_access(tmp_path, name, opener):
    path = str(tmp_path / name)
    with pytest.raises(ValueError, match=exact("File format not supported: " + path)):
        opener(path)


@pytest.mark.parametrize("name", REFUSED_NAMES)
def test_writer_refuses_extension(tmp_path, name):
    scan, _ = scan_and_samples(2, 3, 4)
    (tmp_path / "dir.h5sam").mkdir()
    path = str(tmp_path / name)
    with pytest.raises(ValueError, match=exact("Output path must end with .h5sam")):
        scan.to_h5sam(path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dir.h5sam"]
    assert list((tmp_path / "dir.h5sam").iterdir()) == []


@pytest.mark.parametrize("name", ["scan.H5SAM", "scan.H5Sam", "a.b.h5sam", "dir.x/scan.h5sam"])
def test_extension_accepted_in_any_case(tmp_path, name):
    (tmp_path / "dir.x").mkdir()
    scan, data = scan_and_samples(2, 3, 4)
    path = str(tmp_path / name)
    scan.to_h5sam(path)
    for back in open_both(path):
        np.testing.assert_array_equal(back.data, data)


def test_to_h5sam_refusal_loads_a_lazy_scan(tmp_path):
    source = tmp_path / "src.h5sam"
    scan, data = scan_and_samples(2, 3, 4)
    scan.to_h5sam(str(source))
    lazy = vx.SAMScan(str(source), True)
    with pytest.raises(ValueError, match=exact("Output path must end with .h5sam")):
        lazy.to_h5sam(str(tmp_path / "out.h5"))
    assert lazy.loaded
    assert not (tmp_path / "out.h5").exists()
    np.testing.assert_array_equal(lazy.data, data)


def test_write_into_missing_directory(tmp_path):
    scan, _ = scan_and_samples(2, 3, 4)
    path = str(tmp_path / "missing" / "out.h5sam")
    with pytest.raises(RuntimeError, match=starts_with("write_h5sam(" + path + "): ")):
        scan.to_h5sam(path)


def test_write_of_scan_without_columns_fails(tmp_path):
    path = str(tmp_path / "empty.h5sam")
    with pytest.raises(RuntimeError, match=starts_with("write_h5sam(" + path + "): ")):
        vx.SAMScan().to_h5sam(path)
