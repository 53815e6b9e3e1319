"""SAMDataset._preprocess: the nine strategies, their checks, and a dataset left unchanged on failure."""

import math

import numpy as np
import pytest

from _veltrix import SAMDataset
from _veltrix import preprocessing as pp
from helpers import exact, make_scan

FS = 100e6
NAMES = ["healthy", "crack"]
LP_REQUIRED = "'cutoff' and 'fs' are required for 'lp'."
BP_REQUIRED = "'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'."


@pytest.fixture
def ds():
    """Two cubes of 3 x 4 and 2 x 5 positions, scan lengths 96 and 100, with Z, V and a split set."""
    d = SAMDataset([make_scan(3, 4, 96, labels=[0, 1] * 6, names=NAMES, resolution=25.0, seed=1),
                    make_scan(2, 5, 100, labels=[1, 0] * 5, names=NAMES, resolution=25.0, seed=2)], pad_value=-3.0)
    d.Z = np.ones((22, 2), dtype=np.float32)
    d.V = np.zeros((4, 3), dtype=np.float32)
    d.train_indices = [5, 1]
    d.test_indices = [0]
    d.shuffled = True
    return d


def snapshot(d):
    """Everything but X."""
    return {
        "labels": d.labels.labels.tolist(), "names": d.dataset_label_names, "cube_shapes": d.cube_shapes,
        "cube_resolutions": d.cube_resolutions, "scanlens": d.scanlens, "pad_value": d.pad_value,
        "unsupervised": d.unsupervised, "Z": d.Z.tolist(), "V": d.V.tolist(),
        "train": d.train_indices.tolist(), "test": d.test_indices.tolist(), "shuffled": d.shuffled,
    }


# (strategy, keyword arguments, the same computation through the preprocessing functions)
STRATEGIES = [
    ("lp", {"cutoff": 5e6, "fs": FS}, lambda X: pp.lp(X, 5e6, FS)),
    ("bp", {"cutoff_low": 2e6, "cutoff_high": 2e7, "fs": FS}, lambda X: pp.bp(X, 2e6, 2e7, FS)),
    ("normalize", {}, lambda X: pp.normalize(X, "minmax")),
    ("normalize", {"mode": "zscore"}, lambda X: pp.normalize(X, "zscore")),
    ("savgol", {}, lambda X: pp.savgol(X, 5, 2)),
    ("savgol", {"window_length": 9, "polyorder": 3}, lambda X: pp.savgol(X, 9, 3)),
    ("medfilt", {}, lambda X: pp.medfilt(X, 3)),
    ("medfilt", {"kernel_size": 7}, lambda X: pp.medfilt(X, 7)),
    ("gate", {"start": 10, "end": 50}, lambda X: pp.gate(X, 10, 50)),
    ("gate", {"start": 4}, lambda X: pp.gate(X, 4, 0)),
    ("detrend", {}, lambda X: pp.detrend(X)),
    ("envelope", {}, lambda X: pp.envelope(X)),
    ("moving_average", {}, lambda X: pp.moving_average(X, 5)),
    ("moving_average", {"window": 2}, lambda X: pp.moving_average(X, 2)),
]


@pytest.mark.parametrize("strategy, kwargs, same", STRATEGIES)
def test_strategy_replaces_X_with_the_kernel_result(ds, strategy, kwargs, same):
    expected = same(ds.X)
    others = snapshot(ds)
    ds._preprocess(strategy, **kwargs)
    np.testing.assert_array_equal(ds.X, expected)
    assert ds.maxlen == expected.shape[1] and ds.num_samples == 22
    assert snapshot(ds) == others  # only X changes; scanlens keep the built lengths


def test_the_parameters_of_other_strategies_are_ignored(ds):
    expected = pp.medfilt(ds.X, 5)
    ds._preprocess("medfilt", cutoff=-1.0, mode="nonsense", window_length=0, kernel_size=5, start=99, window=0)
    np.testing.assert_array_equal(ds.X, expected)


def test_strategies_chain(ds):
    expected = pp.envelope(pp.gate(ds.X, 0, 96))
    ds._preprocess("gate", end=96)  # the unpadded part of the first cube's rows
    ds._preprocess("envelope")
    np.testing.assert_array_equal(ds.X, expected)


