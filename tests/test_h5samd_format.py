"""Tests for the .h5samd file: save, load and conversion layouts, and the reader's rules on files written by h5py."""

import os
import sys

import h5py
import numpy as np
import pytest

from _veltrix import SAMDataset, SAMHeader, SAMLabels, SAMScan, io
from helpers import exact, make_scan, starts_with, unlabeled_cube, write_scans

UNSUPERVISED = "This dataset is unsupervised. Labels are not available."
PATH_EXT = "Path must end with .h5samd"
OUTPUT_EXT = "Output path must end with .h5samd"
NO_INPUT = "At least one input path is required."
INPUT_EXT = "Input path must be a .h5sam file: "
WARNING = (
    "Warning: label_names provided but label 0 name is not 'healthy'. "
    "Changing first label name to 'healthy'.\n"
)
TOP_LEVEL = {"X", "labels", "label_names", "cube_shapes", "cube_resolutions", "scanlens", "unsupervised"}
MIB = 1048576


def chunk_rows(rows, cols):
    if rows == 0 or cols == 0:
        return 1
    b = 4 * cols
    return min(rows, MIB // b) if b <= MIB else 1


def assert_float_matrix(dset, shape):
    assert dset.dtype == np.dtype("=f4")
    assert dset.shape == shape
    assert dset.chunks == (chunk_rows(*shape), shape[1])
    assert dset.compression == "gzip" and dset.compression_opts == 3


def assert_plain(dset, dtype, shape):
    assert dset.dtype == np.dtype(dtype)
    assert dset.shape == shape
    assert dset.chunks is None
    assert dset.compression is None


def assert_no_extras(f, expected_names):
    assert set(f.keys()) == set(expected_names)
    assert len(f.attrs) == 0
    for name in f:
        assert isinstance(f[name], h5py.Dataset)
        assert len(f[name].attrs) == 0


def assert_labels_layout(dset, n):
    assert dset.dtype == np.int8 and dset.shape == (n,)
    if n == 0:
        assert dset.chunks is None and dset.compression is None
    else:
        assert dset.chunks == (min(n, 65536),)
        assert dset.compression == "gzip" and dset.compression_opts == 3


def assert_names_layout(dset, names):
    info = h5py.check_string_dtype(dset.dtype)
    assert info is not None and info.length == max([1] + [len(n.encode()) for n in names])
    assert dset.id.get_type().get_strpad() == h5py.h5t.STR_NULLTERM
    assert dset.shape == (len(names),)
    assert [x.decode() for x in dset[()]] == names


# ---------------------------------------------------------------- save and load


def test_round_trip(tmp_path, scans):
    d = SAMDataset(list(scans), pad_value=-1.0)
    d.Z = np.arange(16, dtype=np.float32).reshape(8, 2)
    d.V = np.arange(24, dtype=np.float32).reshape(8, 3) - 5
    d.train_indices = [1, 2]
    d.test_indices = [3]
    d.shuffled = True
    path = str(tmp_path / "d.h5samd")
    assert d.save(path) is None
    r = SAMDataset.load(path)
    np.testing.assert_array_equal(r.X, d.X)
    assert r.X.dtype == np.float32
    assert r.labels.labels.tolist() == d.labels.labels.tolist()
    assert r.dataset_label_names == ["healthy", "crack", "void"]
    assert r.cube_shapes == [(2, 3), (1, 2)]
    assert r.cube_resolutions == [50.0, 12.5]
    assert r.scanlens == [4, 6]
    assert r.unsupervised is False
    np.testing.assert_array_equal(r.Z, d.Z)
    np.testing.assert_array_equal(r.V, d.V)
    assert r.num_features == 2
    # not stored
    assert r.pad_value == 0.0
    assert r.train_indices.tolist() == list(range(8))
    assert r.test_indices.tolist() == []
    assert r.shuffled is False
    # the padded tails are kept as they were
    np.testing.assert_array_equal(r.X[:6, 4:], np.full((6, 2), -1.0, np.float32))


def test_save_is_positional_only(tmp_path, scans):
    d = SAMDataset(list(scans))
    path = str(tmp_path / "d.h5samd")
    with pytest.raises(TypeError):
        d.save(path=path)
    assert not os.path.exists(path)
    d.save(path)
    assert SAMDataset.load(path=path).num_samples == 8


def test_layout_of_saved_file(tmp_path, scans):
    d = SAMDataset(list(scans), pad_value=-1.0)
    path = str(tmp_path / "d.h5samd")
    d.save(path)
    with h5py.File(path, "r") as f:
        assert_no_extras(f, TOP_LEVEL)
        assert_float_matrix(f["X"], (8, 6))
        np.testing.assert_array_equal(f["X"][()], d.X)
        assert_labels_layout(f["labels"], 8)
        assert f["labels"][()].tolist() == d.labels.labels.tolist()
        assert_names_layout(f["label_names"], ["healthy", "crack", "void"])
        assert_plain(f["cube_shapes"], "=i4", (2, 2))
        assert f["cube_shapes"][()].tolist() == [[2, 3], [1, 2]]
        assert_plain(f["cube_resolutions"], "=f8", (2,))
        assert f["cube_resolutions"][()].tolist() == [50.0, 12.5]
        assert_plain(f["scanlens"], "=i4", (2,))
        assert f["scanlens"][()].tolist() == [4, 6]
        u = f["unsupervised"]
        assert u.shape == () and u.dtype == np.uint8 and u.chunks is None
        assert u[()] == 0


def test_layout_of_unsupervised_file(tmp_path, scans):
    d = SAMDataset(list(scans), unsupervised=True)
    path = str(tmp_path / "u.h5samd")
    d.save(path)
    with h5py.File(path, "r") as f:
        assert_no_extras(f, TOP_LEVEL)
        assert_labels_layout(f["labels"], 8)
        assert f["labels"][()].tolist() == [-1] * 8
        assert_names_layout(f["label_names"], [])
        assert f["label_names"].chunks is None
        assert f["unsupervised"][()] == 1
    r = SAMDataset.load(path)
    assert r.unsupervised is True and r.labels is None
    np.testing.assert_array_equal(r.X, d.X)


@pytest.mark.parametrize(
    "nlines, cols, scanlen, chunk",
    [
        (2, 3, 4, 6),
        (15, 20, 1000, 262),
        (1, 2, 300000, 1),
        (1, 2, 262144, 1),
        (1, 3, 131072, 2),
        (1000, 100, 3, 87381),
    ],
    ids=["small", "rows_cut", "row_over_1mib", "row_exactly_1mib", "two_rows_per_mib", "many_rows"],
)
def test_float_matrix_chunks_and_label_chunks(tmp_path, nlines, cols, scanlen, chunk):
    n = nlines * cols
    assert chunk_rows(n, scanlen) == chunk
    d = SAMDataset([make_scan(nlines, cols, scanlen, labels=[0] * n)])
    path = str(tmp_path / "c.h5samd")
    d.save(path)
    with h5py.File(path, "r") as f:
        assert_float_matrix(f["X"], (n, scanlen))
        assert f["X"].chunks == (chunk, scanlen)
        assert_labels_layout(f["labels"], n)
    assert SAMDataset.load(path).X.shape == (n, scanlen)


@pytest.mark.parametrize(
    "z_shape, v_shape",
    [((8, 2), None), (None, (8, 5)), ((3, 7), (0, 3)), ((300, 1000), (8, 1))],
)
def test_z_and_v_layout(tmp_path, scans, z_shape, v_shape):
    d = SAMDataset(list(scans))
    if z_shape is not None:
        d.Z = np.arange(np.prod(z_shape), dtype=np.float32).reshape(z_shape)
    if v_shape is not None:
        d.V = np.ones(v_shape, np.float32)
    path = str(tmp_path / "zv.h5samd")
    d.save(path)
    names = set(TOP_LEVEL)
    if z_shape is not None:
        names.add("Z")
    if v_shape is not None:
        names.add("V")
    with h5py.File(path, "r") as f:
        assert_no_extras(f, names)
        for key, shape in (("Z", z_shape), ("V", v_shape)):
            if shape is not None:
                assert_float_matrix(f[key], shape)
                np.testing.assert_array_equal(f[key][()], getattr(d, key))
    r = SAMDataset.load(path)
    for key, shape in (("Z", z_shape), ("V", v_shape)):
        if shape is None:
            assert getattr(r, key) is None
        else:
            np.testing.assert_array_equal(getattr(r, key), getattr(d, key))
            assert getattr(r, key).shape == shape


def test_dataset_without_rows(tmp_path):
    data = np.zeros((0, 4), np.int8)
    header = SAMHeader(3, 0, 4, 100.0, 0, 50.0)
    s = SAMScan.from_data(data, header, samlabels=SAMLabels([-1]))
    d = SAMDataset([s], unsupervised=True)
    assert d.X.shape == (0, 4)
    path = str(tmp_path / "e.h5samd")
    d.save(path)
    with h5py.File(path, "r") as f:
        assert_float_matrix(f["X"], (0, 4))
        assert f["X"].chunks == (1, 4)
        assert_labels_layout(f["labels"], 0)
    r = SAMDataset.load(path)
    assert r.X.shape == (0, 4)
    assert r.cube_shapes == [(0, 3)]
    assert r.cube_counts == {0: 0}
    assert len(r.spatial) == 0
    assert r.train_indices.tolist() == []


def test_matrix_with_zero_columns_cannot_be_saved(tmp_path, scans):
    d = SAMDataset(list(scans))
    d.Z = np.zeros((3, 0), np.float32)
    path = str(tmp_path / "z0.h5samd")
    with pytest.raises(RuntimeError, match=starts_with(f"write_h5samd({path}): ")):
        d.save(path)


@pytest.mark.parametrize(
    "name",
    ["d.H5SAMD", "d.H5samd", ".h5samd", "d.h5", "d", "d.h5samd.bak", "d.h5samd/", "d.h5sam"],
)
def test_extension_is_exact_for_save_and_load(tmp_path, scans, name):
    d = SAMDataset(list(scans))
    path = str(tmp_path / name) + ("/" if name.endswith("/") else "")
    with pytest.raises(ValueError, match=exact(PATH_EXT)):
        d.save(path)
    assert not os.path.exists(path)
    with pytest.raises(ValueError, match=exact(PATH_EXT)):
        SAMDataset.load(path)


def test_failed_save_leaves_existing_file_untouched(tmp_path, scans):
    path = tmp_path / "keep.H5SAMD"
    path.write_bytes(b"precious")
    with pytest.raises(ValueError, match=exact(PATH_EXT)):
        SAMDataset(list(scans)).save(str(path))
    assert path.read_bytes() == b"precious"


def test_extension_taken_from_last_element(tmp_path, scans):
    sub = tmp_path / "dir.H5SAMD"
    sub.mkdir()
    path = str(sub / "a.b.h5samd")
    SAMDataset(list(scans)).save(path)
    assert SAMDataset.load(path).num_samples == 8


def test_save_overwrites(tmp_path, scans):
    path = str(tmp_path / "o.h5samd")
    d = SAMDataset(list(scans))
    d.Z = np.ones((8, 2), np.float32)
    d.save(path)
    SAMDataset([scans[0]]).save(path)
    r = SAMDataset.load(path)
    assert r.num_samples == 6 and r.Z is None


@pytest.mark.parametrize("content", [None, b"not an hdf5 file"])
def test_load_failure_has_prefix(tmp_path, content):
    path = tmp_path / "missing.h5samd"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(RuntimeError, match=starts_with(f"read_h5samd({path}): ")):
        SAMDataset.load(str(path))


# ---------------------------------------------------------------- conversion


def test_convert_matches_in_memory_dataset(tmp_path, scans):
    paths = write_scans(tmp_path, scans)
    out = str(tmp_path / "c.h5samd")
    r = SAMDataset.convert_from_paths(paths, out, pad_value=-1.0)
    d = SAMDataset(list(scans), pad_value=-1.0)
    assert isinstance(r, SAMDataset)
    np.testing.assert_array_equal(r.X, d.X)
    np.testing.assert_array_equal(r.X[:6, 4:], np.full((6, 2), -1.0, np.float32))
    assert r.pad_value == 0.0
    assert r.labels.labels.tolist() == d.labels.labels.tolist()
    assert r.dataset_label_names == d.dataset_label_names
    assert r.cube_shapes == d.cube_shapes
    assert r.cube_resolutions == d.cube_resolutions
    assert r.scanlens == d.scanlens
    assert r.unsupervised is False
    assert r.train_indices.tolist() == list(range(8)) and r.shuffled is False
    with h5py.File(out, "r") as f:
        assert_no_extras(f, TOP_LEVEL)
        assert_float_matrix(f["X"], (8, 6))
        assert_labels_layout(f["labels"], 8)
        assert_names_layout(f["label_names"], ["healthy", "crack", "void"])
        assert_plain(f["cube_shapes"], "=i4", (2, 2))
        assert_plain(f["cube_resolutions"], "=f8", (2,))
        assert_plain(f["scanlens"], "=i4", (2,))
        assert f["unsupervised"].shape == () and f["unsupervised"].dtype == np.uint8
        assert f["unsupervised"][()] == 0


def test_convert_pads_to_longest_scan(tmp_path):
    scans = [make_scan(1, 3, 100, labels=[0, 1, 0], names=["healthy", "a"], seed=3),
             make_scan(2, 1, 120, labels=[1, 1], names=["healthy", "a"], seed=4)]
    paths = write_scans(tmp_path, scans)
    out = str(tmp_path / "p.h5samd")
    r = SAMDataset.convert_from_paths(paths, out, -1.0)
    with h5py.File(out, "r") as f:
        X = f["X"][()]
        assert f["scanlens"][()].tolist() == [100, 120]
    assert X.shape == (5, 120)
    np.testing.assert_array_equal(X[:3, 100:], np.full((3, 20), -1.0, np.float32))
    np.testing.assert_array_equal(X[:3, :100], scans[0].data.astype(np.float32))
    np.testing.assert_array_equal(X[3:], scans[1].data.astype(np.float32))
    np.testing.assert_array_equal(r.X, X)


def test_convert_chunks_follow_float_matrix_rule(tmp_path):
    scans = [make_scan(15, 20, 1000, labels=[0] * 300, seed=5), make_scan(1, 2, 10, labels=[0, 0], seed=6)]
    out = str(tmp_path / "k.h5samd")
    SAMDataset.convert_from_paths(write_scans(tmp_path, scans), out)
    with h5py.File(out, "r") as f:
        assert_float_matrix(f["X"], (302, 1000))
        assert f["X"].chunks == (262, 1000)
        assert_labels_layout(f["labels"], 302)
        np.testing.assert_array_equal(f["X"][300:, 10:], np.zeros((2, 990), np.float32))


def test_convert_one_scan_keeps_labels_exactly(tmp_path):
    s = make_scan(2, 3, 5, labels=[0, 5, 5, -1, 0, 5], names=["healthy", "a", "b", "c", "d", "e"])
    r = SAMDataset.convert_from_paths(write_scans(tmp_path, [s]), str(tmp_path / "o.h5samd"))
    assert r.labels.labels.tolist() == [0, 5, 5, -1, 0, 5]
    assert r.dataset_label_names == ["healthy", "a", "b", "c", "d", "e"]


def test_convert_two_scans_merges_labels(tmp_path):
    a = make_scan(1, 3, 2, labels=[0, 1, 1], names=["healthy", "Void"], seed=7)
    b = make_scan(1, 3, 2, labels=[2, 1, -1], names=["healthy", "void", "crack"], seed=8)
    r = SAMDataset.convert_from_paths(write_scans(tmp_path, [a, b]), str(tmp_path / "m.h5samd"))
    assert r.labels.labels.tolist() == [0, 1, 1, 2, 1, -1]
    assert r.dataset_label_names == ["healthy", "Void", "crack"]


@pytest.fixture
def half_labeled(tmp_path):
    a = make_scan(1, 2, 3, labels=[0, 1], names=["healthy", "crack"], seed=9)
    b = make_scan(1, 2, 3, seed=10)  # every label -1
    return write_scans(tmp_path, [a, b])


def test_supervised_conversion_of_unlabeled_input_creates_nothing(tmp_path, half_labeled):
    out = tmp_path / "s.h5samd"
    with pytest.raises(ValueError, match=exact(unlabeled_cube(1))):
        SAMDataset.convert_from_paths(half_labeled, str(out), unsupervised=False)
    assert not out.exists()
    out.write_bytes(b"precious")
    with pytest.raises(ValueError, match=exact(unlabeled_cube(0))):
        SAMDataset.convert_from_paths(half_labeled[::-1], str(out), 0.0, False)
    assert out.read_bytes() == b"precious"


def test_conversion_decides_unsupervised_from_labels(tmp_path, half_labeled):
    out = str(tmp_path / "u.h5samd")
    r = SAMDataset.convert_from_paths(half_labeled, out)
    assert r.unsupervised is True and r.labels is None
    with h5py.File(out, "r") as f:
        assert f["unsupervised"][()] == 1
        # the merged labels are still written
        assert f["labels"][()].tolist() == [0, 1, -1, -1]
        assert_names_layout(f["label_names"], ["healthy", "crack"])


def test_conversion_unsupervised_true_keeps_labels_in_file(tmp_path, scans):
    out = str(tmp_path / "t.h5samd")
    r = SAMDataset.convert_from_paths(write_scans(tmp_path, scans), out, unsupervised=True)
    assert r.unsupervised is True and r.labels is None
    with h5py.File(out, "r") as f:
        assert f["unsupervised"][()] == 1
        assert f["labels"][()].tolist() == [0, 1, 2, 1, -1, 0, 1, 0]


@pytest.mark.parametrize("name", ["o.H5SAMD", ".h5samd", "o.h5", "o", "o.h5sam"])
def test_conversion_output_extension(tmp_path, scans, name):
    paths = write_scans(tmp_path, scans)
    out = str(tmp_path / name)
    with pytest.raises(ValueError, match=exact(OUTPUT_EXT)):
        SAMDataset.convert_from_paths(paths, out)
    # the output is checked before the input list
    with pytest.raises(ValueError, match=exact(OUTPUT_EXT)):
        SAMDataset.convert_from_paths([], out)
    assert not os.path.exists(out)


def test_conversion_needs_an_input(tmp_path):
    with pytest.raises(ValueError, match=exact(NO_INPUT)):
        SAMDataset.convert_from_paths([], str(tmp_path / "o.h5samd"))


@pytest.mark.parametrize("bad", ["b.H5SAM", "b.h5", ".h5sam", "b", "b.h5samd", "b.h5sam.x"])
def test_conversion_input_extension_is_exact(tmp_path, scans, bad):
    good = write_scans(tmp_path, scans)
    bad_path = str(tmp_path / bad)
    out = tmp_path / "o.h5samd"
    # checked before any input is read: the first input does not even exist
    inputs = [str(tmp_path / "missing.h5sam"), good[0], bad_path, str(tmp_path / "other.txt")]
    with pytest.raises(ValueError, match=exact(INPUT_EXT + bad_path)):
        SAMDataset.convert_from_paths(inputs, str(out))
    assert not out.exists()


def test_conversion_passes_reader_errors_on(tmp_path, scans):
    good = write_scans(tmp_path, scans)
    missing = str(tmp_path / "missing.h5sam")
    out = tmp_path / "o.h5samd"
    with pytest.raises(RuntimeError, match=starts_with(f"read_h5sam({missing}): ")):
        SAMDataset.convert_from_paths([good[0], missing], str(out))
    assert not out.exists()


def test_convert_takes_sizes_from_samples_and_shape_from_header(tmp_path):
    path = str(tmp_path / "odd.h5sam")
    data = np.arange(6, dtype=np.int8).reshape(2, 3)
    io.write_h5sam(path, data, SAMHeader(5, 4, 9, 100.0, 0, 7.5), SAMLabels([0, 1], ["healthy", "a"]))
    out = str(tmp_path / "odd.h5samd")
    r = SAMDataset.convert_from_paths([path], out)
    assert r.X.shape == (2, 3)
    np.testing.assert_array_equal(r.X, data.astype(np.float32))
    assert r.cube_shapes == [(4, 5)]
    assert r.scanlens == [3]
    assert r.cube_resolutions == [7.5]


# ---------------------------------------------------------------- files written by h5py


def base_contents():
    return {
        "X": np.arange(24, dtype=np.float32).reshape(4, 6),
        "unsupervised": np.uint8(0),
        "labels": np.array([0, 1, 1, 0], np.int8),
        "label_names": np.array([b"healthy", b"crack"]),
        "cube_shapes": np.array([[2, 2]], np.int32),
        "cube_resolutions": np.array([25.0]),
        "scanlens": np.array([5], np.int32),
    }


def write_raw(path, contents):
    with h5py.File(path, "w") as f:
        for name, value in contents.items():
            if value is not None:
                f.create_dataset(name, data=value)
    return str(path)


def load_raw(tmp_path, **changes):
    contents = base_contents()
    contents.update(changes)
    return SAMDataset.load(write_raw(tmp_path / "raw.h5samd", contents))


def test_complete_file_written_by_h5py(tmp_path):
    d = load_raw(tmp_path)
    np.testing.assert_array_equal(d.X, base_contents()["X"])
    assert d.unsupervised is False
    assert d.labels.labels.tolist() == [0, 1, 1, 0]
    assert d.dataset_label_names == ["healthy", "crack"]
    assert d.cube_shapes == [(2, 2)]
    assert d.cube_resolutions == [25.0]
    assert d.scanlens == [5]  # taken as stored
    assert d.Z is None and d.V is None
    assert d.pad_value == 0.0 and d.shuffled is False
    assert d.train_indices.tolist() == [0, 1, 2, 3] and d.test_indices.tolist() == []
    sp = d.spatial
    np.testing.assert_array_equal(sp.x, np.float32([0.0, 0.025, 0.0, 0.025]))


def test_missing_unsupervised_means_supervised(tmp_path):
    d = load_raw(tmp_path, unsupervised=None)
    assert d.unsupervised is False
    assert d.labels.labels.tolist() == [0, 1, 1, 0]


@pytest.mark.parametrize("labels", [None, np.zeros(0, np.int8)], ids=["missing", "empty"])
@pytest.mark.parametrize("flag", [0, 1])
def test_missing_or_empty_labels_give_no_labels(tmp_path, labels, flag):
    d = load_raw(tmp_path, labels=labels, unsupervised=np.uint8(flag))
    assert d.labels is None
    assert d.unsupervised is bool(flag)  # taken as stored
    with pytest.raises(RuntimeError, match=exact(UNSUPERVISED)):
        d.num_classes


@pytest.mark.parametrize("flag", [1, 7, 255])
def test_nonzero_flag_drops_labels(tmp_path, flag):
    d = load_raw(tmp_path, unsupervised=np.uint8(flag))
    assert d.unsupervised is True and d.labels is None


def test_flag_as_single_element_array(tmp_path):
    d = load_raw(tmp_path, unsupervised=np.array([1], np.uint8))
    assert d.unsupervised is True


def test_missing_label_names(tmp_path):
    d = load_raw(tmp_path, label_names=None)
    assert d.labels.labels.tolist() == [0, 1, 1, 0]
    assert d.dataset_label_names == []


def test_labels_of_any_rank_and_count(tmp_path):
    d = load_raw(tmp_path, labels=np.array([[0, 1, 1], [0, -1, 1]], np.int8))
    assert d.labels.labels.tolist() == [0, 1, 1, 0, -1, 1]
    d = load_raw(tmp_path, labels=np.array([0, 1], np.int32))
    assert d.labels.labels.tolist() == [0, 1]
    assert d.labels.labels.dtype == np.int8


def test_variable_length_label_names(tmp_path):
    names = np.array(["healthy", "crack"], dtype=h5py.string_dtype())
    d = load_raw(tmp_path, label_names=names)
    assert d.dataset_label_names == ["healthy", "crack"]


def test_first_label_name_replaced_with_warning(tmp_path, stdout):
    d = load_raw(tmp_path, label_names=np.array([b"background", b"crack"]))
    assert d.dataset_label_names == ["healthy", "crack"]
    assert stdout() == WARNING


def test_label_names_must_be_strings(tmp_path):
    with pytest.raises(RuntimeError, match=exact("expected a string dataset")):
        load_raw(tmp_path, label_names=np.array([1, 2], np.int32))


def test_missing_scanlens_use_column_count(tmp_path):
    d = load_raw(tmp_path, scanlens=None, cube_shapes=np.array([[1, 2], [1, 2]], np.int32),
                 cube_resolutions=np.array([10.0, 20.0]))
    assert d.scanlens == [6, 6]


def test_missing_cube_shapes_means_no_cubes(tmp_path):
    d = load_raw(tmp_path, cube_shapes=None, scanlens=None)
    assert d.cube_shapes == [] and d.scanlens == []
    assert d.cube_counts == {}
    assert len(d.spatial) == 0
    assert d.num_samples == 4
    with pytest.raises(IndexError, match=exact("cube index out of range")):
        d.get_cube_X(0)


def test_empty_cube_shapes(tmp_path):
    d = load_raw(tmp_path, cube_shapes=np.zeros((0, 2), np.int32), scanlens=None)
    assert d.cube_shapes == [] and d.scanlens == []


def test_missing_x(tmp_path):
    d = load_raw(tmp_path, X=None)
    assert d.X.shape == (0, 0)
    assert d.num_samples == 0 and d.maxlen == 0
    assert d.train_indices.tolist() == []
    d = load_raw(tmp_path, X=None, scanlens=None)
    assert d.scanlens == [0]


@pytest.mark.parametrize("dtype", [np.float64, np.int16, np.float32])
def test_x_converted_to_float32(tmp_path, dtype):
    x = (np.arange(24).reshape(4, 6) - 12).astype(dtype)
    d = load_raw(tmp_path, X=x)
    assert d.X.dtype == np.float32
    np.testing.assert_array_equal(d.X, x.astype(np.float32))


def test_x_with_zero_rows(tmp_path):
    d = load_raw(tmp_path, X=np.zeros((0, 5), np.float32))
    assert d.X.shape == (0, 5) and d.maxlen == 5


def test_resolutions_converted_to_double(tmp_path):
    d = load_raw(tmp_path, cube_resolutions=np.array([12.5], np.float32))
    assert d.cube_resolutions == [12.5]


@pytest.mark.parametrize("name", ["Z", "V"])
def test_z_v_read_when_present(tmp_path, name):
    m = np.arange(6, dtype=np.float64).reshape(3, 2)
    d = load_raw(tmp_path, **{name: m})
    got = getattr(d, name)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, m.astype(np.float32))


