"""Savitzky-Golay and Butterworth accuracy against stable float64 fits and second-order sections."""

import numpy as np
import pytest
import scipy.signal as ss

from _veltrix import SAMDataset
from _veltrix import preprocessing as pp
from helpers import make_scan

# Largest error allowed, relative to the peak of each reference row.
ACCURACY = 1e-5
# Unchanged up to the rounding of the float32 output (and of the input, amplified at most a few
# times by a least-squares fit over the window).
ROUNDING = 2.0**-20


def normal_rows(rows, cols, seed):
    return np.random.default_rng(seed).standard_normal((rows, cols)).astype(np.float32)


def assert_rows_close(ours, ref, rel):
    """Finite float32 results, each row within rel times the peak of its reference row."""
    assert ours.dtype == np.float32 and ours.shape == ref.shape
    assert np.isfinite(ours).all()
    err = np.max(np.abs(ours.astype(np.float64) - ref), axis=1)
    peak = np.max(np.abs(ref), axis=1)
    assert np.all(err <= rel * peak), f"worst relative error {np.max(err / peak):.3g}"


# ---- Savitzky-Golay reference ----------------------------------------------------------------
#
# The fit of degree p to a window of w samples is the orthogonal projection onto the polynomials
# of degree <= p sampled at the window's positions, so the outputs (always evaluated at positions
# of the window) are rows of the hat matrix Q Q^T applied to the window. Q comes from Vandermonde
# with Arnoldi on positions scaled to [-1, 1], which stays orthonormal to rounding at any degree.


def fit_basis(w, degree):
    """Orthonormal basis (w x (degree + 1)) of the polynomials of degree <= degree on w points."""
    s = np.linspace(-1.0, 1.0, w)
    q = np.empty((w, degree + 1))
    q[:, 0] = 1 / np.sqrt(w)
    for k in range(1, degree + 1):
        v = s * q[:, k - 1]
        for _ in range(2):  # Gram-Schmidt twice keeps the columns orthogonal to rounding
            v -= q[:, :k] @ (q[:, :k].T @ v)
        q[:, k] = v / np.linalg.norm(v)
    return q


def savgol_reference(x, w, p, basis=None):
    """The filter in float64 with its window rules: interior outputs from the window around
    them (for an even w, samples j - w/2 .. j + w/2 - 1 evaluated at sample j - 1), the first and
    last w // 2 outputs from the fits to the first and last windows. basis may hold more columns
    than p + 1 (the Arnoldi basis of a higher degree starts with that of degree p)."""
    q = (fit_basis(w, p) if basis is None else basis)[:, :p + 1]
    x = np.asarray(x, dtype=np.float64)
    n = x.shape[1]
    half = w // 2
    y = np.empty_like(x)
    at = half if w % 2 else half - 1
    if n - 2 * half > 0:
        windows = np.lib.stride_tricks.sliding_window_view(x, w, axis=1)[:, :n - 2 * half]
        y[:, half:n - half] = windows @ (q @ q[at])
    y[:, :half] = x[:, :w] @ (q @ q[:half].T)
    y[:, n - half:] = x[:, n - w:] @ (q @ q[w - half:].T)
    return y


@pytest.mark.parametrize("w, p", [(31, 3), (11, 4), (5, 2), (201, 30), (200, 30), (64, 17), (13, 12)])
def test_savgol_reference_agrees_with_independent_fits(w, p):
    q = fit_basis(w, p)
    # Householder QR of a Chebyshev Vandermonde matrix spans the same space.
    qr, _ = np.linalg.qr(np.polynomial.chebyshev.chebvander(np.linspace(-1.0, 1.0, w), p))
    np.testing.assert_allclose(q @ q.T, qr @ qr.T, rtol=0, atol=1e-13)
    if w % 2 and p <= 4:  # SciPy's own coefficients are accurate only at low orders
        x = normal_rows(3, 300, seed=w).astype(np.float64)
        np.testing.assert_allclose(savgol_reference(x, w, p), ss.savgol_filter(x, w, p, axis=1, mode="interp"),
                                   rtol=0, atol=1e-12)
    # The even-window shift, on a line: 0, 1, 1, 2, ..., 6, 8, 9.
    np.testing.assert_allclose(savgol_reference([np.arange(10.0)], 4, 1)[0], [0, 1, 1, 2, 3, 4, 5, 6, 8, 9],
                               atol=1e-12)


# (window_length, polyorder, row length): high orders, long and even windows, a window as long as
# the row, and an even window one sample shorter than the row (a single interior output).
SAVGOL_HARD = [(11, 10, 200), (13, 12, 211), (21, 20, 250), (31, 9, 200), (41, 12, 300), (51, 12, 200),
               (101, 20, 333), (201, 30, 400), (200, 30, 400), (64, 17, 256), (5, 2, 200), (31, 3, 200),
               (201, 30, 201), (64, 17, 64), (200, 30, 201)]


