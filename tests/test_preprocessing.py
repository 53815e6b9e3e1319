"""The preprocessing submodule against SciPy and NumPy: values, errors and their order, layouts, threads."""

import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.ndimage as nd
import scipy.signal as ss

import _veltrix
from _veltrix import preprocessing as pp
from helpers import exact

FS = 100e6
EMPTY = "preprocessing: empty signal rows"
LP_RANGE = "butter_lowpass: cutoff must be in (0, fs/2)"
BP_RANGE = "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"
SAVGOL_LENGTH = "If mode is 'interp', window_length must be less than or equal to the size of x."
SAVGOL_ORDER = "polyorder must be less than window_length."
ODD_KERNEL = "kernel_size must be odd"
FUNCTIONS = ["lp", "bp", "normalize", "savgol", "medfilt", "gate", "detrend", "envelope", "moving_average"]


def signals(rows, cols, seed=0, scale=50.0):
    return (np.random.default_rng(seed).standard_normal((rows, cols)) * scale).astype(np.float32)


def call(name, data, kwargs):
    return getattr(pp, name)(data, **kwargs)


def assert_close_to_peak(ours, ref, data, rel=2.0**-22):
    """float32 results against a float64 reference: each output rounded once, so within a few
    float ulps of the larger of the result's and the input's peaks."""
    assert ours.dtype == np.float32 and ours.shape == ref.shape
    peak = max(np.max(np.abs(ref)), np.max(np.abs(data)))
    np.testing.assert_allclose(ours.astype(np.float64), ref, rtol=0, atol=rel * peak)


# ---- references (float64 unless the kernel only selects or copies) ------------------------------

def moving_average_ref(x, window):
    n = x.shape[1]
    if window == 0:
        return np.zeros_like(x, dtype=np.float64)
    if n < window:
        return x.astype(np.float64)
    half = (window - 1) // 2
    padded = np.pad(x.astype(np.float64), ((0, 0), (half, window - 1 - half)))
    return sum(padded[:, m:m + n] for m in range(window)) / window


def normalize_ref(x, mode):
    x = x.astype(np.float64)
    if mode == "max":
        m = np.max(np.abs(x), axis=1, keepdims=True)
        return x / np.where(m == 0, 1, m)
    if mode == "zscore":
        s = np.std(x, axis=1, keepdims=True)
        return (x - x.mean(axis=1, keepdims=True)) / np.where(s == 0, 1, s)
    lo, hi = x.min(axis=1, keepdims=True), x.max(axis=1, keepdims=True)
    return (x - lo) / np.where(hi == lo, 1, hi - lo)


REFERENCES = {
    "lp": lambda x, cutoff, fs: ss.lfilter(*ss.butter(3, cutoff, fs=fs), x.astype(np.float64), axis=1),
    "bp": lambda x, cutoff_low, cutoff_high, fs: ss.lfilter(
        *ss.butter(3, [cutoff_low, cutoff_high], btype="band", fs=fs), x.astype(np.float64), axis=1),
    "normalize": lambda x, mode="minmax": normalize_ref(x, mode),
    "savgol": lambda x, window_length=5, polyorder=2: ss.savgol_filter(
        x.astype(np.float64), window_length, polyorder, axis=1, mode="interp"),
    "medfilt": lambda x, kernel_size=3: nd.median_filter(x, size=(1, kernel_size), mode="mirror"),
    "gate": lambda x, start=0, end=0: x[:, start:end or x.shape[1]],
    "detrend": lambda x: ss.detrend(x.astype(np.float64), axis=1),
    "envelope": lambda x: np.abs(ss.hilbert(x.astype(np.float64), axis=1)),
    "moving_average": lambda x, window=5: moving_average_ref(x, window),
}