@pytest.mark.parametrize("name", ["X", "Z", "V"])
@pytest.mark.parametrize("shape", [(6,), (2, 3, 4)])
def test_matrices_must_be_2d(tmp_path, name, shape):
    with pytest.raises(RuntimeError, match=exact("expected a 2-D dataset")):
        load_raw(tmp_path, **{name: np.zeros(shape, np.float32)})


@pytest.mark.parametrize("shape", [(2,), (1, 2, 1)])
def test_cube_shapes_must_be_2d(tmp_path, shape):
    with pytest.raises(RuntimeError, match=exact("'cube_shapes' dataset must be 2-D")):
        load_raw(tmp_path, cube_shapes=np.full(shape, 2, np.int32))


@pytest.mark.parametrize("shape", [(1, 3), (1, 1), (2, 4), (0, 3)])
def test_cube_shapes_must_have_2_columns(tmp_path, shape):
    with pytest.raises(RuntimeError, match=exact("'cube_shapes' dataset must have 2 columns")):
        load_raw(tmp_path, cube_shapes=np.full(shape, 2, np.int32))


@pytest.mark.parametrize("value", [np.array([0, 1], np.uint8), np.zeros(0, np.uint8),
                                   np.ones((2, 2), np.uint8)], ids=["two", "none", "four"])
