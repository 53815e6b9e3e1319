"""Tests for SAMDataset: construction from scans, members, cube slicing and label operations."""

import gc
import re

import h5py
import numpy as np
import pytest

import _veltrix
from _veltrix import SAMDataset, SAMLabels, SAMScan
from helpers import exact, make_scan, starts_with, unlabeled_cube

UNSUPERVISED = "This dataset is unsupervised. Labels are not available."
EMPTY_POOL = "SAMDataset must be initialized with at least one SAMHandler."
EMPTY_LABELS = "Labels array cannot be empty."
MISMATCH = "Data mismatch with header."
CUBE_RANGE = "cube index out of range"


@pytest.fixture
def ds(scans):
    return SAMDataset(list(scans), pad_value=-1.0)


@pytest.fixture
def uds(scans):
    return SAMDataset(list(scans), unsupervised=True)


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("pad", [-1.0, 0.0, 2.5, -1])
def test_rows_are_padded_with_pad_value(scans, pad):
    a, b = scans
    d = SAMDataset([a, b], pad_value=pad)
    X = d.X
    assert X.dtype == np.float32
    assert X.shape == (8, 6)
    assert d.num_samples == 8 and d.maxlen == 6
    assert d.pad_value == float(pad)
    np.testing.assert_array_equal(X[:6, :4], a.data.astype(np.float32))
    np.testing.assert_array_equal(X[:6, 4:], np.full((6, 2), pad, np.float32))
    np.testing.assert_array_equal(X[6:], b.data.astype(np.float32))


# Cubes of at least 9 rows are written by parallel loops over rows, and scans of 4 MiB or more
# are copied by one (the third); shorter scans are padded.
@pytest.mark.parametrize("pad", [-1.0, 3.5])
def test_large_cubes_are_pooled_row_for_row(pad):
    cubes = [make_scan(4, 25, 300, seed=1), make_scan(1, 9, 512, seed=2), make_scan(64, 64, 1100, seed=3),
             make_scan(3, 11, 17, seed=4)]
    d = SAMDataset(cubes, pad_value=pad)
    expected = np.full((100 + 9 + 4096 + 33, 1100), pad, np.float32)
    offset = 0
    for scan in cubes:
        rows, scanlen = scan.data.shape
        expected[offset:offset + rows, :scanlen] = scan.data
        offset += rows
    np.testing.assert_array_equal(d.X, expected)


def test_defaults_and_per_cube_lists(scans):
    d = SAMDataset(list(scans))
    assert d.pad_value == 0.0
    assert d.cube_shapes == [(2, 3), (1, 2)]
    assert d.cube_resolutions == [50.0, 12.5]
    assert d.scanlens == [4, 6]
    assert d.cube_counts == {0: 6, 1: 2}
    assert list(d.cube_counts) == [0, 1]
    tr = d.train_indices
    assert tr.dtype == np.int64
    np.testing.assert_array_equal(tr, np.arange(8))
    te = d.test_indices
    assert te.dtype == np.int64 and te.shape == (0,)
    assert d.shuffled is False
    assert d.Z is None and d.V is None and d.num_features is None
    assert d.unsupervised is False
    hid = d.handler_ids
    assert hid.dtype == np.int32
    np.testing.assert_array_equal(hid, [0, 0, 0, 0, 0, 0, 1, 1])


def test_int8_extremes_become_exact_floats():
    data = np.array([[-128, 127, 0], [-1, 1, -127]], np.int8)
    d = SAMDataset([make_scan(1, 2, 3, data=data, labels=[0, 0])])
    np.testing.assert_array_equal(d.X, data.astype(np.float32))
    assert d.X[0, 0] == -128.0 and d.X[0, 1] == 127.0


def test_pool_holds_copies_of_the_scans(scans):
    a, b = scans
    before = a.data.astype(np.float32)
    d = SAMDataset([a, b])
    a.data[:] = 7
    a.samlabels.labels[:] = 0
    np.testing.assert_array_equal(d.X[:6, :4], before)
    assert d.labels.labels.tolist()[:6] == [0, 1, 2, 1, -1, 0]


def test_tuple_of_handlers_accepted(scans):
    d = SAMDataset(tuple(scans))
    assert d.num_samples == 8