# One table per kernel: (keyword arguments, shape).
LP_CASES = [({"cutoff": 10e6, "fs": FS}, (12, 400)), ({"cutoff": FS / 4, "fs": FS}, (3, 64)),
            ({"cutoff": 0.49 * FS, "fs": FS}, (9, 100)), ({"cutoff": 1e4, "fs": FS}, (10, 500)),
            ({"cutoff": 1.0, "fs": 8.0}, (20, 1))]
BP_CASES = [({"cutoff_low": 5e6, "cutoff_high": 20e6, "fs": FS}, (12, 400)),
            ({"cutoff_low": 0.1 * FS, "cutoff_high": 0.3 * FS, "fs": FS}, (4, 64)),
            ({"cutoff_low": 1e6, "cutoff_high": 49e6, "fs": FS}, (9, 300)),
            ({"cutoff_low": 1.0, "cutoff_high": 3.0, "fs": 8.0}, (10, 2))]
NORMALIZE_CASES = [({}, (12, 200)), ({"mode": "max"}, (12, 200)), ({"mode": "zscore"}, (3, 50)),
                   ({"mode": "minmax"}, (10, 1))]
SAVGOL_CASES = [({}, (12, 200)), ({"window_length": 11, "polyorder": 3}, (4, 100)),
                ({"window_length": 31, "polyorder": 5}, (9, 300)), ({"window_length": 3, "polyorder": 0}, (10, 3)),
                ({"window_length": 101, "polyorder": 4}, (6, 101)), ({"window_length": 1, "polyorder": 0}, (2, 7))]
MEDFILT_CASES = [({}, (12, 200)), ({"kernel_size": 5}, (10, 50)), ({"kernel_size": 7}, (3, 9)),
                 ({"kernel_size": 9}, (9, 60)), ({"kernel_size": 11}, (10, 40)), ({"kernel_size": 25}, (2, 13)),
                 ({"kernel_size": 9}, (10, 3)), ({"kernel_size": 41}, (4, 5)), ({"kernel_size": 3}, (10, 1))]
GATE_CASES = [({}, (5, 20)), ({"start": 2}, (10, 10)), ({"start": 3, "end": 7}, (12, 10)),
              ({"start": 9, "end": 10}, (2, 10))]
DETREND_CASES = [({}, (12, 200)), ({}, (3, 2)), ({}, (9, 3))]
ENVELOPE_CASES = [({}, (12, 256)), ({}, (10, 199)), ({}, (3, 2)), ({}, (9, 1))]
MOVING_AVERAGE_CASES = [({}, (12, 200)), ({"window": 3}, (3, 3)), ({"window": 4}, (10, 4)),
                        ({"window": 8}, (9, 50)), ({"window": 6}, (2, 5)), ({"window": 0}, (4, 6)),
                        ({"window": 1}, (3, 4))]



def case_id(name, kwargs, shape):
    args = ",".join(f"{k}={v:g}" if isinstance(v, float) else f"{k}={v}" for k, v in kwargs.items())
    return f"{name}({args})-{shape[0]}x{shape[1]}"


REFERENCE_CASES = [
    pytest.param(name, kwargs, shape, id=case_id(name, kwargs, shape))
    for name, table in [("lp", LP_CASES), ("bp", BP_CASES), ("normalize", NORMALIZE_CASES), ("savgol", SAVGOL_CASES),
                        ("medfilt", MEDFILT_CASES), ("gate", GATE_CASES), ("detrend", DETREND_CASES),
                        ("envelope", ENVELOPE_CASES), ("moving_average", MOVING_AVERAGE_CASES)]
    for kwargs, shape in table
]


@pytest.mark.parametrize("name, kwargs, shape", REFERENCE_CASES)
def test_matches_reference(name, kwargs, shape):
    x = signals(*shape, seed=sum(shape))
    ours = call(name, x, kwargs)
    ref = REFERENCES[name](x, **kwargs)
    if name in ("medfilt", "gate"):
        assert ours.dtype == np.float32
        np.testing.assert_array_equal(ours, ref)  # selections and copies are exact
    else:
        assert_close_to_peak(ours, ref, x)


