"""Tests for the io submodule: read_h5sam, write_h5sam, read_h5samd and convert_h5sam_to_h5samd."""

import gc

import h5py
import numpy as np
import pytest

import _veltrix
from _veltrix import SAMDataset, SAMHeader, SAMLabels, SAMScan, io
from helpers import exact, make_scan, starts_with, write_scans

EXT = "Unsupported file extension for path: "


def header(nlines=2, cols=3, scanlen=5):
    return SAMHeader(cols, nlines, scanlen, 250.0, 1200, 20.0, interpolated=True, quality=False,
                     mode="PE", transducer_in="T1", transducer_through="", cellid="c7",
                     downsample_factor=2, extra={"gain": 3, "note": "x", "scale": 0.5})


def samples(rows=6, cols=5, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.integers(-128, 128, size=(rows, cols), dtype=np.int8)
    a[0, 0], a[0, 1] = -128, 127
    return a


LABELS = [0, 1, 2, 1, -1, 0]
NAMES = ["healthy", "crack", "void"]


@pytest.fixture
def written(tmp_path):
    path = str(tmp_path / "s.h5sam")
    data = samples()
    io.write_h5sam(path, data, header(), SAMLabels(LABELS, NAMES))
    return path, data


def test_submodule():
    assert _veltrix.io is io
    assert io.__name__ == "_veltrix.io"
    assert io.__doc__ == "Reading and writing .h5sam / .h5samd files."


# ---------------------------------------------------------------- read_h5sam / write_h5sam


def test_round_trip(written):
    path, data = written
    result = io.read_h5sam(path)
    assert isinstance(result, tuple) and len(result) == 4
    got, hdr, labels, starts = result
    assert got.dtype == np.int8 and got.shape == (6, 5)
    np.testing.assert_array_equal(got, data)
    assert isinstance(hdr, SAMHeader)
    expected = header()
    assert hdr == expected
    assert hdr.mode == "PE" and hdr.cellid == "c7" and hdr.tzero == 1200
    assert hdr.extra == {"gain": 3, "note": "x", "scale": 0.5}
    assert isinstance(labels, SAMLabels)
    assert labels.labels.tolist() == LABELS
    assert labels.label_names == NAMES
    assert starts is None


def test_read_by_keyword(written):
    path, data = written
    np.testing.assert_array_equal(io.read_h5sam(path=path)[0], data)


def test_read_data_owns_its_memory(written):
    path, data = written
    got, hdr, labels, _ = io.read_h5sam(path)
    assert got.flags.writeable and got.flags.c_contiguous
    got[:] = 0
    assert labels.labels.tolist() == LABELS
    assert hdr.scanlen == 5
    np.testing.assert_array_equal(io.read_h5sam(path)[0], data)
    got2 = io.read_h5sam(path)[0]
    del hdr, labels
    gc.collect()
    assert got2.tobytes() == data.tobytes()
    assert not np.shares_memory(got, got2)


def test_starts_round_trip(tmp_path):
    path = str(tmp_path / "st.h5sam")
    starts = [0, -1, 5, 2**31 - 1, -(2**31), 3]
    io.write_h5sam(path, samples(), header(), SAMLabels(LABELS, NAMES), starts)
    got = io.read_h5sam(path)[3]
    assert got.dtype == np.int32 and got.shape == (6,)
    assert got.tolist() == starts
    got[0] = 9
    assert io.read_h5sam(path)[3].tolist() == starts
    with h5py.File(path, "r") as f:
        assert f["starts"].dtype == np.int32
        assert f["starts"][()].tolist() == starts


@pytest.mark.parametrize("starts", [None, [0] * 6, (1, 2, 3, 4, 5, 6), []], ids=["none", "list", "tuple", "empty"])
def test_starts_forms(tmp_path, starts):
    path = str(tmp_path / "f.h5sam")
    io.write_h5sam(path, samples(), header(), SAMLabels(LABELS, NAMES), starts=starts)
    with h5py.File(path, "r") as f:
        assert ("starts" in f) is (starts is not None)
    got = io.read_h5sam(path)[3]
    if starts is None:
        assert got is None
    else:
        assert got.dtype == np.int32 and got.tolist() == list(starts)


@pytest.mark.parametrize("starts", [[2**31], [-(2**31) - 1], [1.5], "abc", 3, [None]])
def test_bad_starts_are_type_errors(tmp_path, starts):
    path = tmp_path / "b.h5sam"
    with pytest.raises(TypeError):
        io.write_h5sam(str(path), samples(), header(), SAMLabels(LABELS, NAMES), starts)
    assert not path.exists()


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a,
        lambda a: _read_only(a),
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],
        lambda a: np.asfortranarray(a),
        lambda a: a.astype(np.int16),
    ],
    ids=["c", "read_only", "column_slice", "fortran", "int16"],
)
def test_write_accepts_array_forms(tmp_path, make):
    base = samples()
    arr = make(base.copy())
    path = str(tmp_path / "a.h5sam")
    assert io.write_h5sam(path, arr, header(), SAMLabels(LABELS, NAMES)) is None
    np.testing.assert_array_equal(io.read_h5sam(path)[0], base)