def test_merged_labels_share_case_insensitive_names():
    a = make_scan(1, 3, 2, labels=[0, 1, 1], names=["healthy", "Void"], seed=3)
    b = make_scan(1, 3, 2, labels=[2, 1, -1], names=["healthy", "void", "crack"], seed=4)
    d = SAMDataset([a, b])
    assert d.dataset_label_names == ["healthy", "Void", "crack"]
    assert d.labels.labels.tolist() == [0, 1, 1, 2, 1, -1]
    assert d.labels.labels.dtype == np.int8
    assert d.num_classes == 3


def test_one_labeled_scan_keeps_values_and_names_exactly():
    names = ["Healthy", "a", "b", "c", "d", "e"]
    labels = [0, 5, 5, -1, 0, 5]
    d = SAMDataset([make_scan(2, 3, 2, labels=labels, names=names)])
    assert d.labels.labels.tolist() == labels
    assert d.dataset_label_names == names


@pytest.mark.parametrize(
    "second_labels, unsupervised, expect_unsupervised",
    [
        ([1, 0], None, False),
        ([-1, -1], None, True),
        ([-1, 1], None, False),  # a mix of -1 and a class counts as labeled
        (None, None, True),  # a scan built without labels is all -1
        ([1, 0], True, True),
        ([1, 0], False, False),
    ],
)
def test_unsupervised_decision(second_labels, unsupervised, expect_unsupervised):
    a = make_scan(1, 2, 3, labels=[0, 1], names=["healthy", "crack"], seed=5)
    b = make_scan(1, 2, 3, labels=second_labels, names=["healthy", "crack"] if second_labels else None,
                  seed=6)
    d = SAMDataset([a, b], unsupervised=unsupervised)
    assert d.unsupervised is expect_unsupervised
    if expect_unsupervised:
        assert d.labels is None
    else:
        assert isinstance(d.labels, SAMLabels)
        assert len(d.labels) == 4


@pytest.mark.parametrize("unlabeled_pos", [0, 1])
def test_supervised_with_unlabeled_cube_names_the_cube(unlabeled_pos):
    cubes = [make_scan(1, 2, 3, labels=[0, 1], names=["healthy", "crack"], seed=7) for _ in range(3)]
    cubes[unlabeled_pos] = make_scan(1, 2, 3, labels=[-1, -1], seed=8)
    with pytest.raises(ValueError, match=exact(unlabeled_cube(unlabeled_pos))):
        SAMDataset(cubes, unsupervised=False)


@pytest.mark.parametrize("unsupervised", [None, True, False])
def test_scan_without_label_values_fails(unsupervised):
    good = make_scan(1, 2, 3, labels=[0, 1], names=["healthy", "crack"])
    with pytest.raises(ValueError, match=exact(EMPTY_LABELS)):
        SAMDataset([good, SAMScan()], unsupervised=unsupervised)


def test_label_copy_errors_come_before_supervised_check():
    unlabeled = make_scan(1, 2, 3, labels=[-1, -1])
    with pytest.raises(ValueError, match=exact(EMPTY_LABELS)):
        SAMDataset([unlabeled, SAMScan()], unsupervised=False)


def test_empty_list_fails():
    with pytest.raises(ValueError, match=exact(EMPTY_POOL)):
        SAMDataset([])


@pytest.mark.parametrize("handlers", ["scan.h5sam", b"scan", 3, None, [object()]])
def test_handlers_must_be_a_sequence_of_scans(handlers):
    with pytest.raises(TypeError):
        SAMDataset(handlers)


@pytest.mark.parametrize("field, value", [("scanlen", 999), ("nlines", 5), ("scanspline", 1)])
def test_scan_whose_header_no_longer_matches_its_samples_is_refused(field, value):
    s = make_scan(2, 3, 4, labels=[0] * 6)
    setattr(s.header, field, value)
    with pytest.raises(ValueError, match=exact(MISMATCH)):
        SAMDataset([s])


@pytest.fixture
def lazy_scan(tmp_path):
    src = make_scan(2, 3, 4, labels=[0, 1, 1, 0, 0, 1], names=["healthy", "crack"], seed=9)
    path = str(tmp_path / "lazy.h5sam")
    src.to_h5sam(path)
    s = SAMScan(path, True)
    assert s.loaded is False
    return src, s


def test_lazy_scan_is_pooled_and_loaded(lazy_scan):
    src, s = lazy_scan
    d = SAMDataset([s])
    np.testing.assert_array_equal(d.X, src.data.astype(np.float32))
    assert s.loaded is True


