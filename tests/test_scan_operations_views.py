"""Views of a scan's samples and labels kept across its in-place operations stay readable and writable."""

import gc

import numpy as np
import pytest

import _veltrix as vx
from helpers import make_scan

NAMES = ["healthy", "a", "b"]


def labeled_scan():
    """A 2 x 3 scan of 64 samples with labels and starts."""
    return make_scan(2, 3, 64, labels=np.array([0, 1, 2, 1, 0, -1], np.int8), names=NAMES, starts=[0, 3, -1, 5, 2, 1],
                     tzero=1000, resolution=1.0)


def state(scan):
    starts = scan.starts
    return (scan.data.shape, scan.data.tobytes(), scan.header.copy(), scan.labels.tolist(), scan.label_names,
            None if starts is None else starts.tolist(), scan.path)


def touch(view):
    """Reads the view through memcpy paths and our own code, then writes it."""
    raw = view.tobytes()
    assert view.copy().tobytes() == raw
    if view.ndim == 2 and view.size:
        # from_data copies the buffer in C++: a read AddressSanitizer sees.
        rows, cols = view.shape
        assert vx.SAMScan.from_data(view, vx.SAMHeader(1, rows, cols, 1.0, 0, 1.0)).data.tobytes() == raw
    view[...] = 7
    assert view.tobytes() == np.full_like(view, 7).tobytes()


def sample_views(scan):
    return {"data": scan.data, "row": scan[1], "pair_row": scan[1, 0], "scan_row": scan.scan(4),
            "slice": scan[1:4], "slice_of_view": scan.data[2:]}


def label_views(scan):
    return {"labels": scan.labels, "samlabels_labels": scan.samlabels.labels, "label_part": scan.labels[1:]}


# operation, whether it replaces the samples, whether it replaces the labels
IN_PLACE = {
    "rotate-90": (lambda s: s._rotate(90), True, True),
    "rotate-180": (lambda s: s._rotate(180), True, True),
    "rotate-270": (lambda s: s._rotate(-90), True, True),
    "mirror-x": (lambda s: s._mirror("x"), True, True),
    "mirror-y": (lambda s: s._mirror("Y"), True, True),
    "rectangle": (lambda s: s._rectangle_select_ip(0, 2, 1, 3), True, True),
    "time-range": (lambda s: s._time_range_select_ip(1020, 1300), True, True),
    "zgate": (lambda s: s._zgate_ip(0.3, 32), True, False),
    "decimate": (lambda s: s._downsample(2, "decimate"), True, False),
    "mean": (lambda s: s._downsample(3, "mean"), True, False),
    "median": (lambda s: s._downsample(4, "median"), True, False),
    "sample": (lambda s: s._downsample(5, "sample"), True, False),
    "set_labels": (lambda s: s.set_labels(np.array([2, 2, 1, 1, 0, -1], np.int8), NAMES), False, True),
}


@pytest.mark.parametrize("name", IN_PLACE)
def test_views_of_replaced_buffers_keep_the_old_data(name):
    operation, replaces_samples, replaces_labels = IN_PLACE[name]
    scan = labeled_scan()
    expected = scan.copy()
    operation(expected)
    views = {}
    if replaces_samples:
        views.update(sample_views(scan))
    if replaces_labels:
        views.update(label_views(scan))
    before = {key: view.copy() for key, view in views.items()}

    operation(scan)
    assert state(scan) == state(expected)  # the scan shows the new data
    for key, view in views.items():
        assert np.array_equal(view, before[key]), key  # old views show the old data
        assert not np.shares_memory(view, scan.data) and not np.shares_memory(view, scan.labels), key
    for view in views.values():
        touch(view)
    assert state(scan) == state(expected)  # writes into old views do not reach the scan

    del scan, expected
    gc.collect()
    for view in views.values():
        assert view.tobytes() == np.full_like(view, 7).tobytes()  # still there after the owner is gone


@pytest.mark.parametrize("name", [n for n, (_, samples, labels) in IN_PLACE.items() if not (samples and labels)])
def test_views_of_untouched_buffers_stay_live(name):
    operation, replaces_samples, _ = IN_PLACE[name]
    scan = labeled_scan()
    views = label_views(scan) if replaces_samples else sample_views(scan)
    operation(scan)
    for key, view in views.items():
        view[...] = 5
        current = scan.labels if replaces_samples else scan.data
        assert np.shares_memory(view, current), key
    assert (scan.labels == 5).all() if replaces_samples else (scan.data == 5).all()


# calls that leave every buffer of the scan in place: copies, no-ops and refused arguments
KEEPS_BUFFERS = {
    "rotated": lambda s: s._rotated(90),
    "mirrored": lambda s: s._mirrored("y"),
    "rectangle-copy": lambda s: s._rectangle_select(0, 1, 0, 3),
    "time-range-copy": lambda s: s._time_range_select(1000, 1200),
    "zgate-copy": lambda s: s._zgate_copy(0.3, 32),
    "downsampled": lambda s: s._downsampled(2, "median"),
    "image": lambda s: s.image("power"),
    "normalized": lambda s: s.normalized_data(),
    "rotate-0": lambda s: s._rotate(0),
    "rotate-360": lambda s: s._rotate(-360),
    "rotate-45": lambda s: s._rotate(45),
    "mirror-z": lambda s: s._mirror("z"),
    "rectangle-out-of-bounds": lambda s: s._rectangle_select_ip(1, 1, 0, 3),
    "time-range-empty": lambda s: s._time_range_select_ip(50, 50),
    "zgate-length-0": lambda s: s._zgate_ip(0.2, 0),
    "downsample-factor-0": lambda s: s._downsample(0, "mean"),
    "downsample-bad-mode": lambda s: s._downsample(2, "avg"),
    "set_labels-count": lambda s: s.set_labels(np.zeros(5, np.int8)),
    "set_labels-names": lambda s: s.set_labels(np.array([0, 1, 2, 1, 0, 3], np.int8), NAMES),
}


@pytest.mark.parametrize("name", KEEPS_BUFFERS)
def test_views_stay_live_across_calls_that_keep_the_buffers(name):
    scan = labeled_scan()
    before = state(scan)
    samples, labels = sample_views(scan), label_views(scan)
    try:
        KEEPS_BUFFERS[name](scan)
    except ValueError:
        pass
    assert state(scan) == before
    for view in samples.values():
        assert np.shares_memory(view, scan.data)
    for view in labels.values():
        assert np.shares_memory(view, scan.labels)
    samples["data"][0, 0] = 99
    labels["labels"][0] = 2
    assert scan[0][0] == 99 and scan.samlabels.labels[0] == 2


def test_views_taken_after_an_operation_show_the_new_buffer():
    scan = labeled_scan()
    old = scan.data
    scan._downsample(2, "sample")
    new = scan.data
    assert new.shape == (6, 32) and old.shape == (6, 64)
    assert not np.shares_memory(old, new)
    new[0, 0] = 5
    assert scan[0][0] == 5
    old[...] = 0
    assert scan[0][0] == 5


def test_views_across_a_chain_of_operations():
    scan = labeled_scan()
    kept = [scan.data]
    for operation in (lambda s: s._rotate(90), lambda s: s._mirror("x"), lambda s: s._zgate_ip(0.1, 40),
                      lambda s: s._downsample(2, "mean"), lambda s: s._time_range_select_ip(1000, 1200),
                      lambda s: s._rectangle_select_ip(0, 1, 0, 2)):
        before = kept[-1].copy()
        operation(scan)
        assert np.array_equal(kept[-1], before)
        kept.append(scan.data)
    del scan
    gc.collect()
    for view in kept:
        touch(view)