# Hand-worked rows: (function, keyword arguments, input rows, expected rows).
IMPULSE = [[1, 0, 0, 0, 0, 0, 0, 0]]
SQUARES = [[float(j * j) for j in range(9)]]
COS_ROW = [np.cos(2 * np.pi * 3 * np.arange(32) / 32).tolist()]
SIN_ROW = [np.sin(2 * np.pi * 5 * np.arange(33) / 33).tolist()]
SAVGOL_IMPULSE = [[0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0]]
KNOWN_ROWS = [
    # Low-pass at fs / 4: b = (1/6, 1/2, 1/2, 1/6), a = (1, 0, 1/3, 0).
    ("lp", {"cutoff": FS / 4, "fs": FS}, IMPULSE, ss.lfilter([1 / 6, 1 / 2, 1 / 2, 1 / 6], [1, 0, 1 / 3, 0], IMPULSE[0])),
    ("lp", {"cutoff": 0.1 * FS, "fs": FS}, IMPULSE,
     ss.lfilter([0.0180989, 0.0542968, 0.0542968, 0.0180989], [1, -1.76004, 1.18289, -0.278060], IMPULSE[0])),
    ("bp", {"cutoff_low": 0.1 * FS, "cutoff_high": 0.3 * FS, "fs": FS}, [[1]], [[0.0985312]]),
    ("normalize", {"mode": "max"}, [[0, 0, 0], [1, -4, 2], [2, 1, -1], [8, 4, 2]],
     [[0, 0, 0], [0.25, -1, 0.5], [1, 0.5, -0.5], [1, 0.5, 0.25]]),
    ("normalize", {"mode": "zscore"}, [[0, 0, 0], [1, 2, 3]], [[0, 0, 0], [-1.2247449, 0, 1.2247449]]),
    ("normalize", {"mode": "minmax"}, [[5, 5, 5], [2, 4, 3]], [[0, 0, 0], [0, 1, 0.5]]),
    ("normalize", {}, [[7]], [[0]]),
    # NaN samples never become an extreme.
    ("normalize", {"mode": "max"}, [[np.nan, -4, 2]], [[np.nan, -1, 0.5]]),
    ("normalize", {"mode": "minmax"}, [[2, np.nan, 4, 3]], [[0, np.nan, 1, 0.5]]),
    ("detrend", {}, [[1, 3, 5, 7]], [[0, 0, 0, 0]]),
    ("detrend", {}, [[0, 0, 3]], [[0.5, -1, 0.5]]),
    ("detrend", {}, [[4], [-2]], [[4], [-2]]),
    ("moving_average", {"window": 3}, [[3, 6, 9]], [[3, 6, 5]]),
    ("moving_average", {"window": 4}, [[4, 8, 12, 16]], [[6, 10, 9, 7]]),  # x[k-1] .. x[k+2]
    ("moving_average", {"window": 5}, [[1, 2, 3, 4]], [[1, 2, 3, 4]]),
    ("moving_average", {"window": 0}, [[1, 2, 3]], [[0, 0, 0]]),
    ("medfilt", {"kernel_size": 3}, [[3, 1, 2, 9, 4]], [[1, 2, 2, 4, 9]]),
    ("medfilt", {"kernel_size": 5}, [[5, 1, 4]], [[4, 1, 4]]),
    ("medfilt", {"kernel_size": 1}, [[3, 1, 2]], [[3, 1, 2]]),
    # Longer than 2 * len - 1: the indices are reflected again until they fall inside the row.
    ("medfilt", {"kernel_size": 7}, [[5, 1, 4]], [[1, 4, 1]]),
    ("medfilt", {"kernel_size": 9}, [[5, 1, 4]], [[4, 1, 4]]),
    ("medfilt", {"kernel_size": 5}, [[7]], [[7]]),
    # A NaN ranks above every number.
    ("medfilt", {"kernel_size": 3}, [[1, np.nan, 3, 2]], [[np.nan, 3, 3, 3]]),
    ("medfilt", {"kernel_size": 11}, [[1, np.nan, 3, 2]], [[3, 3, 3, 3]]),
    ("savgol", {}, SAVGOL_IMPULSE, [[0, 0, 0, -3 / 35, 12 / 35, 17 / 35, 12 / 35, -3 / 35, 0, 0, 0]]),
    ("savgol", {}, SQUARES, SQUARES),
    ("savgol", {}, [[0, 0, 0, 10, 0, 0, 0]],
     [[-1.4285714, 1.7142857, 3.4285714, 4.8571429, 3.4285714, 1.7142857, -1.4285714]]),
    ("savgol", {"window_length": 3, "polyorder": 0}, [[1, 5, 2, 8, 3]], [[8 / 3, 8 / 3, 5, 13 / 3, 13 / 3]]),
    ("savgol", {"window_length": 2, "polyorder": 1}, [[1, 2, 3, 4, 5]], [[1, 1, 2, 3, 5]]),
    ("savgol", {"window_length": 4, "polyorder": 1}, [list(range(10))], [[0, 1, 1, 2, 3, 4, 5, 6, 8, 9]]),
    ("savgol", {"window_length": 5, "polyorder": 2}, [[1, -2, 4, 0, 3]],
     ss.savgol_filter([1.0, -2, 4, 0, 3], 5, 2, mode="interp")[None]),  # window_length == len
    ("envelope", {}, [[-3]], [[3]]),
    ("envelope", {}, [[2, -5]], [[2, 5]]),
    ("envelope", {}, [[-1.5] * 6], [[1.5] * 6]),
    ("envelope", {}, COS_ROW, [[1.0] * 32]),
    ("envelope", {}, SIN_ROW, [[1.0] * 33]),
    ("envelope", {}, [[0, 0, 0, 0], [1, np.nan, 2, 3], [1, 0, -1, 0]], [[0, 0, 0, 0], [np.nan] * 4, [1, 1, 1, 1]]),
    ("gate", {"start": 2}, [list(range(10))], [list(range(2, 10))]),
]