@pytest.mark.parametrize("w, p, n", SAVGOL_HARD, ids=[f"w{w}-p{p}-n{n}" for w, p, n in SAVGOL_HARD])
def test_savgol_matches_a_stable_fit(w, p, n):
    x = normal_rows(6, n, seed=w * 100 + p)
    assert_rows_close(pp.savgol(x, w, p), savgol_reference(x, w, p), ACCURACY)


def test_savgol_matches_a_stable_fit_for_every_window_and_order():
    """Every window length 1 .. 201 with every order up to 30 below it."""
    x = normal_rows(2, 233, seed=3)
    failures = []
    for w in range(1, 202):
        basis = fit_basis(w, min(w - 1, 30))
        for p in range(min(w - 1, 30) + 1):
            ref = savgol_reference(x, w, p, basis)
            ours = pp.savgol(x, w, p)
            err = np.max(np.abs(ours - ref)) / np.max(np.abs(ref))
            if not err <= ACCURACY:  # NaN fails too
                failures.append((err, w, p))
    assert not failures, f"{len(failures)} (window, order) pairs off, worst: " + ", ".join(
        f"({w}, {p}): {err:.3g}" for err, w, p in sorted(failures, reverse=True)[:10])


def interpolated(x, w):
    """What a fit that passes through every sample of its window gives: the samples themselves,
    except that for an even w each interior output j is the value at sample j - 1."""
    y = x.astype(np.float64)
    half = w // 2
    if w % 2 == 0 and x.shape[1] > w:
        y[:, half:-half] = x[:, half - 1:-half - 1]
    return y


FULL_ORDER = [(w, w + extra) for w in (1, 2, 3, 11, 13, 21, 50, 101, 201) for extra in (0, 29)]


