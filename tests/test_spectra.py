"""Short-time spectra of a scan (_compute_stft, psd, power_spectrogram) against scipy.signal."""

import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.signal as ss

import _veltrix
from helpers import exact, make_scan, random_samples

SAMPLERATE_MHZ = 50.0
FS = SAMPLERATE_MHZ * 1e6
RTOL_OF_PEAK = 1e-5  # float32 pipeline against a float64 reference


def one_line_scan(data, samplerate=SAMPLERATE_MHZ, tzero=0):
    """A one-line scan holding the int8 rows of data."""
    n_signals, scanlen = data.shape
    labels = _veltrix.SAMLabels() if n_signals == 0 else None  # no signals: no default labels
    return make_scan(1, n_signals, scanlen, data=data, labels=labels, samplerate=samplerate, tzero=tzero,
                     resolution=1.0)


def scipy_stft(x, fs, nperseg, noverlap):
    return ss.stft(x, fs, window="hann", nperseg=nperseg, noverlap=noverlap,
                   boundary=None, padded=False, detrend=False)


def scipy_psd(x, fs, nperseg, noverlap):
    return ss.welch(x, fs, window="hann", nperseg=nperseg, noverlap=noverlap,
                    detrend=False, scaling="density")


def scipy_spectrogram(x, fs, nperseg, noverlap):
    return ss.spectrogram(x, fs, window="hann", nperseg=nperseg, noverlap=noverlap,
                          detrend=False, mode="psd")


# method name -> (SciPy reference, message prefix of its checks, dtype of its main result)
METHODS = {
    "_compute_stft": (scipy_stft, "stft", np.complex64),
    "psd": (scipy_psd, "welch_psd", np.float32),
    "power_spectrogram": (scipy_spectrogram, "spectrogram_psd", np.float32),
}


def compute(scan, method, *args, **kwargs):
    return getattr(scan, method)(*args, **kwargs)


def sizes(scanlen, nperseg, noverlap):
    """(n_freqs, n_frames) of a segmentation."""
    return nperseg // 2 + 1, (scanlen - nperseg) // (nperseg - noverlap) + 1


def expected_shapes(method, n_signals, scanlen, nperseg, noverlap):
    n_freqs, n_frames = sizes(scanlen, nperseg, noverlap)
    if method == "psd":
        return [(n_freqs,), (n_signals, n_freqs)]
    return [(n_freqs,), (n_frames,), (n_signals, n_freqs, n_frames)]


def assert_close_to_peak(ours, ref):
    assert ours.shape == ref.shape
    peak = np.max(np.abs(ref))
    assert np.max(np.abs(ours.astype(ref.dtype) - ref)) <= RTOL_OF_PEAK * peak


def assert_matches_scipy(method, scan, data, nperseg, noverlap):
    ours = compute(scan, method, nperseg, noverlap)
    ref = METHODS[method][0](data.astype(np.float64), FS, nperseg, noverlap)
    assert [a.shape for a in ours] == expected_shapes(method, *data.shape, nperseg, noverlap)
    assert [a.dtype for a in ours] == [np.float32] * (len(ours) - 1) + [METHODS[method][2]]
    for o, r in zip(ours, ref):
        assert_close_to_peak(o, r)
    return ours