@pytest.mark.parametrize("name, kwargs, rows, expected", KNOWN_ROWS)
def test_hand_worked_rows(name, kwargs, rows, expected):
    ours = call(name, np.array(rows, dtype=np.float32), kwargs)
    # Several expected values are known to about six digits only.
    np.testing.assert_allclose(ours, np.asarray(expected, dtype=np.float64).reshape(ours.shape), rtol=0, atol=1e-5)


@pytest.mark.parametrize(
    "name, kwargs, unit_gain_at, zero_gain_at",
    [("lp", {"cutoff": 0.1 * FS, "fs": FS}, [0.0], [np.pi]),
     ("bp", {"cutoff_low": 0.1 * FS, "cutoff_high": 0.3 * FS, "fs": FS},
      # the prewarped band's geometric centre under the bilinear transform
      [2 * np.arctan2(np.sqrt(np.tan(0.1 * np.pi) * np.tan(0.3 * np.pi)) * 2 * FS, 2 * FS)], [0.0, np.pi])],
)
def test_filter_gain_at_reference_frequencies(name, kwargs, unit_gain_at, zero_gain_at):
    impulse = np.zeros((1, 4096), dtype=np.float32)
    impulse[0, 0] = 1
    h = call(name, impulse, kwargs)[0].astype(np.float64)

    def gain(w):
        return abs(np.sum(h * np.exp(-1j * w * np.arange(h.size))))

    for w in unit_gain_at:
        assert gain(w) == pytest.approx(1, abs=1e-5)
    for w in zero_gain_at:
        assert gain(w) == pytest.approx(0, abs=1e-5)