# (keyword arguments of _preprocess, error type, message); none of them changes the dataset.
FAILURES = [
    ({"strategy": "lp"}, ValueError, LP_REQUIRED),
    ({"strategy": "lp", "cutoff": 1e6, "fs": 0.0}, ValueError, LP_REQUIRED),
    ({"strategy": "lp", "cutoff": math.nan, "fs": FS}, ValueError, LP_REQUIRED),
    ({"strategy": "lp", "cutoff": 1e6, "fs": -FS}, ValueError, LP_REQUIRED),
    ({"strategy": "lp", "cutoff": 6e7, "fs": FS}, ValueError, "butter_lowpass: cutoff must be in (0, fs/2)"),
    ({"strategy": "bp", "cutoff_low": 1e6, "fs": FS}, ValueError, BP_REQUIRED),
    ({"strategy": "bp", "cutoff_high": 1e6, "fs": FS}, ValueError, BP_REQUIRED),
    ({"strategy": "bp", "cutoff_low": 1e6, "cutoff_high": 2e6}, ValueError, BP_REQUIRED),
    ({"strategy": "bp", "cutoff_low": 3e6, "cutoff_high": 2e6, "fs": FS}, ValueError,
     "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"),
    ({"strategy": "LP"}, ValueError, "Unknown preprocess strategy: LP"),
    ({"strategy": ""}, ValueError, "Unknown preprocess strategy: "),
    ({"strategy": "moving average"}, ValueError, "Unknown preprocess strategy: moving average"),
    ({"strategy": "normalize", "mode": "MAX"}, ValueError, "Unknown normalization mode: MAX"),
    ({"strategy": "savgol", "window_length": 101}, ValueError,
     "If mode is 'interp', window_length must be less than or equal to the size of x."),
    ({"strategy": "savgol", "polyorder": 5}, ValueError, "polyorder must be less than window_length."),
    ({"strategy": "medfilt", "kernel_size": 4}, ValueError, "kernel_size must be odd"),
    ({"strategy": "gate", "start": 50, "end": 10}, ValueError, "Invalid gate range [50:10] for signal length 100."),
    ({"strategy": "gate", "end": 101}, ValueError, "Invalid gate range [0:101] for signal length 100."),
]


@pytest.mark.parametrize("kwargs, error, message", FAILURES)
def test_a_failed_call_leaves_the_dataset_as_it_was(ds, kwargs, error, message):
    view = ds.X
    before = view.copy()
    others = snapshot(ds)
    with pytest.raises(error, match=exact(message)):
        ds._preprocess(**kwargs)
    np.testing.assert_array_equal(ds.X, before)
    assert snapshot(ds) == others
    view[0, 0] = 42.0  # the earlier view still is the dataset's matrix
    assert ds.X[0, 0] == 42.0


@pytest.mark.parametrize(
    "kwargs, message",
    [({"strategy": "lp"}, LP_REQUIRED),  # the strategy's own check comes first
     ({"strategy": "lp", "cutoff": 1e6, "fs": FS}, "preprocessing: empty signal rows"),
     ({"strategy": "envelope"}, "preprocessing: empty signal rows"),
     ({"strategy": "medfilt", "kernel_size": 2}, "kernel_size must be odd")],
)
def test_zero_length_signals_reach_the_kernel_checks(kwargs, message):
    d = SAMDataset([make_scan(1, 2, 0, labels=[0, 1], names=NAMES, resolution=25.0, seed=3)])
    with pytest.raises(ValueError, match=exact(message)):
        d._preprocess(**kwargs)
    d._preprocess("detrend")  # accepts empty rows
    assert d.X.shape == (2, 0)


@pytest.mark.parametrize(
    "call",
    [lambda d: d._preprocess("savgol", window_length=-1),
     lambda d: d._preprocess("gate", start=-2),
     lambda d: d._preprocess("lp", cutoff="1e6", fs=FS),
     lambda d: d._preprocess(None),
     lambda d: d._preprocess("normalize", mode=None),
     lambda d: d._preprocess("lp", 1e6, fs=FS, bogus=1)],
)
def test_refused_arguments_raise_type_error(ds, call):
    before = ds.X.copy()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(ds)
    np.testing.assert_array_equal(ds.X, before)


def test_arguments_by_position_follow_the_registered_order(ds):
    expected = pp.gate(ds.X, 3, 30)
    ds._preprocess("gate", 0.0, 0.0, 0.0, 0.0, "minmax", 5, 2, 3, 3, 30, 5)
    np.testing.assert_array_equal(ds.X, expected)


def test_docstring_names_the_strategies_and_modes():
    doc = SAMDataset._preprocess.__doc__
    for name in ("'lp'", "'bp'", "'normalize'", "'savgol'", "'medfilt'", "'gate'", "'detrend'", "'envelope'",
                 "'moving_average'", "'max'", "'zscore'", "'minmax'"):
        assert name in doc
    assert "Apply a preprocessing strategy to ``X`` in place." in doc