def test_unsupervised_must_hold_one_value(tmp_path, value):
    with pytest.raises(RuntimeError, match=exact("'unsupervised' dataset must hold one value")):
        load_raw(tmp_path, unsupervised=value)


def test_disagreeing_cube_shapes_are_taken_as_stored(tmp_path):
    d = load_raw(tmp_path, cube_shapes=np.array([[1, 2], [2, 2]], np.int32),
                 cube_resolutions=np.array([10.0, 20.0]), scanlens=None)
    assert d.cube_counts == {0: 2, 1: 4}
    # records follow the cube shapes, not X, as long as the cubes fit X
    with pytest.raises(ValueError, match=exact("Cube 1 lies beyond the 4 rows of X.")):
        d.spatial
    with pytest.raises(ValueError, match=exact("Cube 1 lies beyond the 4 rows of X.")):
        d.handler_ids
    np.testing.assert_array_equal(d.get_cube_X(0), d.X[:2].reshape(1, 2, 6))
    np.testing.assert_array_equal(d.get_cube_labels(0), [[0, 1]])
    with pytest.raises(ValueError, match=starts_with("Cube 1 lies beyond the ")):
        d.get_cube_X(1)
    with pytest.raises(ValueError, match=starts_with("Cube 1 lies beyond the ")):
        d.get_cube_labels(1)