def test_write_accepts_non_contiguous_row_slice(tmp_path):
    big = samples(12, 5)
    view = big[::2]
    assert not view.flags.c_contiguous
    path = str(tmp_path / "r.h5sam")
    io.write_h5sam(path, view, header(), SAMLabels(LABELS, NAMES))
    np.testing.assert_array_equal(io.read_h5sam(path)[0], big[::2])


def _read_only(a):
    a.flags.writeable = False
    return a


def test_write_leaves_arguments_unchanged(tmp_path):
    data = samples()
    hdr = header()
    lab = SAMLabels(LABELS, ["Healthy", "crack", "void"])
    io.write_h5sam(str(tmp_path / "u.h5sam"), data, hdr, lab)
    assert hdr == header()
    assert lab.labels.tolist() == LABELS and lab.label_names == ["Healthy", "crack", "void"]


@pytest.mark.parametrize(
    "data", [np.zeros(6, np.int8), np.zeros((2, 3, 5), np.int8), "abc", None],
    ids=["1d", "3d", "str", "none"],
)
def test_write_needs_a_2d_array(tmp_path, data):
    path = tmp_path / "d.h5sam"
    with pytest.raises(TypeError):
        io.write_h5sam(str(path), data, header(), SAMLabels(LABELS, NAMES))
    assert not path.exists()


@pytest.mark.parametrize("which", ["header_none", "labels_none", "header_wrong", "labels_wrong"])
def test_write_needs_header_and_labels(tmp_path, which):
    args = {"header": header(), "samlabels": SAMLabels(LABELS, NAMES)}
    if which == "header_none":
        args["header"] = None
    elif which == "labels_none":
        args["samlabels"] = None
    elif which == "header_wrong":
        args["header"] = SAMLabels(LABELS, NAMES)
    else:
        args["samlabels"] = header()
    with pytest.raises(TypeError):
        io.write_h5sam(str(tmp_path / "h.h5sam"), samples(), **args)


def test_write_compares_nothing(tmp_path):
    path = str(tmp_path / "n.h5sam")
    data = samples(2, 3)
    io.write_h5sam(path, data, header(5, 5, 9), SAMLabels([0]), [1, 2, 3, 4])
    got, hdr, lab, starts = io.read_h5sam(path)
    np.testing.assert_array_equal(got, data)
    assert (hdr.nlines, hdr.scanspline, hdr.scanlen) == (5, 5, 9)
    assert lab.labels.tolist() == [0]
    assert starts.tolist() == [1, 2, 3, 4]


def test_write_by_keyword(tmp_path):
    path = str(tmp_path / "k.h5sam")
    io.write_h5sam(path=path, data=samples(), header=header(), samlabels=SAMLabels(LABELS, NAMES), starts=None)
    assert io.read_h5sam(path)[0].shape == (6, 5)


@pytest.mark.parametrize("name", ["s.txt", "s.h5", "s.h5samd", ".h5sam", "s", "s.h5sam.bak"])
def test_h5sam_extension_errors(tmp_path, name):
    path = str(tmp_path / name)
    with pytest.raises(ValueError, match=exact(EXT + path)):
        io.write_h5sam(path, samples(), header(), SAMLabels(LABELS, NAMES))
    with pytest.raises(ValueError, match=exact(EXT + path)):
        io.read_h5sam(path)


@pytest.mark.parametrize("name", ["s.H5SAM", "s.H5Sam"])
def test_h5sam_extension_is_case_insensitive(tmp_path, name):
    path = str(tmp_path / name)
    data = samples()
    io.write_h5sam(path, data, header(), SAMLabels(LABELS, NAMES))
    np.testing.assert_array_equal(io.read_h5sam(path)[0], data)


def test_read_missing_file(tmp_path):
    path = str(tmp_path / "missing.h5sam")
    with pytest.raises(RuntimeError, match=starts_with(f"read_h5sam({path}): ")):
        io.read_h5sam(path)


@pytest.mark.parametrize("fn", ["read_h5sam", "read_h5samd"])
@pytest.mark.parametrize("path", [b"x.h5sam", 3, None])
def test_paths_must_be_str(fn, path):
    with pytest.raises(TypeError):
        getattr(io, fn)(path)


# ---------------------------------------------------------------- read_h5samd


@pytest.fixture
def scan_files(tmp_path):
    a = make_scan(2, 3, 4, data=samples(6, 4, 1), labels=[0, 1, 1, 0, -1, 1], names=["healthy", "crack"])
    b = make_scan(1, 2, 6, data=samples(2, 6, 2), labels=[1, 0], names=["healthy", "crack"], resolution=10.0)
    return (a, b), write_scans(tmp_path, (a, b))