# (n_signals, scanlen, nperseg, noverlap): even and odd lengths, both overlap extremes, one
# frame, fewer than 5 signals (serial loops), and several blocks of 256 signals.
SEGMENTATIONS = [
    pytest.param(3, 1000, 256, 128, id="even-half-overlap-3-signals"),
    pytest.param(7, 1000, 255, 100, id="odd"),
    pytest.param(6, 500, 64, 0, id="no-overlap"),
    pytest.param(6, 300, 64, 63, id="hop-1"),
    pytest.param(4, 300, 33, 32, id="odd-hop-1"),
    pytest.param(5, 256, 256, 128, id="nperseg-is-scanlen"),
    pytest.param(2, 255, 255, 0, id="odd-nperseg-is-scanlen"),
    pytest.param(5, 40, 2, 1, id="nperseg-2"),
    pytest.param(600, 400, 64, 32, id="three-blocks"),
    pytest.param(257, 300, 128, 64, id="last-block-of-1"),
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("n_signals, scanlen, nperseg, noverlap", SEGMENTATIONS)
def test_random_signals_match_scipy(method, n_signals, scanlen, nperseg, noverlap):
    data = random_samples(n_signals, scanlen)
    assert_matches_scipy(method, one_line_scan(data), data, nperseg, noverlap)


@pytest.mark.parametrize("nperseg", [256, 255])
def test_sine_peaks_at_its_bin(nperseg):
    bins = np.array([5, 17, 40, 90])
    n = np.arange(2000)
    data = np.round(100 * np.sin(2 * np.pi * bins[:, None] * n / nperseg)).astype(np.int8)
    scan = one_line_scan(data)
    freqs, psd = assert_matches_scipy("psd", scan, data, nperseg, nperseg // 2)
    _, _, sxx = assert_matches_scipy("power_spectrogram", scan, data, nperseg, nperseg // 2)
    _, _, zxx = assert_matches_scipy("_compute_stft", scan, data, nperseg, nperseg // 2)
    np.testing.assert_array_equal(np.argmax(psd, axis=1), bins)
    np.testing.assert_allclose(freqs[bins], bins * FS / nperseg, rtol=1e-6)
    for cube in (sxx, np.abs(zxx)):
        np.testing.assert_array_equal(np.argmax(cube, axis=1), np.repeat(bins[:, None], cube.shape[2], axis=1))


@pytest.mark.parametrize("nperseg, noverlap", [(256, 128), (255, 0), (64, 63)])
def test_axes_and_the_stft_clock(nperseg, noverlap):
    tzero = 1500  # ns
    scanlen = 1000
    scan = one_line_scan(random_samples(4, scanlen), tzero=tzero)
    n_freqs, n_frames = sizes(scanlen, nperseg, noverlap)
    freqs = (np.arange(n_freqs) * FS / nperseg).astype(np.float32)
    centres = ((nperseg / 2 + np.arange(n_frames) * (nperseg - noverlap)) / FS).astype(np.float32)

    f_stft, t_stft, _ = scan._compute_stft(nperseg, noverlap)
    f_psd, _ = scan.psd(nperseg, noverlap)
    f_sxx, t_sxx, _ = scan.power_spectrogram(nperseg, noverlap)
    for f in (f_stft, f_psd, f_sxx):
        np.testing.assert_array_equal(f, freqs)
    # Only the STFT runs on the scan's clock; the spectrogram counts from each signal's start.
    np.testing.assert_array_equal(t_sxx, centres)
    offset = np.float32(scan.timescale[0] * 1e-9)
    assert scan.timescale[0] == tzero
    np.testing.assert_array_equal(t_stft, centres + offset)
    assert t_stft.dtype == np.float32


def test_one_frame_is_centred_on_the_half_sample():
    _, t, _ = one_line_scan(random_samples(2, 255)).power_spectrogram(255, 0)
    np.testing.assert_array_equal(t, np.array([127.5 / FS], dtype=np.float32))


@pytest.mark.parametrize("method", METHODS)
def test_nperseg_one_is_all_nan(method):
    # The one-point periodic Hann window is 0: both window sums vanish.
    out = compute(one_line_scan(random_samples(3, 20)), method, 1, 0)
    assert [a.shape for a in out] == expected_shapes(method, 3, 20, 1, 0)
    assert np.all(np.isnan(out[-1]))


@pytest.mark.parametrize("method", METHODS)
def test_samplerate_zero_is_not_rejected(method):
    data = random_samples(3, 100)
    out = compute(one_line_scan(data, samplerate=0.0), method, 16, 8)
    np.testing.assert_array_equal(out[0], np.zeros(9, np.float32))
    if method != "psd":
        assert not np.any(np.isfinite(out[1]))
    if method == "_compute_stft":
        # The transform itself does not depend on fs.
        np.testing.assert_array_equal(out[-1], one_line_scan(data)._compute_stft(16, 8)[-1])
    else:
        assert not np.any(np.isfinite(out[-1]))


@pytest.mark.parametrize("method", METHODS)
def test_scan_without_signals(method):
    out = compute(one_line_scan(np.zeros((0, 100), np.int8)), method, 16, 8)
    assert [a.shape for a in out] == expected_shapes(method, 0, 100, 16, 8)
    np.testing.assert_array_equal(out[0], (np.arange(9) * FS / 16).astype(np.float32))
    if method != "psd":
        assert np.all(out[1] > 0)


@pytest.mark.parametrize("method", METHODS)
def test_defaults_are_256_and_128(method):
    scan = one_line_scan(random_samples(2, 600))
    for default, explicit in zip(compute(scan, method), compute(scan, method, nperseg=256, noverlap=128)):
        np.testing.assert_array_equal(default, explicit)


INVALID = "invalid nperseg/noverlap"
TOO_LONG = "nperseg cannot be greater than the length of the signals."


# (nperseg, noverlap, message) on signals of 100 samples; the overlap check comes first.
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("nperseg, noverlap, message", [
    (16, 16, INVALID),
    (16, 17, INVALID),
    (0, 0, INVALID),
    (200, 300, INVALID),  # both wrong: overlap reported
    (101, 0, TOO_LONG),
    (101, 100, TOO_LONG),
])
def test_invalid_segmentation(method, nperseg, noverlap, message):
    scan = one_line_scan(random_samples(2, 100))
    prefix = METHODS[method][1]
    with pytest.raises(ValueError, match=exact(f"{prefix}: {message}")):
        compute(scan, method, nperseg, noverlap)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("kwargs", [{"nperseg": -1}, {"noverlap": -1}], ids=["nperseg", "noverlap"])
def test_negative_sizes_fail_conversion(method, kwargs):
    with pytest.raises(TypeError):
        compute(one_line_scan(random_samples(2, 100)), method, **kwargs)


SIGNATURES = {
    "_compute_stft": (
        "def _compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> tuple[numpy.typing.NDArray["
        "numpy.float32], numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.complex64]]",
        "Compute the one-sided Short-Time Fourier Transform (STFT) of every A-scan.",
    ),
    "psd": (
        "def psd(self, nperseg: int = 256, noverlap: int = 128) -> tuple[numpy.typing.NDArray[numpy.float32], "
        "numpy.typing.NDArray[numpy.float32]]",
        "Power spectral density of every A-scan via Welch's method.",
    ),
    "power_spectrogram": (
        "def power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> tuple[numpy.typing.NDArray["
        "numpy.float32], numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]",
        "Compute the power spectrogram of every A-scan.",
    ),
}


@pytest.mark.parametrize("method", METHODS)
def test_signature_and_summary(method):
    signature, summary = SIGNATURES[method]
    lines = getattr(_veltrix.SAMScan, method).__doc__.splitlines()
    assert lines[0] == signature.removeprefix("def ")
    assert lines[2] == summary


# (n_signals, scanlen, nperseg, noverlap) for the thread-count runs: a partial last group of
# signals, many groups, fewer signals than one group, odd lengths, hop 1 and no signals.
THREAD_CASES = [(300, 700, 256, 128), (1000, 400, 64, 32), (7, 700, 255, 254), (600, 300, 33, 32),
                (41, 90, 2, 1), (0, 300, 64, 32)]

THREADS_SCRIPT = f"""
import sys
import numpy as np
import _veltrix
out = []
for n_signals, scanlen, nperseg, noverlap in {THREAD_CASES!r}:
    data = np.random.default_rng(n_signals).integers(-128, 128, (n_signals, scanlen), dtype=np.int8)
    header = _veltrix.SAMHeader(n_signals, 1, scanlen, 50.0, 0, 1.0)
    labels = _veltrix.SAMLabels() if n_signals == 0 else None
    scan = _veltrix.SAMScan.from_data(data, header, samlabels=labels)
    for method in {list(METHODS)!r}:
        out += getattr(scan, method)(nperseg, noverlap)
sys.stdout.buffer.write(b"".join(a.tobytes() for a in out))
"""


def spectra_bytes(threads):
    """Every spectral result of THREAD_CASES, computed in a process with that many OpenMP threads."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    return subprocess.run([sys.executable, "-c", THREADS_SCRIPT], env=env, capture_output=True,
                          check=True).stdout


@pytest.fixture(scope="module")
def one_thread_spectra():
    out = spectra_bytes(1)
    assert len(out) > 0
    return out


@pytest.mark.parametrize("threads", [2, 8])
def test_results_are_bit_identical_for_every_thread_count(threads, one_thread_spectra):
    assert spectra_bytes(threads) == one_thread_spectra


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("nperseg, noverlap", [(16, 8), (2000, 0), (8, 8)], ids=["valid", "too long", "overlap"])
def test_a_lazy_scan_is_loaded_even_by_a_failing_call(method, nperseg, noverlap, tmp_path):
    data = random_samples(6, 64, seed=3)
    path = str(tmp_path / "lazy.h5sam")
    one_line_scan(data).to_h5sam(path)
    scan = _veltrix.SAMScan(path, mmap=True)
    assert not scan.loaded
    eager = one_line_scan(data)
    if nperseg <= 64 and noverlap < nperseg:
        for ours, reference in zip(compute(scan, method, nperseg, noverlap), compute(eager, method, nperseg, noverlap)):
            assert np.array_equal(ours, reference, equal_nan=True)
    else:
        with pytest.raises(ValueError):
            compute(scan, method, nperseg, noverlap)
    assert scan.loaded
    assert np.array_equal(scan.data, data)