def test_cube_larger_than_x_is_refused(tmp_path):
    d = load_raw(tmp_path, cube_shapes=np.array([[2, 3]], np.int32))
    with pytest.raises(ValueError, match=starts_with("Cube 0 lies beyond the ")):
        d.get_cube_X(0)
    with pytest.raises(ValueError, match=starts_with("Cube 0 lies beyond the ")):
        d.get_cube_labels(0)


BIG = 2**31 - 1
# Cube 0 covers X (4 rows); cubes 1 to 5 add up to 2^64 - 4 rows, so that the
# 64-bit offset of cube 6 wraps around to 0.
WRAPPING = [(2, 2)] + [(BIG, BIG)] * 4 + [(8, BIG), (2, 2)]


def load_cubes(tmp_path, shapes):
    n = len(shapes)
    return load_raw(tmp_path, cube_shapes=np.array(shapes, np.int32), cube_resolutions=np.full(n, 10.0),
                    scanlens=np.full(n, 6, np.int32))


def test_cubes_whose_offsets_wrap_are_refused(tmp_path):
    assert (4 + 4 * BIG * BIG + 8 * BIG) % 2**64 == 0
    d = load_cubes(tmp_path, WRAPPING)
    np.testing.assert_array_equal(d.get_cube_X(0), d.X.reshape(2, 2, 6))
    for idx in range(1, len(WRAPPING)):
        with pytest.raises(ValueError, match=exact(f"Cube {idx} lies beyond the 4 rows of X.")):
            d.get_cube_X(idx)
        with pytest.raises(ValueError, match=exact(f"Cube {idx} lies beyond the 4 rows of the labels.")):
            d.get_cube_labels(idx)
    for name in ["spatial", "handler_ids"]:
        with pytest.raises(ValueError, match=exact("Cube 1 lies beyond the 4 rows of X.")):
            getattr(d, name)
    assert d.cube_counts[1] == BIG * BIG


