"""Views kept across operations that replace their buffer stay readable and writable."""

import numpy as np
import pytest

import _veltrix as vx
from helpers import make_scan, random_samples


def scan_and_samples(labels, seed=0):
    """A 2 x 3 scan of 16 random samples with the labels given, named healthy, a and b; and its samples."""
    data = random_samples(6, 16, seed)
    return make_scan(2, 3, 16, data=data, labels=labels, names=["healthy", "a", "b"], resolution=1.0), data


def touch(view):
    """Reads the view through memcpy paths and our own code, then writes it."""
    raw = view.tobytes()
    copied = view.copy()
    assert raw == copied.tobytes()
    if view.ndim == 2 and view.dtype == np.int8 and view.size:
        # from_data copies the buffer in C++: a read AddressSanitizer sees.
        rows, cols = view.shape
        rebuilt = vx.SAMScan.from_data(view, vx.SAMHeader(1, rows, cols, 1.0, 0, 1.0))
        assert rebuilt.data.tobytes() == raw
    if view.ndim == 2 and view.dtype == np.float32 and view.size:
        # A kernel reads a C-contiguous float32 view in place, in C++.
        assert vx.preprocessing.gate(view).tobytes() == raw
    view[...] = 7
    assert view.tobytes() == np.full_like(view, 7).tobytes()
    return copied


def scan_views(scan):
    return {
        "data": scan.data,
        "row": scan[1],
        "pair_row": scan[0, 2],
        "scan_row": scan.scan(3),
        "slice": scan[1:4],
        "slice_of_view": scan.data[2:],
        "labels": scan.labels,
        "samlabels_labels": scan.samlabels.labels,
    }


def replace_by_assign(scan, tmp_path):
    other, _ = scan_and_samples(seed=1, labels=[0, 1, 2, 1, 0, -1])
    scan._assign(other)


def replace_by_load_file(scan, tmp_path):
    other, _ = scan_and_samples(seed=2, labels=[0, 1, 1, 1, 0, -1])
    path = str(tmp_path / "other.h5sam")
    other.to_h5sam(path)
    scan._load_file(path)


def replace_labels_by_setter(scan, tmp_path):
    scan.samlabels = vx.SAMLabels([2, 2, 1, 1, 0, 0], ["healthy", "a", "b"])


def clean_through_reference(scan, tmp_path):
    scan.samlabels.clean_labels()


def relabel_through_reference(scan, tmp_path):
    scan.samlabels.relabel({1: 2, 2: 1})


@pytest.mark.parametrize(
    "operation",
    [replace_by_assign, replace_by_load_file, replace_labels_by_setter,
     clean_through_reference, relabel_through_reference],
)
def test_scan_views_survive_buffer_replacement(operation, tmp_path):
    scan, data = scan_and_samples(labels=[0, 1, 2, 0, 2, -1])
    views = scan_views(scan)
    before = {name: v.copy() for name, v in views.items()}
    operation(scan, tmp_path)
    for name, view in views.items():
        assert np.array_equal(view, before[name]), name  # old views show the old data
    for view in views.values():
        touch(view)
    # The scan's own buffers are unaffected by writes into the old views.
    assert len(scan.labels) == 6 and scan.data.shape == data.shape


def test_replaced_buffer_outlives_the_scan(tmp_path):
    scan, data = scan_and_samples(labels=[0, 1, 2, 0, 2, -1])
    view = scan.data
    labels_view = scan.labels
    replace_by_assign(scan, tmp_path)
    del scan
    assert np.array_equal(view, data)
    touch(view)
    touch(labels_view)


def test_views_taken_after_replacement_show_the_new_buffer(tmp_path):
    scan, _ = scan_and_samples(labels=[0, 1, 2, 0, 2, -1])
    old = scan.data
    replace_by_load_file(scan, tmp_path)
    new = scan.data
    new[0, 0] = 5
    assert scan[0][0] == 5
    assert not np.shares_memory(old, new)


@pytest.mark.parametrize("operation", ["clean_labels", "relabel"])
def test_samlabels_view_survives_in_place_operations(operation):
    labels = vx.SAMLabels([0, 5, 5, -1, 3], ["healthy"])
    view = labels.labels
    part = view[1:3]
    if operation == "clean_labels":
        labels.clean_labels()
    else:
        labels.relabel({5: 3})
    assert list(view) == [0, 5, 5, -1, 3]
    assert list(part) == [5, 5]
    touch(view)
    touch(part)
    assert labels.labels.tolist() != [7] * 5


