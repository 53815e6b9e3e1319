"""The utils submodule: per-row statistics, one signal's spectrum and a time axis, against NumPy and SciPy."""

import math

import numpy as np
import pytest
import scipy.stats

import _veltrix
from helpers import exact

utils = _veltrix.utils
RTOL = 1e-12  # double precision from the same float32 values as the float64 references

# Row counts on both sides of the serial limit of the row loops (9 rows), and no rows.
SHAPES = [(0, 16), (1, 1000), (8, 257), (9, 64), (40, 1001)]


def signals(rows, cols, seed=0, offset=0.0):
    return (np.random.default_rng(seed).standard_normal((rows, cols)) + offset).astype(np.float32)


def spectra(rows, cols, seed=0):
    """Positive PSD-like rows spanning a few decades."""
    return np.random.default_rng(seed).exponential(1.0, (rows, cols)).astype(np.float32) ** 3


def assert_close(ours, reference, rtol=RTOL):
    assert ours.dtype == np.float64
    assert ours.shape == reference.shape
    np.testing.assert_allclose(ours, reference, rtol=rtol, atol=0)


def one_row(values):
    return np.array([values], dtype=np.float32)


# ---- kurt ---------------------------------------------------------------------------------

@pytest.mark.parametrize("rows, cols, offset", [
    *[(r, c, 0.0) for r, c in SHAPES],
    (12, 500, 1000.0),  # large mean: central moments, not raw ones
    (10, 2, 0.0),
])
def test_kurt_matches_scipy(rows, cols, offset):
    x = signals(rows, cols, offset=offset)
    reference = scipy.stats.kurtosis(x.astype(np.float64), axis=1, fisher=False, bias=True)
    assert_close(utils.kurt(x), reference, rtol=1e-10)


@pytest.mark.parametrize("x, expected", [
    pytest.param(np.tile(np.float32([0, 2]), (3, 50)), [1.0] * 3, id="two-values"),
    # (49 * 0.1) * (1 / 49) is not 0.1: the mean must still come out exact.
    pytest.param(np.full((2, 49), 0.1, np.float32), [np.nan] * 2, id="constant-0.1-of-49"),
    pytest.param(np.full((10, 1000), -7.3, np.float32), [np.nan] * 10, id="constant-rows"),
    pytest.param(np.float32([[5], [0], [-1]]), [np.nan] * 3, id="one-column"),
    pytest.param(np.zeros((4, 0), np.float32), [np.nan] * 4, id="zero-columns"),
])
def test_kurt_special_rows(x, expected):
    np.testing.assert_array_equal(utils.kurt(x), np.array(expected))


# ---- time_index ----------------------------------------------------------------------------

@pytest.mark.parametrize("tzero, delta_t, num, expected", [
    (0.0, 1.0, 5, [0.0, 0.25, 0.5, 0.75, 1.0]),
    (7.5, 3.0, 1, [7.5]),
    (7.5, 3.0, 0, []),
    (5.0, -5.0, 3, [5.0, 2.5, 0.0]),
    (2, 4, 3, [2.0, 4.0, 6.0]),  # ints convert to float
])
def test_time_index_values(tzero, delta_t, num, expected):
    t = utils.time_index(tzero, delta_t, num)
    assert t.dtype == np.float64
    np.testing.assert_array_equal(t, np.array(expected, dtype=np.float64))


@pytest.mark.parametrize("tzero, delta_t, num", [(-12.0, 80.0, 1001), (1500.0, 0.02, 64), (0.0, 1e-6, 2),
                                                  (0.1, 0.7, 7), (math.inf, 1.0, 3)])
def test_time_index_is_tzero_plus_scaled_span(tzero, delta_t, num):
    t = utils.time_index(tzero, delta_t, num)
    # The step is formed from the span, never from tzero + delta_t - tzero.
    np.testing.assert_array_equal(t, tzero + (delta_t * np.arange(num, dtype=np.float64)) * (1.0 / (num - 1)))
    if math.isfinite(tzero):
        np.testing.assert_allclose(t, np.linspace(tzero, tzero + delta_t, num), rtol=1e-14, atol=0)