def test_one_huge_cube_is_refused_before_any_allocation(tmp_path):
    d = load_cubes(tmp_path, [(BIG, BIG)])
    for name in ["spatial", "handler_ids"]:
        with pytest.raises(ValueError, match=exact("Cube 0 lies beyond the 4 rows of X.")):
            getattr(d, name)
    d.Z = np.zeros((4, 2), np.float32)
    with pytest.raises(ValueError, match=exact("Cube 0 lies beyond the 4 rows of Z.")):
        d.get_cube_Z(0)


def test_cubes_that_fit_give_one_record_per_cube_row(tmp_path):
    d = load_cubes(tmp_path, [(1, 2), (1, 1), (0, 5)])
    assert d.handler_ids.tolist() == [0, 0, 1]
    np.testing.assert_array_equal(d.get_cube_X(1), d.X[2:3].reshape(1, 1, 6))


def test_spatial_needs_a_resolution_per_cube(tmp_path):
    d = load_raw(tmp_path, cube_shapes=np.array([[1, 2], [1, 2]], np.int32))
    with pytest.raises(ValueError, match=exact("cube_resolutions does not cover every cube.")):
        d.spatial
    d = load_raw(tmp_path, cube_resolutions=None)
    assert d.cube_resolutions == []
    with pytest.raises(ValueError, match=exact("cube_resolutions does not cover every cube.")):
        d.spatial


def test_reader_does_not_compare_counts(tmp_path):
    d = load_raw(tmp_path, labels=np.array([0, 1, 1, 0, 1, 1, 0], np.int8),
                 Z=np.zeros((2, 3), np.float32), scanlens=np.array([99], np.int32))
    assert len(d.labels) == 7
    assert d.Z.shape == (2, 3)
    assert d.scanlens == [99]