@pytest.mark.parametrize("w, n", FULL_ORDER, ids=[f"w{w}-n{n}" for w, n in FULL_ORDER])
def test_savgol_of_order_one_below_the_window_interpolates(w, n):
    x = np.vstack([normal_rows(5, n, seed=w), np.eye(n, dtype=np.float32)[[0, w // 2, n - 1]]])
    assert_rows_close(pp.savgol(x, w, w - 1), interpolated(x, w), 2.0**-23)


# (window_length, polyorder, degree of the row's polynomial, row length)
POLYNOMIAL_ROWS = [(5, 2, 2, 40), (4, 1, 1, 30), (2, 1, 1, 9), (31, 3, 0, 100), (11, 10, 10, 120),
                   (13, 12, 7, 60), (31, 9, 9, 200), (51, 12, 12, 230), (101, 20, 20, 300), (201, 30, 30, 400),
                   (200, 30, 30, 350), (64, 17, 17, 256), (201, 30, 30, 201)]


@pytest.mark.parametrize("w, p, degree, n", POLYNOMIAL_ROWS,
                         ids=[f"w{w}-p{p}-deg{d}-n{n}" for w, p, d, n in POLYNOMIAL_ROWS])
def test_savgol_reproduces_polynomials_up_to_its_order(w, p, degree, n):
    # Chebyshev series in positions scaled to [-1, 1]: values of order one at any degree.
    coef = np.random.default_rng(degree).standard_normal((4, degree + 1))
    x = np.polynomial.chebyshev.chebval(np.linspace(-1.0, 1.0, n), coef.T).astype(np.float32)
    # every window's fit is the polynomial itself
    assert_rows_close(pp.savgol(x, w, p), interpolated(x, w), ROUNDING)


# ---- Butterworth filters against second-order sections ---------------------------------------

def sos_reference(name, x, *args):
    if name == "lp":
        cutoff, fs = args
        sos = ss.butter(3, cutoff, fs=fs, output="sos")
    else:
        lo, hi, fs = args
        sos = ss.butter(3, [lo, hi], btype="band", fs=fs, output="sos")
    return ss.sosfilt(sos, np.asarray(x, dtype=np.float64), axis=1)


FS = 100e6
FILTER_HARD = [
    ("bp", (5e6, 20e6, FS)),
    ("bp", (1e6, 2e6, 500e6)),
    ("bp", (0.2e6, 0.4e6, 500e6)),
    ("bp", (10e3, 100e3, FS)),
    ("bp", (1e3, 10e3, FS)),  # lo = 1e-5 fs
    ("bp", (0.45 * FS, 0.499 * FS, FS)),
    ("bp", (1e3, 0.499 * FS, FS)),  # from 1e-5 fs to just below Nyquist
    ("lp", (1e3, 500e6)),
    ("lp", (1e-5 * FS, FS)),
    ("lp", (0.499 * FS, FS)),
    ("lp", (0.4999 * FS, FS)),
]
# Band edges over the whole permitted range (fs = 1): lo from 1e-5 fs up, hi from 1.05 lo to 1000 lo
# and just below fs / 2.
FILTER_GRID = [("bp", (lo, hi, 1.0)) for lo in (1e-5, 1e-4, 1e-3, 1e-2, 0.1, 0.4)
               for hi in sorted({lo * r for r in (1.05, 2, 10, 100, 1000) if lo * r < 0.5} | {0.499})] + [
    ("lp", (c, 1.0)) for c in (1e-4, 1e-3, 1e-2, 0.1, 0.25, 0.45)]


@pytest.fixture(scope="module")
def noise():
    return normal_rows(3, 20_000, seed=20)


@pytest.mark.parametrize("name, args", FILTER_HARD + FILTER_GRID,
                         ids=[f"{n}-" + "-".join(f"{a:g}" for a in args) for n, args in FILTER_HARD + FILTER_GRID])
def test_filter_matches_second_order_sections(noise, name, args):
    assert_rows_close(getattr(pp, name)(noise, *args), sos_reference(name, noise, *args), ACCURACY)


@pytest.mark.parametrize("args, n", [((0.2e6, 0.4e6, 500e6), 100_000), ((10e3, 100e3, FS), 100_000),
                                     ((1e3, 10e3, FS), 1_000_000)],
                         ids=["0.2-0.4MHz-at-500MHz", "10-100kHz-at-100MHz", "1-10kHz-at-100MHz"])
def test_narrow_band_impulse_response_dies_away(args, n):
    impulse = np.zeros((1, n), dtype=np.float32)
    impulse[0, 0] = 1
    h = pp.bp(impulse, *args)[0].astype(np.float64)
    assert np.isfinite(h).all()
    peak = np.max(np.abs(sos_reference("bp", impulse, *args)))
    assert np.max(np.abs(h)) == pytest.approx(peak, rel=ACCURACY)
    assert np.max(np.abs(h[-n // 10:])) <= 1e-6 * peak  # the reference's tail is below 1e-11


# ---- the dataset strategies reach the same kernels ------------------------------------------

@pytest.fixture
def long_ds():
    """Two cubes of 1 x 3 and 1 x 2 positions with scan lengths 6000 and 5000 (padded)."""
    names = ["healthy", "crack"]
    return SAMDataset([make_scan(1, 3, 6000, labels=[0, 1, 0], names=names, resolution=25.0, seed=4),
                       make_scan(1, 2, 5000, labels=[1, 0], names=names, resolution=25.0, seed=5)])


# (strategy, keyword arguments, the same computation through the preprocessing functions)
HARD_STRATEGIES = [
    ("savgol", {"window_length": 201, "polyorder": 30}, lambda X: pp.savgol(X, 201, 30)),
    ("savgol", {"window_length": 64, "polyorder": 17}, lambda X: pp.savgol(X, 64, 17)),
    ("savgol", {"window_length": 13, "polyorder": 12}, lambda X: pp.savgol(X, 13, 12)),
    ("bp", {"cutoff_low": 1e3, "cutoff_high": 10e3, "fs": FS}, lambda X: pp.bp(X, 1e3, 10e3, FS)),
    ("bp", {"cutoff_low": 0.2e6, "cutoff_high": 0.4e6, "fs": 500e6}, lambda X: pp.bp(X, 0.2e6, 0.4e6, 500e6)),
    ("bp", {"cutoff_low": 0.45 * FS, "cutoff_high": 0.499 * FS, "fs": FS},
     lambda X: pp.bp(X, 0.45 * FS, 0.499 * FS, FS)),
    ("lp", {"cutoff": 1e3, "fs": 500e6}, lambda X: pp.lp(X, 1e3, 500e6)),
    ("lp", {"cutoff": 0.4999 * FS, "fs": FS}, lambda X: pp.lp(X, 0.4999 * FS, FS)),
]


@pytest.mark.parametrize("strategy, kwargs, same", HARD_STRATEGIES,
                         ids=[f"{s}-" + "-".join(f"{v:g}" for v in kw.values()) for s, kw, _ in HARD_STRATEGIES])
def test_dataset_strategy_matches_the_function_on_hard_arguments(long_ds, strategy, kwargs, same):
    expected = same(long_ds.X)
    long_ds._preprocess(strategy, **kwargs)
    np.testing.assert_array_equal(long_ds.X, expected)