@pytest.mark.parametrize("args, error", [
    ((0.0, 1.0, -1), TypeError),
    ((0.0, 1.0, 2.5), TypeError),
    (("0", 1.0, 5), TypeError),
    ((0.0, 1.0, 2**62), ValueError),  # more values than a vector can hold
])
def test_time_index_invalid(args, error):
    with pytest.raises(error):
        utils.time_index(*args)


# ---- fft_spec ------------------------------------------------------------------------------

@pytest.mark.parametrize("n, d", [(1, 1.0), (2, 1.0), (5, 0.5), (1000, 1e-8), (1001, 2.0)])
def test_fft_spec_matches_numpy(n, d):
    x = signals(1, n)[0]
    magnitude, freqs = utils.fft_spec(x, d)
    reference = np.abs(np.fft.rfft(x.astype(np.float64)))
    assert magnitude.dtype == freqs.dtype == np.float64
    assert magnitude.shape == freqs.shape == (n // 2 + 1,)
    np.testing.assert_allclose(magnitude, reference, rtol=0, atol=1e-12 * reference.max())
    np.testing.assert_allclose(freqs, np.fft.rfftfreq(n, d), rtol=1e-15, atol=0)


@pytest.mark.parametrize("x, d, magnitude, freqs", [
    pytest.param([1, 2, 3, 4], 1.0, [10, 8**0.5, 2], [0, 0.25, 0.5], id="known-bins"),
    pytest.param([], 1.0, [0.0], [np.nan], id="empty"),
    pytest.param([1, 1, 1], 0.0, [3, 0], [np.nan, np.inf], id="d-zero"),
])
def test_fft_spec_edges(x, d, magnitude, freqs):
    m, f = utils.fft_spec(np.array(x, dtype=np.float32), d)
    np.testing.assert_allclose(m, magnitude, rtol=1e-15, atol=1e-15)
    np.testing.assert_array_equal(f, np.array(freqs))


def test_fft_spec_default_spacing_is_one():
    x = signals(1, 64)[0]
    for default, explicit in zip(utils.fft_spec(x), utils.fft_spec(x, d=1.0)):
        np.testing.assert_array_equal(default, explicit)


# ---- spectral_entropy ----------------------------------------------------------------------

def entropy_skipping_nonpositive(psd, base):
    """The entropy of each row normalised to unit sum, over its positive bins only."""
    p = psd.astype(np.float64) / psd.astype(np.float64).sum(axis=1, keepdims=True)
    terms = np.where(p > 0, p * np.log(np.where(p > 0, p, 1.0)), 0.0)
    return -terms.sum(axis=1) / np.log(base)


@pytest.mark.parametrize("rows, cols", SHAPES)
@pytest.mark.parametrize("base", [2.0, np.e, 10.0])
def test_spectral_entropy_matches_scipy(rows, cols, base):
    psd = spectra(rows, cols)
    psd[:, ::7] = 0  # empty bins
    reference = scipy.stats.entropy(psd.astype(np.float64), base=base, axis=1)
    assert_close(utils.spectral_entropy(psd, base), reference)


def test_spectral_entropy_skips_negative_bins():
    psd = spectra(12, 300)
    psd[::2, 5] = -3.0
    assert_close(utils.spectral_entropy(psd, 2.0), entropy_skipping_nonpositive(psd, 2.0))


@pytest.mark.parametrize("psd, base, expected", [
    pytest.param(np.zeros((3, 8), np.float32), 2.0, [0.0] * 3, id="zero-rows"),
    pytest.param(np.full((2, 2), 0.5, np.float32), 2.0, [1.0] * 2, id="two-flat-bins"),
    pytest.param(np.full((1, 10), 4.0, np.float32), 10.0, [1.0], id="ten-flat-bins-base-10"),
    pytest.param(np.full((1, 4), 3.0, np.float32), np.e, [np.log(4)], id="four-flat-bins-base-e"),
    pytest.param(np.float32([[0, 0, 5, 0]]), 2.0, [0.0], id="one-bin"),
    pytest.param(np.zeros((5, 0), np.float32), 2.0, [0.0] * 5, id="zero-columns"),
])
def test_spectral_entropy_edges(psd, base, expected):
    np.testing.assert_allclose(utils.spectral_entropy(psd, base), expected, rtol=1e-14, atol=0)


def test_spectral_entropy_default_base_is_two():
    psd = spectra(10, 33)
    np.testing.assert_array_equal(utils.spectral_entropy(psd), utils.spectral_entropy(psd, base=2.0))


# ---- spectral_flatness ---------------------------------------------------------------------

def numpy_flatness(psd):
    x = psd.astype(np.float64)
    with np.errstate(invalid="ignore"):
        return np.exp(np.mean(np.log(x + 1e-10), axis=1)) / np.mean(x, axis=1)


@pytest.mark.parametrize("psd", [
    *[pytest.param(spectra(r, c), id=f"{r}x{c}") for r, c in SHAPES],
    pytest.param(np.where(spectra(10, 200) > 0.5, spectra(10, 200), 0), id="with-zero-bins"),
    # Terms from 1e-30 to 1e30: their product over a row overflows a double.
    pytest.param((10.0 ** np.random.default_rng(2).uniform(-30, 30, (9, 1000))).astype(np.float32),
                 id="sixty-decades"),
    pytest.param(one_row([1.0, -2.0, 3.0]), id="negative-bin"),
    pytest.param(one_row([1.0, np.nan, 3.0]), id="nan-bin"),
])
def test_spectral_flatness_matches_numpy(psd):
    assert_close(utils.spectral_flatness(psd), numpy_flatness(psd))


@pytest.mark.parametrize("psd, expected", [
    pytest.param(np.zeros((3, 8), np.float32), [0.0] * 3, id="zero-rows"),
    pytest.param(np.full((2, 16), 0.25, np.float32), [(0.25 + 1e-10) / 0.25] * 2, id="flat"),
    pytest.param(one_row([2.0, -2.0]), [0.0], id="zero-mean"),
    pytest.param(np.zeros((4, 0), np.float32), [np.nan] * 4, id="zero-columns"),
])
def test_spectral_flatness_edges(psd, expected):
    np.testing.assert_allclose(utils.spectral_flatness(psd), expected, rtol=1e-14, atol=0)


# ---- spectral_centroid ---------------------------------------------------------------------

def frequencies(cols):
    return np.linspace(0, 5e7, cols).astype(np.float32)


@pytest.mark.parametrize("rows, cols", SHAPES)
def test_spectral_centroid_matches_numpy(rows, cols):
    psd = spectra(rows, cols)
    freqs = frequencies(cols)
    # The products f * p are single precision, the sums double.
    reference = (freqs * psd).astype(np.float64).sum(axis=1) / psd.astype(np.float64).sum(axis=1)
    assert_close(utils.spectral_centroid(freqs, psd), reference)


@pytest.mark.parametrize("freqs, psd, expected", [
    pytest.param([1, 2, 3], np.zeros((2, 3)), [0.0, 0.0], id="silent-rows"),
    pytest.param([0.1, 3.1, 7.7], [[0, 0.7, 0]], [np.float32(3.1)], id="one-bin"),
    pytest.param([1, 3], [[1, 1], [3, 1]], [2.0, 1.5], id="weighted-mean"),
    pytest.param([], np.zeros((3, 0)), [0.0] * 3, id="zero-columns"),
])
def test_spectral_centroid_edges(freqs, psd, expected):
    out = utils.spectral_centroid(np.array(freqs, np.float32), np.array(psd, np.float32))
    np.testing.assert_allclose(out, expected, rtol=1e-7, atol=0)


# ---- spectral_energy_ratio -----------------------------------------------------------------

def numpy_energy_ratio(freqs, psd, critical_freq):
    x = psd.astype(np.float64)
    below = critical_freq > freqs.astype(np.float64)
    e_below = np.where(below, x, 0).sum(axis=1)
    e_above = np.where(below, 0, x).sum(axis=1)
    safe = np.where(e_below != 0, e_below, 1.0)
    return np.where(e_below != 0, e_above / safe, 0.0)


@pytest.mark.parametrize("rows, cols", SHAPES)
@pytest.mark.parametrize("critical_freq", [1.2e7, 4.9e7])
def test_spectral_energy_ratio_matches_numpy(rows, cols, critical_freq):
    psd = spectra(rows, cols)
    freqs = frequencies(cols)
    assert_close(utils.spectral_energy_ratio(freqs, psd, critical_freq),
                 numpy_energy_ratio(freqs, psd, critical_freq))


@pytest.mark.parametrize("freqs, psd, critical_freq, expected", [
    pytest.param([0, 1, 2, 3], [[1, 1, 1, 1]], 2.0, [1.0], id="bin-at-critical-counts-above"),
    pytest.param([0, 1, 2, 3], [[1, 1, 1, 1]], -1.0, [0.0], id="nothing-below"),
    pytest.param([0, 1, 2, 3], [[0, 0, 5, 5]], 2.0, [0.0], id="no-energy-below"),
    pytest.param([0, np.nan, 2], [[1, 1, 1]], 1.5, [2.0], id="nan-frequency-counts-above"),
    pytest.param([0, 2], [[np.inf, 1], [1, np.inf]], 1.0, [0.0, np.inf], id="infinite-bins"),
    pytest.param([], np.zeros((2, 0)), 1.0, [0.0] * 2, id="zero-columns"),
])
def test_spectral_energy_ratio_edges(freqs, psd, critical_freq, expected):
    out = utils.spectral_energy_ratio(np.array(freqs, np.float32), np.array(psd, np.float32), critical_freq)
    np.testing.assert_array_equal(out, np.array(expected))


# ---- shared: length checks, conversions, row loops, registration --------------------------

@pytest.mark.parametrize("name", ["spectral_centroid", "spectral_energy_ratio"])
@pytest.mark.parametrize("n_freqs, shape", [(5, (3, 4)), (3, (3, 4)), (4, (0, 5)), (1, (2, 0))])
def test_length_mismatch(name, n_freqs, shape):
    args = [frequencies(n_freqs), np.zeros(shape, np.float32)] + ([1.0] if name == "spectral_energy_ratio" else [])
    with pytest.raises(ValueError, match=exact(f"{name}: freqs/psd length mismatch")):
        getattr(utils, name)(*args)


# Each per-row function with the extra arguments after its matrix.
PER_ROW = {
    "kurt": lambda x: utils.kurt(x),
    "spectral_entropy": lambda x: utils.spectral_entropy(x, 2.0),
    "spectral_flatness": lambda x: utils.spectral_flatness(x),
    "spectral_centroid": lambda x: utils.spectral_centroid(frequencies(x.shape[-1]), x),
    "spectral_energy_ratio": lambda x: utils.spectral_energy_ratio(frequencies(x.shape[-1]), x, 2e7),
}


@pytest.mark.parametrize("name", PER_ROW)
def test_parallel_rows_equal_rows_alone(name):
    psd = spectra(400, 1000, seed=4)  # long enough for the threads to overlap
    psd[3, :] = 0  # a silent row
    psd[7, 10] = -1  # a row on the exact path of the logarithms
    whole = PER_ROW[name](psd)
    alone = np.concatenate([PER_ROW[name](psd[r:r + 1]) for r in range(len(psd))])
    np.testing.assert_array_equal(whole, alone)


@pytest.mark.parametrize("name", PER_ROW)
def test_matrix_conversions(name):
    psd = spectra(10, 40, seed=5)
    expected = PER_ROW[name](psd)
    readonly = psd.copy()
    readonly.flags.writeable = False
    for converted in (psd.astype(np.float64), np.asfortranarray(psd), readonly):
        np.testing.assert_array_equal(PER_ROW[name](converted), expected)
    with pytest.raises(TypeError):
        PER_ROW[name](psd[0])


def test_vector_conversions():
    x = signals(1, 40)[0]
    expected = utils.fft_spec(x)[0]
    np.testing.assert_array_equal(utils.fft_spec(x.astype(np.float64))[0], expected)
    np.testing.assert_array_equal(utils.fft_spec(x[::-1].copy()[::-1])[0], expected)
    with pytest.raises(TypeError):
        utils.fft_spec(x.reshape(4, 10))
    with pytest.raises(TypeError):
        utils.spectral_centroid(frequencies(4).reshape(2, 2), spectra(3, 4))


SIGNATURES = {
    "kurt": (
        "def kurt(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]",
        "Kurtosis of each signal (rows of ``data``).",
    ),
    "time_index": (
        "def time_index(tzero: float, delta_t: float, num: int) -> numpy.typing.NDArray[numpy.float64]",
        None,
    ),
    "fft_spec": (
        "def fft_spec(scan: numpy.typing.NDArray[numpy.float32], d: float = 1.0) -> "
        "tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]",
        "Magnitude spectrum and frequencies of a single signal.",
    ),
    "spectral_entropy": (
        "def spectral_entropy(psd: numpy.typing.NDArray[numpy.float32], base: float = 2.0) -> "
        "numpy.typing.NDArray[numpy.float64]",
        "Spectral entropy per row of a PSD matrix.",
    ),
    "spectral_flatness": (
        "def spectral_flatness(psd: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]",
        "Spectral flatness (geometric / arithmetic mean) per row of a PSD matrix.",
    ),
    "spectral_centroid": (
        "def spectral_centroid(freqs: numpy.typing.NDArray[numpy.float32], "
        "psd: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]",
        "Weighted mean frequency per row of a PSD matrix; silent rows return 0.",
    ),
    "spectral_energy_ratio": (
        "def spectral_energy_ratio(freqs: numpy.typing.NDArray[numpy.float32], "
        "psd: numpy.typing.NDArray[numpy.float32], critical_freq: float) -> numpy.typing.NDArray[numpy.float64]",
        None,
    ),
}


def test_functions_in_registration_order():
    own = [k for k in vars(utils) if not k.startswith("__")]
    assert own == list(SIGNATURES)


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_and_summary(name):
    signature, summary = SIGNATURES[name]
    lines = getattr(utils, name).__doc__.splitlines()
    assert lines[0] == signature.removeprefix("def ")
    assert lines[1] == ""
    if summary is not None:
        assert lines[2] == summary


# Keyword arguments for each function, in the order of its parameters.
KEYWORDS = {
    "kurt": {"data": one_row([1, 2, 3, 7])},
    "time_index": {"tzero": 1.0, "delta_t": 2.0, "num": 3},
    "fft_spec": {"scan": np.float32([1, 2, 4, 8]), "d": 2.0},
    "spectral_entropy": {"psd": one_row([1, 2, 5]), "base": 3.0},
    "spectral_flatness": {"psd": one_row([1, 2, 5])},
    "spectral_centroid": {"freqs": np.float32([1, 2, 3]), "psd": one_row([1, 2, 5])},
    "spectral_energy_ratio": {"freqs": np.float32([1, 2, 3]), "psd": one_row([1, 2, 5]), "critical_freq": 1.5},
}


@pytest.mark.parametrize("name", KEYWORDS)
def test_keywords_name_the_parameters(name):
    by_keyword = getattr(utils, name)(**KEYWORDS[name])
    by_position = getattr(utils, name)(*KEYWORDS[name].values())
    for k, p in zip(np.atleast_2d(by_keyword), np.atleast_2d(by_position)):
        np.testing.assert_array_equal(k, p)