def test_read_h5samd(tmp_path, scan_files):
    scans, _ = scan_files
    d = SAMDataset(list(scans), pad_value=-1.0)
    d.train_indices = [1]
    path = str(tmp_path / "d.h5samd")
    d.save(path)
    r = io.read_h5samd(path)
    assert isinstance(r, SAMDataset)
    np.testing.assert_array_equal(r.X, d.X)
    assert r.labels.labels.tolist() == d.labels.labels.tolist()
    assert r.pad_value == 0.0 and r.shuffled is False
    assert r.train_indices.tolist() == list(range(8)) and r.test_indices.tolist() == []
    assert io.read_h5samd(path=path).num_samples == 8


@pytest.mark.parametrize("name", ["d.H5SAMD", ".h5samd", "d.h5sam"])
def test_read_h5samd_extension(tmp_path, name):
    with pytest.raises(ValueError, match=exact("Path must end with .h5samd")):
        io.read_h5samd(str(tmp_path / name))


def test_read_h5samd_missing_file(tmp_path):
    path = str(tmp_path / "missing.h5samd")
    with pytest.raises(RuntimeError, match=starts_with(f"read_h5samd({path}): ")):
        io.read_h5samd(path)


# ---------------------------------------------------------------- convert_h5sam_to_h5samd


def test_convert_returns_none_and_file_is_readable(tmp_path, scan_files):
    scans, paths = scan_files
    out = str(tmp_path / "c.h5samd")
    assert io.convert_h5sam_to_h5samd(paths, out) is None
    r = io.read_h5samd(out)
    np.testing.assert_array_equal(r.X, SAMDataset(list(scans)).X)
    assert r.cube_shapes == [(2, 3), (1, 2)]
    assert r.scanlens == [4, 6]
    assert r.cube_resolutions == [50.0, 10.0]
    assert r.dataset_label_names == ["healthy", "crack"]


@pytest.mark.parametrize("pad", [-1, -1.0, 2.5])
def test_convert_pad_value(tmp_path, scan_files, pad):
    _, paths = scan_files
    out = str(tmp_path / "p.h5samd")
    io.convert_h5sam_to_h5samd(input_paths=tuple(paths), output_path=out, pad_value=pad, unsupervised=None)
    r = io.read_h5samd(out)
    np.testing.assert_array_equal(r.X[:6, 4:], np.full((6, 2), float(pad), np.float32))
    assert r.pad_value == 0.0


@pytest.mark.parametrize("flag, expected", [(None, False), (True, True), (False, False)])
def test_convert_unsupervised_flag(tmp_path, scan_files, flag, expected):
    _, paths = scan_files
    out = str(tmp_path / "f.h5samd")
    io.convert_h5sam_to_h5samd(paths, out, 0.0, flag)
    with h5py.File(out, "r") as f:
        assert f["unsupervised"][()] == int(expected)
        assert "Z" not in f and "V" not in f
    assert io.read_h5samd(out).unsupervised is expected


@pytest.mark.parametrize(
    "kwargs",
    [{"input_paths": "in0.h5sam"}, {"unsupervised": 1}, {"unsupervised": 0}, {"pad_value": "1"},
     {"input_paths": [1]}, {"output_path": None}, {"input_paths": None}],
    ids=["single_string", "flag_1", "flag_0", "pad_str", "int_path", "no_output", "no_inputs"],
)
def test_convert_argument_types(tmp_path, scan_files, kwargs):
    _, paths = scan_files
    out = tmp_path / "t.h5samd"
    args = {"input_paths": paths, "output_path": str(out)}
    args.update(kwargs)
    with pytest.raises(TypeError):
        io.convert_h5sam_to_h5samd(**args)
    assert not out.exists()


def test_convert_errors(tmp_path, scan_files):
    _, paths = scan_files
    with pytest.raises(ValueError, match=exact("At least one input path is required.")):
        io.convert_h5sam_to_h5samd([], str(tmp_path / "o.h5samd"))
    with pytest.raises(ValueError, match=exact("Output path must end with .h5samd")):
        io.convert_h5sam_to_h5samd(paths, str(tmp_path / "o.H5SAMD"))
    bad = str(tmp_path / "in0.H5SAM")
    with pytest.raises(ValueError, match=exact("Input path must be a .h5sam file: " + bad)):
        io.convert_h5sam_to_h5samd([paths[0], bad], str(tmp_path / "o.h5samd"))
    assert not (tmp_path / "o.h5samd").exists()


def test_convert_supervised_with_unlabeled_input(tmp_path, scan_files):
    _, paths = scan_files
    unl = str(tmp_path / "unl.h5sam")
    SAMScan.from_data(samples(3, 3), SAMHeader(3, 1, 3, 100.0, 0, 1.0)).to_h5sam(unl)
    out = tmp_path / "s.h5samd"
    msg = ("Cube 2 is unlabeled but dataset is supervised. "
           "Either set unsupervised=true or ensure all cubes have labels.")
    with pytest.raises(ValueError, match=exact(msg)):
        io.convert_h5sam_to_h5samd(paths + [unl], str(out), unsupervised=False)
    assert not out.exists()
    io.convert_h5sam_to_h5samd(paths + [unl], str(out))
    r = io.read_h5samd(str(out))
    assert r.unsupervised is True and r.labels is None
    assert r.X.shape == (11, 6)