def test_lowpass_of_a_constant_starts_at_b0_and_rows_are_independent():
    x = np.full((3, 400), 2.0, dtype=np.float32)
    x[1] = -1.0
    y = pp.lp(x, 0.1 * FS, FS)
    b0 = 0.0180989
    np.testing.assert_allclose(y[:, 0], b0 * x[:, 0], rtol=1e-5)
    np.testing.assert_allclose(y[:, -1], x[:, -1], rtol=1e-6)
    np.testing.assert_array_equal(y[0], y[2])  # no state carried from one row to the next


def test_a_nan_sampling_rate_passes_the_checks_and_gives_nan():
    x = signals(2, 10)
    assert np.isnan(pp.lp(x, 1e6, np.nan)).all()
    assert np.isnan(pp.bp(x, 1e6, 2e6, np.nan)).all()


# (function, positional arguments after data, shape of data, message), in the order the kernels test them.
ERRORS = [
    ("lp", (1e6, FS), (3, 0), EMPTY),
    ("lp", (0.0, FS), (3, 0), EMPTY),  # empty rows are reported before the cut-off
    ("lp", (0.0, FS), (2, 8), LP_RANGE),
    ("lp", (-1.0, FS), (2, 8), LP_RANGE),
    ("lp", (FS / 2, FS), (2, 8), LP_RANGE),
    ("lp", (np.nan, FS), (2, 8), LP_RANGE),
    ("lp", (1e6, FS), (0, 0), EMPTY),
    ("bp", (1e6, 2e6, FS), (3, 0), EMPTY),
    ("bp", (2e6, 1e6, FS), (3, 0), EMPTY),
    ("bp", (0.0, 2e6, FS), (2, 8), BP_RANGE),
    ("bp", (2e6, 2e6, FS), (2, 8), BP_RANGE),
    ("bp", (3e6, 2e6, FS), (2, 8), BP_RANGE),
    ("bp", (1e6, FS / 2, FS), (2, 8), BP_RANGE),
    ("bp", (np.nan, 2e6, FS), (2, 8), BP_RANGE),
    ("bp", (1e6, np.nan, FS), (2, 8), BP_RANGE),
    ("normalize", ("MAX",), (2, 8), "Unknown normalization mode: MAX"),
    ("normalize", ("z-score",), (2, 8), "Unknown normalization mode: z-score"),
    ("normalize", ("",), (0, 0), "Unknown normalization mode: "),
    ("savgol", (5, 2), (3, 0), EMPTY),
    ("savgol", (9, 9), (3, 0), EMPTY),
    ("savgol", (5, 2), (3, 4), SAVGOL_LENGTH),
    ("savgol", (5, 7), (3, 4), SAVGOL_LENGTH),  # the length is tested before the order
    ("savgol", (5, 5), (3, 8), SAVGOL_ORDER),
    ("savgol", (0, 0), (3, 8), SAVGOL_ORDER),
    ("medfilt", (4,), (2, 8), ODD_KERNEL),
    ("medfilt", (0,), (2, 8), ODD_KERNEL),
    ("medfilt", (4,), (2, 0), ODD_KERNEL),  # the parity is tested before the length
    ("medfilt", (3,), (2, 0), EMPTY),
    ("gate", (5, 5), (2, 10), "Invalid gate range [5:5] for signal length 10."),
    ("gate", (0, 0), (2, 0), "Invalid gate range [0:0] for signal length 0."),
    ("gate", (0, 11), (2, 10), "Invalid gate range [0:11] for signal length 10."),
    ("gate", (11, 0), (2, 10), "Invalid gate range [11:10] for signal length 10."),
    ("gate", (7, 3), (0, 10), "Invalid gate range [7:3] for signal length 10."),
    ("envelope", (), (2, 0), EMPTY),
    ("envelope", (), (0, 0), EMPTY),
]


@pytest.mark.parametrize("name, args, shape, message", ERRORS)
def test_errors(name, args, shape, message):
    x = np.zeros(shape, dtype=np.float32)
    with pytest.raises(ValueError, match=exact(message)):
        getattr(pp, name)(x, *args)