@pytest.mark.parametrize("flag", [1, 0, "yes", np.bool_(True)])
def test_unsupervised_must_be_bool_or_none_yet_lazy_scan_is_loaded(lazy_scan, flag):
    _, s = lazy_scan
    with pytest.raises(TypeError):
        SAMDataset([s], unsupervised=flag)
    assert s.loaded is True


# ---------------------------------------------------------------- spatial


def expected_spatial(shapes, resolutions):
    idx, xs, ys = [], [], []
    for i, ((nl, cols), res) in enumerate(zip(shapes, resolutions)):
        j = np.arange(nl * cols, dtype=np.int64)
        s = res * 0.001
        idx.append(np.full(j.size, i, np.int32))
        xs.append((s * (j % cols)).astype(np.float32))
        ys.append((s * (j // cols)).astype(np.float32))
    return np.concatenate(idx), np.concatenate(xs), np.concatenate(ys)


def test_spatial_matches_numpy():
    a = make_scan(3, 4, 2, labels=[0] * 12, resolution=33.3)
    b = make_scan(2, 5, 3, labels=[0] * 10, resolution=12.5)
    d = SAMDataset([a, b])
    sp = d.spatial
    assert isinstance(sp, np.recarray)
    assert sp.dtype.names == ("idx", "x", "y")
    assert sp.dtype["idx"] == np.int32
    assert sp.dtype["x"] == np.float32 and sp.dtype["y"] == np.float32
    assert len(sp) == d.num_samples
    idx, x, y = expected_spatial([(3, 4), (2, 5)], [33.3, 12.5])
    np.testing.assert_array_equal(sp.idx, idx)
    np.testing.assert_array_equal(sp.x, x)
    np.testing.assert_array_equal(sp.y, y)
    np.testing.assert_array_equal(d.handler_ids, idx)


def test_spatial_small_grid_values():
    d = SAMDataset([make_scan(2, 3, 2, labels=[0] * 6, resolution=50.0)])
    sp = d.spatial
    np.testing.assert_array_equal(sp.x, np.float32([0.0, 0.05, 0.1, 0.0, 0.05, 0.1]))
    np.testing.assert_array_equal(sp.y, np.float32([0.0, 0.0, 0.0, 0.05, 0.05, 0.05]))
    assert sp.idx.tolist() == [0] * 6


def test_derived_results_are_new_objects(ds):
    ds.cube_shapes.append((9, 9))
    ds.scanlens.append(1)
    ds.cube_resolutions.append(1.0)
    ds.cube_counts[5] = 1
    ds.spatial.x[:] = 99.0
    ds.handler_ids[:] = 7
    ds.dataset_label_names.append("x")
    assert ds.cube_shapes == [(2, 3), (1, 2)]
    assert ds.scanlens == [4, 6]
    assert ds.cube_resolutions == [50.0, 12.5]
    assert ds.cube_counts == {0: 6, 1: 2}
    assert float(ds.spatial.x.max()) < 1.0
    assert ds.handler_ids.tolist() == [0] * 6 + [1] * 2
    assert ds.dataset_label_names == ["healthy", "crack", "void"]


# ---------------------------------------------------------------- X and labels views


def test_x_is_a_writable_zero_copy_view(ds):
    X1, X2 = ds.X, ds.X
    assert X1.flags.writeable and X1.flags.c_contiguous
    assert X1.ctypes.data == X2.ctypes.data
    X1[0, 0] = 5.0
    assert X2[0, 0] == 5.0
    assert ds.get_cube_X(0)[0, 0, 0] == 5.0
    X1[7, 5] = -3.0
    assert ds.get_cube_X(1)[0, 1, 5] == -3.0


def test_x_view_survives_the_dataset(scans):
    d = SAMDataset(list(scans), pad_value=-1.0)
    X = d.X
    expected = X.copy()
    del d
    gc.collect()
    assert X.tobytes() == expected.tobytes()
    X[0, 0] = 1.0
    assert X[0, 0] == 1.0


def test_labels_is_a_reference_into_the_dataset(ds):
    lab = ds.labels
    lab.relabel({"crack": "fissure"})
    assert ds.dataset_label_names == ["healthy", "fissure", "void"]
    lab.labels[0] = 2
    assert ds.labels.labels[0] == 2
    assert ds.to_binary("void")[0] == 1


def test_labels_reference_keeps_dataset_alive(scans):
    d = SAMDataset(list(scans))
    lab = d.labels
    values = d.labels.labels.tolist()
    del d
    gc.collect()
    assert lab.labels.tolist() == values
    assert lab.label_names == ["healthy", "crack", "void"]


@pytest.mark.parametrize(
    "name", ["X", "labels", "unsupervised", "pad_value", "num_samples", "num_features", "maxlen",
             "cube_shapes", "spatial", "handler_ids", "cube_counts"],
)
def test_read_only_properties(ds, name):
    with pytest.raises(AttributeError):
        setattr(ds, name, getattr(ds, name))


# ---------------------------------------------------------------- Z and V


@pytest.mark.parametrize("name", ["Z", "V"])
def test_matrix_setter_copies_and_converts(ds, name):
    src = np.arange(12, dtype=np.float64).reshape(3, 4) / 4.0
    setattr(ds, name, src)
    m = getattr(ds, name)
    assert m.dtype == np.float32 and m.shape == (3, 4)
    np.testing.assert_array_equal(m, src.astype(np.float32))
    src[0, 0] = 100.0
    assert getattr(ds, name)[0, 0] == 0.0
    # a view into the dataset's own matrix
    m[1, 1] = 42.0
    assert getattr(ds, name)[1, 1] == 42.0
    if name == "Z":
        assert ds.num_features == 4
    else:
        assert ds.num_features is None
    setattr(ds, name, None)
    assert getattr(ds, name) is None
    assert ds.num_features is None


@pytest.mark.parametrize("name", ["Z", "V"])
@pytest.mark.parametrize(
    "make",
    [
        lambda: np.ones((2, 5), np.float32),
        lambda: np.asfortranarray(np.arange(10, dtype=np.float32).reshape(2, 5)),
        lambda: np.arange(20, dtype=np.float32).reshape(2, 10)[:, ::2],
    ],
    ids=["c", "fortran", "strided"],
)
def test_matrix_setter_accepts_layouts(ds, name, make):
    src = make()
    setattr(ds, name, src)
    np.testing.assert_array_equal(getattr(ds, name), src)


@pytest.mark.parametrize("name", ["Z", "V"])
def test_matrix_setter_accepts_read_only(ds, name):
    src = np.full((8, 2), 3.0, np.float32)
    src.flags.writeable = False
    setattr(ds, name, src)
    np.testing.assert_array_equal(getattr(ds, name), src)
    assert getattr(ds, name).flags.writeable


@pytest.mark.parametrize("name", ["Z", "V"])
@pytest.mark.parametrize("bad", [np.ones(4, np.float32), np.ones((2, 2, 2), np.float32), "abc"])
def test_matrix_setter_refuses_non_matrices(ds, name, bad):
    with pytest.raises(TypeError):
        setattr(ds, name, bad)
    assert getattr(ds, name) is None


def test_num_features_follows_z_columns(ds):
    ds.Z = np.zeros((3, 4), np.float32)
    assert ds.num_samples == 8 and ds.num_features == 4


# ---------------------------------------------------------------- index lists and shuffled


@pytest.mark.parametrize("name", ["train_indices", "test_indices"])
@pytest.mark.parametrize(
    "value, expected",
    [
        ([3, 1], [3, 1]),
        ((5, 0, 2), [5, 0, 2]),
        ([], []),
        ([100, -4], [100, -4]),  # not checked against num_samples
        (np.array([[3, 1], [2, 0]], np.int64), [3, 1, 2, 0]),
        (np.arange(6, dtype=np.int64).reshape(2, 3).T, [0, 3, 1, 4, 2, 5]),
        (np.arange(5, dtype=np.int64)[::-1], [4, 3, 2, 1, 0]),
        (np.array(7, np.int64), [7]),
    ],
    ids=["list", "tuple", "empty", "unchecked", "2d", "transposed", "reversed", "0d"],
)
def test_index_setters(ds, name, value, expected):
    setattr(ds, name, value)
    got = getattr(ds, name)
    assert got.dtype == np.int64 and got.ndim == 1
    assert got.tolist() == expected


@pytest.mark.parametrize("name", ["train_indices", "test_indices"])
def test_index_getter_returns_a_fresh_copy(ds, name):
    setattr(ds, name, [3, 1])
    a = getattr(ds, name)
    b = getattr(ds, name)
    assert not np.shares_memory(a, b)
    a[0] = 99
    assert getattr(ds, name).tolist() == [3, 1]


@pytest.mark.parametrize("name", ["train_indices", "test_indices"])
@pytest.mark.parametrize("bad", [None, "12", [1.5], 3])
def test_index_setters_refuse(ds, name, bad):
    before = getattr(ds, name).tolist()
    with pytest.raises(TypeError):
        setattr(ds, name, bad)
    assert getattr(ds, name).tolist() == before


def test_shuffled_flag(ds):
    assert ds.shuffled is False
    ds.shuffled = True
    assert ds.shuffled is True
    for bad in (1, 0, None, np.bool_(False)):
        with pytest.raises(TypeError):
            ds.shuffled = bad
    assert ds.shuffled is True


# ---------------------------------------------------------------- copy


def test_copy_is_deep_and_complete(ds):
    ds.Z = np.ones((8, 2), np.float32)
    ds.V = np.full((8, 3), 2.0, np.float32)
    ds.train_indices = [1, 2]
    ds.test_indices = [0]
    ds.shuffled = True
    c = ds.copy()
    assert isinstance(c, SAMDataset)
    np.testing.assert_array_equal(c.X, ds.X)
    np.testing.assert_array_equal(c.Z, ds.Z)
    np.testing.assert_array_equal(c.V, ds.V)
    assert c.train_indices.tolist() == [1, 2] and c.test_indices.tolist() == [0]
    assert c.shuffled is True and c.pad_value == -1.0 and c.unsupervised is False
    assert c.cube_shapes == ds.cube_shapes and c.scanlens == ds.scanlens
    assert c.cube_resolutions == ds.cube_resolutions
    assert c.labels.labels.tolist() == ds.labels.labels.tolist()
    assert c.dataset_label_names == ds.dataset_label_names

    assert not np.shares_memory(c.X, ds.X)
    c.X[0, 0] = 1000.0
    c.Z[0, 0] = 1000.0
    c.V[0, 0] = 1000.0
    c.labels.relabel({"crack": "fissure"})
    c.labels.labels[0] = 2
    c.train_indices = [7]
    c.shuffled = False
    assert ds.X[0, 0] != 1000.0 and ds.Z[0, 0] == 1.0 and ds.V[0, 0] == 2.0
    assert ds.dataset_label_names == ["healthy", "crack", "void"]
    assert ds.labels.labels[0] == 0
    assert ds.train_indices.tolist() == [1, 2] and ds.shuffled is True


def test_copy_of_unsupervised(uds):
    c = uds.copy()
    assert c.unsupervised is True and c.labels is None
    np.testing.assert_array_equal(c.X, uds.X)


# ---------------------------------------------------------------- labels required


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.num_classes,
        lambda d: d.dataset_label_names,
        lambda d: d.class_distribution(),
        lambda d: d.to_binary(1),
        lambda d: d.to_binary("crack"),
        lambda d: d.to_one_hot(),
        lambda d: d.get_cube_labels(0),
        lambda d: d.get_cube_labels(99),
        lambda d: d._relabel({}),
        lambda d: d._relabel({"crack": "void"}),
    ],
    ids=["num_classes", "names", "distribution", "binary_int", "binary_str", "one_hot",
         "cube_labels", "cube_labels_bad_index", "relabel_empty", "relabel"],
)
def test_labels_required(uds, call):
    assert uds.labels is None
    with pytest.raises(RuntimeError, match=exact(UNSUPERVISED)):
        call(uds)


def test_unsupervised_dataset_still_slices_x(uds):
    np.testing.assert_array_equal(uds.get_cube_X(0), uds.X[:6].reshape(2, 3, 6))


def test_to_binary_converts_its_argument_before_requiring_labels(uds):
    with pytest.raises(TypeError):
        uds.to_binary(1.5)
    with pytest.raises(TypeError):
        uds.to_binary(300)


def test_relabel_converts_its_mapping_before_requiring_labels(uds):
    with pytest.raises(RuntimeError) as info:
        uds._relabel({1.5: "x"})
    assert str(info.value) != UNSUPERVISED


# ---------------------------------------------------------------- cube slicing


def test_get_cube_x(ds):
    X = ds.X
    c0 = ds.get_cube_X(0)
    c1 = ds.get_cube_X(1)
    assert c0.dtype == np.float32 and c0.shape == (2, 3, 6)
    assert c1.shape == (1, 2, 6)
    np.testing.assert_array_equal(c0, X[:6].reshape(2, 3, 6))
    np.testing.assert_array_equal(c1, X[6:8].reshape(1, 2, 6))
    assert not np.shares_memory(c0, X)
    c0[0, 0, 0] = 77.0
    assert ds.X[0, 0] != 77.0


@pytest.mark.parametrize("name", ["Z", "V"])
def test_get_cube_z_v(ds, name):
    m = np.arange(24, dtype=np.float32).reshape(8, 3)
    setattr(ds, name, m)
    get = getattr(ds, "get_cube_" + name)
    np.testing.assert_array_equal(get(0), m[:6].reshape(2, 3, 3))
    np.testing.assert_array_equal(get(1), m[6:].reshape(1, 2, 3))
    assert get(1).dtype == np.float32


def test_get_cube_labels(ds):
    lab = ds.labels.labels
    c0 = ds.get_cube_labels(0)
    c1 = ds.get_cube_labels(1)
    assert c0.dtype == np.int8 and c0.shape == (2, 3)
    np.testing.assert_array_equal(c0, lab[:6].reshape(2, 3))
    np.testing.assert_array_equal(c1, lab[6:].reshape(1, 2))


@pytest.mark.parametrize("idx", [-1, 2, 1000])
def test_get_cube_index_out_of_range(ds, idx):
    ds.Z = np.zeros((8, 2), np.float32)
    ds.V = np.zeros((8, 2), np.float32)
    for get in (ds.get_cube_X, ds.get_cube_Z, ds.get_cube_V, ds.get_cube_labels):
        with pytest.raises(IndexError, match=exact(CUBE_RANGE)):
            get(idx)


@pytest.mark.parametrize("name, msg", [("Z", "Z has not been built yet."), ("V", "V has not been set.")])
@pytest.mark.parametrize("idx", [0, 99, -1])
def test_missing_matrix_reported_before_index(ds, name, msg, idx):
    with pytest.raises(RuntimeError, match=exact(msg)):
        getattr(ds, "get_cube_" + name)(idx)


@pytest.mark.parametrize("name", ["get_cube_X", "get_cube_Z", "get_cube_V", "get_cube_labels"])
def test_get_cube_argument_forms(ds, name):
    ds.Z = np.zeros((8, 2), np.float32)
    ds.V = np.zeros((8, 2), np.float32)
    get = getattr(ds, name)
    with pytest.raises(TypeError):
        get(idx=0)
    for bad in (2**31, -(2**31) - 1, 0.0, "0", None):
        with pytest.raises(TypeError):
            get(bad)


@pytest.mark.parametrize("name", ["Z", "V"])
def test_cube_slicing_refuses_matrix_with_too_few_rows(ds, name):
    setattr(ds, name, np.zeros((3, 4), np.float32))
    get = getattr(ds, "get_cube_" + name)
    for idx in (0, 1):
        with pytest.raises(ValueError, match=starts_with(f"Cube {idx} lies beyond the ")):
            get(idx)


def test_cube_slicing_refuses_short_label_list():
    # labels are not compared with the signal count when the scan is built
    d = SAMDataset([make_scan(2, 3, 4, labels=[0, 1], names=["healthy", "crack"])])
    assert len(d.labels) == 2
    with pytest.raises(ValueError, match=starts_with("Cube 0 lies beyond the ")):
        d.get_cube_labels(0)


# ---------------------------------------------------------------- label operations


def reference_labels(d):
    return SAMLabels(d.labels.labels.copy(), d.dataset_label_names)


@pytest.mark.parametrize("positive", [1, 2, 0, -1, "CRACK", "void", "healthy", "unlabeled", "delam"])
def test_to_binary_matches_samlabels(ds, positive):
    got = ds.to_binary(positive)
    assert got.dtype == np.int8 and got.shape == (8,)
    np.testing.assert_array_equal(got, reference_labels(ds).to_binary(positive))


def test_to_binary_values(ds):
    # merged labels: cube 0 [0, 1, 2, 1, -1, 0], cube 1 'crack' -> 1, 'healthy' -> 0
    assert ds.labels.labels.tolist() == [0, 1, 2, 1, -1, 0, 1, 0]
    assert ds.to_binary("crack").tolist() == [0, 1, 0, 1, -1, 0, 1, 0]
    assert ds.to_binary(-1).tolist() == [0, 0, 0, 0, 1, 0, 0, 0]
    with pytest.raises(TypeError):
        ds.to_binary(positive_label=None)
    assert ds.to_binary(positive_label=2).tolist() == [0, 0, 1, 0, -1, 0, 0, 0]


def test_to_one_hot_matches_samlabels(ds):
    got = ds.to_one_hot()
    assert got.dtype == np.float32 and got.shape == (8, 3)
    np.testing.assert_array_equal(got, reference_labels(ds).to_one_hot())
    np.testing.assert_array_equal(got[4], [0, 0, 0])
    np.testing.assert_array_equal(got[2], [0, 0, 1])


def test_class_distribution_matches_samlabels(ds):
    got = ds.class_distribution()
    ref = reference_labels(ds).class_distribution()
    assert got == ref
    assert list(got) == list(ref)
    assert got == {"crack": 3, "healthy": 3, "unlabeled": 1, "void": 1}
    assert list(got) == ["crack", "healthy", "unlabeled", "void"]


def test_num_classes_and_names(ds):
    assert ds.num_classes == 3
    assert ds.dataset_label_names == ["healthy", "crack", "void"]


@pytest.mark.parametrize(
    "mapping",
    [{"crack": "void"}, {1: "fissure"}, {"crack": -1}, {1: 2, 2: 1}, {"unlabeled": 0}, {}, {"CRACK": "Void"}],
)
def test_relabel_matches_samlabels(ds, mapping):
    ref = reference_labels(ds)
    ref.relabel(mapping)
    X = ds.X.copy()
    assert ds._relabel(mapping) is None
    assert ds.labels.labels.tolist() == ref.labels.tolist()
    assert ds.dataset_label_names == ref.label_names
    np.testing.assert_array_equal(ds.X, X)


def test_relabel_unknown_name_is_index_error(ds):
    before = (ds.labels.labels.tolist(), ds.dataset_label_names)
    with pytest.raises(IndexError, match=exact("Label name not found: Delam")):
        ds._relabel({"Delam": 1})
    assert (ds.labels.labels.tolist(), ds.dataset_label_names) == before


@pytest.mark.parametrize(
    "mapping",
    [{1.5: "x"}, {"crack": 1.5}, {None: "x"}, {"crack": None}, {np.int64(1): "x"}],
    ids=["float_key", "float_value", "none_key", "none_value", "numpy_key"],
)
def test_relabel_unconvertible_mapping_is_runtime_error(ds, mapping):
    before = (ds.labels.labels.tolist(), ds.dataset_label_names)
    with pytest.raises(RuntimeError):
        ds._relabel(mapping)
    assert (ds.labels.labels.tolist(), ds.dataset_label_names) == before


@pytest.mark.parametrize("bad", [[("crack", "void")], "crack", None])
def test_relabel_needs_a_dict(ds, bad):
    with pytest.raises(TypeError):
        ds._relabel(bad)


def test_relabel_is_positional_only(ds):
    with pytest.raises(TypeError):
        ds._relabel(mapping={"crack": "void"})
    assert ds.dataset_label_names == ["healthy", "crack", "void"]


def test_relabel_accepts_dict_subclass_and_bool_key(ds):
    class D(dict):
        pass

    ds._relabel(D({True: "fissure"}))
    assert ds.dataset_label_names == ["healthy", "fissure", "void"]


def test_module_identity():
    assert _veltrix.SAMDataset is SAMDataset


def test_failed_read_of_a_lazy_scan_is_raised_not_fatal(tmp_path):
    # A deferred read that fails while the handlers are copied surfaces as an
    # ordinary error; the scan stays lazy and the process lives on.
    path = str(tmp_path / "strings.h5sam")
    with h5py.File(path, "w") as f:
        header = f.create_group("header")
        header.attrs["nlines"] = 1
        header.attrs["scanspline"] = 2
        header.attrs["scanlen"] = 3
        f["data"] = np.array([[b"a", b"b", b"c"], [b"d", b"e", b"f"]])
    scan = _veltrix.SAMScan(path, mmap=True)
    with pytest.raises(RuntimeError, match=re.escape(f"load({path}): ")):
        _veltrix.SAMDataset([scan])
    assert scan.loaded is False
