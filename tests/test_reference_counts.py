"""Calls into the bindings leave no reference behind, on what they are given, on its owner or on what they
return: the module turns nanobind's warning about instances alive at exit off, so a leak shows here."""

import sys

import numpy as np
import pytest

import _veltrix as vx

REPEATS = 50


def scan():
    labels = vx.SAMLabels([i % 2 for i in range(20)], ["healthy", "crack"])
    return vx.SAMScan.from_data(np.arange(600, dtype=np.int64).astype(np.int8).reshape(20, 30),
                                vx.SAMHeader(4, 5, 30, 100.0, 0, 1.0), samlabels=labels)


def dataset():
    return vx.SAMDataset([scan(), scan()])


def signals():
    return np.random.default_rng(0).standard_normal((12, 64)).astype(np.float32)


# name -> (the object whose references are counted, a call with it)
CALLS = {
    "sample view": (scan, lambda s: s.data),
    "row view": (scan, lambda s: s[3]),
    "grid view": (scan, lambda s: s[1, 2]),
    "header reference": (scan, lambda s: s.header),
    "labels reference": (scan, lambda s: s.samlabels),
    "label view": (scan, lambda s: s.labels),
    "copy": (scan, lambda s: s.copy()),
    "rotated copy": (scan, lambda s: s._rotated(90)),
    "power spectral density": (scan, lambda s: s.psd(16, 8)),
    "dataset from the scan": (scan, lambda s: vx.SAMDataset([s])),
    "dataset matrix": (dataset, lambda d: d.X),
    "dataset labels": (dataset, lambda d: d.labels),
    "header as a dict": (lambda: vx.SAMHeader(4, 5, 30, 100.0, 0, 1.0), lambda h: h.to_json()),
    "merged labels": (lambda: scan().samlabels, lambda l: vx.merge_labels([l, l])),
    "envelope": (signals, vx.preprocessing.envelope),
    "kurtosis": (signals, vx.utils.kurt),
}


@pytest.mark.parametrize("call", CALLS)
def test_calls_leave_no_reference_behind(call):
    make, use = CALLS[call]
    owner = make()
    before = sys.getrefcount(owner)
    for _ in range(REPEATS):
        result = use(owner)
        assert sys.getrefcount(result) == 2, "the result is referenced from elsewhere"  # `result` and the argument
        del result
    assert sys.getrefcount(owner) == before