@pytest.mark.parametrize("kernel_size", [2**61 + 1, 2**63 + 1, 2**64 - 1])
def test_a_window_too_large_to_hold_fails_cleanly(kernel_size):
    with pytest.raises(MemoryError):
        pp.medfilt(signals(2, 5), kernel_size)


# Calls that no overload accepts: refused before any kernel runs.
REFUSED = [
    lambda x: pp.savgol(x, -1),
    lambda x: pp.medfilt(x, 2.5),
    lambda x: pp.gate(x, -1),
    lambda x: pp.moving_average(x, window=-3),
    lambda x: pp.normalize(x, b"max"),
    lambda x: pp.lp(x[0], 1e6, FS),
    lambda x: pp.lp(x[None], 1e6, FS),
    lambda x: pp.lp(x.tolist(), 1e6, FS),
    lambda x: pp.lp(None, 1e6, FS),
    lambda x: pp.lp(x, "1e6", FS),
    lambda x: pp.detrend(data=x),
    lambda x: pp.envelope(data=x),
    lambda x: pp.bp(x, 1e6, FS),
]


@pytest.mark.parametrize("refused", REFUSED)
def test_refused_arguments_raise_type_error(refused):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        refused(signals(3, 16))


def test_keyword_and_positional_forms():
    x = signals(3, 40)
    np.testing.assert_array_equal(pp.lp(data=x, cutoff=1e6, fs=1e8), pp.lp(x, 1e6, 1e8))
    np.testing.assert_array_equal(pp.savgol(x), pp.savgol(x, window_length=5, polyorder=2))
    np.testing.assert_array_equal(pp.normalize(x), pp.normalize(x, "minmax"))
    np.testing.assert_array_equal(pp.medfilt(x), pp.medfilt(x, kernel_size=3))
    np.testing.assert_array_equal(pp.gate(x, 2), pp.gate(x, start=2, end=0))
    np.testing.assert_array_equal(pp.moving_average(x), pp.moving_average(x, 5))
    assert pp.gate(x, 2).shape == (3, 38)


# One call per function, for the layout, ownership and thread tests.
CALLS = {
    "lp": {"cutoff": 5e6, "fs": FS},
    "bp": {"cutoff_low": 2e6, "cutoff_high": 20e6, "fs": FS},
    "normalize": {"mode": "zscore"},
    "savgol": {"window_length": 7, "polyorder": 3},
    "medfilt": {"kernel_size": 5},
    "gate": {"start": 3, "end": 60},
    "detrend": {},
    "envelope": {},
    "moving_average": {"window": 4},
}


@pytest.mark.parametrize("layout", ["fortran", "read-only", "float64", "strided", "int16"])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_input_layout_does_not_change_the_result(name, layout):
    x = signals(12, 80, seed=7)
    expected = call(name, x, CALLS[name])
    given = {
        "fortran": lambda: np.asfortranarray(x),
        "read-only": lambda: np.frombuffer(x.tobytes(), dtype=np.float32).reshape(x.shape),
        "float64": lambda: x.astype(np.float64),
        "strided": lambda: np.repeat(x, 2, axis=1)[:, ::2],
        "int16": lambda: np.round(x).astype(np.int16),
    }[layout]()
    if layout == "int16":
        expected = call(name, np.round(x).astype(np.float32), CALLS[name])
    before = given.copy()
    np.testing.assert_array_equal(call(name, given, CALLS[name]), expected)
    np.testing.assert_array_equal(given, before)  # the input is left as it was


@pytest.mark.parametrize("name", FUNCTIONS)
def test_result_is_a_new_array_that_owns_its_memory(name):
    x = signals(10, 64)
    out = call(name, x, CALLS[name])
    assert out.dtype == np.float32 and out.flags.c_contiguous and out.flags.writeable
    assert not np.shares_memory(out, x)
    kept = out.copy()
    out[...] = 0
    assert np.array_equal(x, signals(10, 64))
    del x
    out[...] = kept
    assert np.array_equal(out, kept)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_zero_rows_give_zero_rows(name):
    out = call(name, np.zeros((0, 64), dtype=np.float32), CALLS[name])
    assert out.shape == (0, 57 if name == "gate" else 64)