def test_without_views_operations_work_in_place_of_a_copy():
    labels = vx.SAMLabels([0, 5, 5, -1], ["healthy"])
    labels.clean_labels()
    assert labels.labels.tolist() == [0, 1, 1, -1]
    assert labels.label_names == ["healthy", "label5"]


def make_dataset():
    a, _ = scan_and_samples(seed=3, labels=[0, 1, 2, 0, 2, -1])
    b, _ = scan_and_samples(seed=4, labels=[1, 1, 0, 0, 2, 2])
    dataset = vx.SAMDataset([a, b])
    dataset.Z = np.arange(24, dtype=np.float32).reshape(12, 2)
    dataset.V = np.ones((12, 3), dtype=np.float32)
    return dataset


@pytest.mark.parametrize(
    "operation",
    [
        lambda d: setattr(d, "Z", np.zeros((5, 5), dtype=np.float32)),
        lambda d: setattr(d, "Z", None),
        lambda d: setattr(d, "V", np.zeros((2, 2), dtype=np.float64)),
        lambda d: setattr(d, "V", None),
        lambda d: d._relabel({1: 2, 2: 1}),
        lambda d: d.labels.clean_labels(),
        lambda d: d._preprocess("detrend"),
        lambda d: d._preprocess("gate", start=2, end=9),
    ],
    ids=["Z replaced", "Z cleared", "V replaced", "V cleared", "relabel", "clean through reference",
         "preprocess", "preprocess to fewer columns"],
)
def test_dataset_views_survive_buffer_replacement(operation):
    dataset = make_dataset()
    views = {"X": dataset.X, "X_rows": dataset.X[4:], "Z": dataset.Z, "Z_rows": dataset.Z[3:], "V": dataset.V,
             "labels": dataset.labels.labels}
    before = {name: v.copy() for name, v in views.items()}
    operation(dataset)
    for name, view in views.items():
        assert np.array_equal(view, before[name]), name
    for view in views.values():
        touch(view)
    del dataset
    for view in views.values():
        assert view.tobytes() == np.full_like(view, 7).tobytes()  # still there after the owner is gone


def test_X_after_preprocess_is_a_new_buffer_and_old_views_keep_theirs():
    dataset = make_dataset()
    old = dataset.X
    before = old.copy()
    dataset._preprocess("normalize", mode="max")
    new = dataset.X
    assert not np.shares_memory(old, new)
    np.testing.assert_array_equal(new, vx.preprocessing.normalize(before, "max"))
    old[...] = 3.0  # writes into the retired buffer leave the dataset alone
    np.testing.assert_array_equal(dataset.X, new)
    dataset._preprocess("detrend")  # a second replacement retires the second buffer
    np.testing.assert_array_equal(new, vx.preprocessing.normalize(before, "max"))
    touch(old)
    touch(new)


@pytest.mark.parametrize(
    "values, operation, error",
    [
        ([0, 1, 2, -1], lambda x: x.relabel({"no-such-class": 1}), KeyError),
        ([-1, -1, -1], lambda x: x.clean_labels(), None),
        ([-1, -1, -1], lambda x: x.relabel({}), None),
        ([0, 1, 2, -1], lambda x: x.clean_labels(), None),
        ([0, 1, 1], lambda x: x.relabel({1: "renamed"}), None),
    ],
    ids=["failing relabel", "clean all unlabeled", "relabel all unlabeled", "clean compact", "rename only"],
)
def test_samlabels_view_stays_attached_when_no_label_changes(values, operation, error):
    labels = vx.SAMLabels(values, ["healthy", "a", "b"])
    view = labels.labels
    if error is None:
        operation(labels)
    else:
        with pytest.raises(error):
            operation(labels)
    view[0] = 5
    assert labels[0] == 5
    assert np.shares_memory(view, labels.labels)


def test_dataset_labels_view_stays_attached_after_a_failing_relabel():
    dataset = make_dataset()
    view = dataset.labels.labels
    with pytest.raises(IndexError, match="^Label name not found: no-such-class$"):
        dataset._relabel({"no-such-class": 1})
    view[0] = 2
    assert dataset.to_binary(2)[0] == 1