@pytest.mark.parametrize("name", ["normalize", "detrend", "moving_average"])
def test_zero_length_rows_are_accepted_where_nothing_needs_them(name):
    out = call(name, np.zeros((3, 0), dtype=np.float32), CALLS[name])
    assert out.shape == (3, 0)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_small_matrices_take_the_serial_path_with_the_same_result(name):
    x = signals(20, 90, seed=11)
    full = call(name, x, CALLS[name])
    for rows in (1, 4, 8):  # below both row thresholds (5 and 9) and between them
        np.testing.assert_array_equal(call(name, x[:rows], CALLS[name]), full[:rows])


THREADS_SCRIPT = """
import sys
import numpy as np
from _veltrix import preprocessing as pp
calls = {calls!r}
x = (np.random.default_rng(5).standard_normal((301, 257)) * 40).astype(np.float32)
sys.stdout.buffer.write(b"".join(getattr(pp, name)(x, **kwargs).tobytes() for name, kwargs in calls.items()))
"""


def test_results_do_not_depend_on_the_thread_count():
    def run(threads):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        return subprocess.run([sys.executable, "-c", THREADS_SCRIPT.format(calls=CALLS)], env=env,
                              capture_output=True, check=True).stdout

    one = run(1)
    assert len(one) > 0
    assert run(3) == one
    assert run(8) == one


SIGNATURES = {
    "lp": ("def lp(data: numpy.typing.NDArray[numpy.float32], cutoff: float, fs: float) "
           "-> numpy.typing.NDArray[numpy.float32]", "Butterworth low-pass filter."),
    "bp": ("def bp(data: numpy.typing.NDArray[numpy.float32], cutoff_low: float, cutoff_high: float, fs: float) "
           "-> numpy.typing.NDArray[numpy.float32]", "Butterworth band-pass filter."),
    "normalize": ("def normalize(data: numpy.typing.NDArray[numpy.float32], mode: str = 'minmax') "
                  "-> numpy.typing.NDArray[numpy.float32]",
                  "Normalize each signal with 'max', 'zscore' or 'minmax'."),
    "savgol": ("def savgol(data: numpy.typing.NDArray[numpy.float32], window_length: int = 5, polyorder: int = 2) "
               "-> numpy.typing.NDArray[numpy.float32]", "Savitzky-Golay smoothing filter."),
    "medfilt": ("def medfilt(data: numpy.typing.NDArray[numpy.float32], kernel_size: int = 3) "
                "-> numpy.typing.NDArray[numpy.float32]", "Median filter with an odd kernel size."),
    "gate": ("def gate(data: numpy.typing.NDArray[numpy.float32], start: int = 0, end: int = 0) "
             "-> numpy.typing.NDArray[numpy.float32]", "Keep the samples from ``start`` to ``end`` of every signal."),
    "detrend": ("def detrend(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]",
                "Remove a linear trend from every signal."),
    "envelope": ("def envelope(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]",
                 "Hilbert envelope of every signal."),
    "moving_average": ("def moving_average(data: numpy.typing.NDArray[numpy.float32], window: int = 5) "
                       "-> numpy.typing.NDArray[numpy.float32]",
                       "Moving-average smoothing with the given window size."),
}


def test_functions_are_registered_in_order():
    assert [k for k in vars(pp) if not k.startswith("__")] == FUNCTIONS
    assert _veltrix.preprocessing is pp


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature_and_docstring(name):
    signature, summary = SIGNATURES[name]
    lines = getattr(pp, name).__doc__.splitlines()
    assert lines[0] == signature.removeprefix("def ")
    assert lines[2] == summary
    if name in ("detrend", "envelope"):
        assert len(lines) == 3
    else:
        assert "Parameters" in lines and "    Signals of shape (n_signals, scanlen)." in lines
