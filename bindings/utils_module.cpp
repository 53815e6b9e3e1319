// The utils submodule: per-row statistics of signal and PSD matrices, one signal's spectrum, a time axis.
#include "bindings/common.h"

#include <vector>

#include "signal/signal_statistics.h"

namespace veltrix {

namespace {

constexpr const char* kurt_doc = R"(Kurtosis of each signal (rows of ``data``).

Pearson's definition from population moments, m4 / m2**2 (3 for a normal distribution);
NaN for a row of zero variance.

Parameters
----------
data : numpy.ndarray
    float32 (n_signals, scanlen).

Returns
-------
numpy.ndarray
    float64 (n_signals,).)";

// Both ends are included. For example, tzero 0, delta_t 10 and num 5 describe the axis 0, 2.5, 5,
// 7.5, 10, with a step of delta_t / (num - 1).
constexpr const char* time_index_doc = R"(Evenly spaced time axis from ``tzero`` to ``tzero + delta_t``.

Parameters
----------
tzero : float
    The first time.
delta_t : float
    The span of the axis (not its step): the last time is ``tzero + delta_t``.
num : int
    Number of points, both ends included.

Returns
-------
numpy.ndarray
    float64 (num,).)";

// For an 8-sample signal the doc promises 8 // 2 + 1 = 5 magnitudes and 5 frequencies.
constexpr const char* fft_spec_doc = R"(Magnitude spectrum and frequencies of a single signal.

Parameters
----------
scan : numpy.ndarray
    float32 (n,).
d : float, optional
    Sample spacing (default 1.0); the frequencies are in cycles per unit of ``d``.

Returns
-------
tuple
    ``(magnitude, freqs)``: the absolute values of the unscaled real FFT and their
    frequencies, float64 (n // 2 + 1,) each.)";

// With the default base 2, a row [1, 1, 1, 1] normalises to 0.25 each, and its entropy is 2.
constexpr const char* spectral_entropy_doc = R"(Spectral entropy per row of a PSD matrix.

Shannon entropy of each row normalised to unit sum; rows that sum to 0 return 0.

Parameters
----------
psd : numpy.ndarray
    float32 (n_signals, n_freqs).
base : float, optional
    Base of the logarithm (default 2.0).

Returns
-------
numpy.ndarray
    float64 (n_signals,).)";

constexpr const char* spectral_flatness_doc = R"(Spectral flatness (geometric / arithmetic mean) per row of a PSD matrix.

The geometric mean is taken of ``psd + 1e-10``; rows whose mean is 0 return 0.

Parameters
----------
psd : numpy.ndarray
    float32 (n_signals, n_freqs).

Returns
-------
numpy.ndarray
    float64 (n_signals,).)";

constexpr const char* spectral_centroid_doc = R"(Weighted mean frequency per row of a PSD matrix; silent rows return 0.

Parameters
----------
freqs : numpy.ndarray
    float32 (n_freqs,).
psd : numpy.ndarray
    float32 (n_signals, n_freqs).

Returns
-------
numpy.ndarray
    float64 (n_signals,).)";

// A row whose energy all lies below critical_freq gives 0 from the numerator, and a row with none
// below it also gives 0, as the doc states.
constexpr const char* spectral_energy_ratio_doc = R"(Energy at or above ``critical_freq`` over the energy below it, per row of a PSD matrix.

Rows without energy below ``critical_freq`` return 0.

Parameters
----------
freqs : numpy.ndarray
    float32 (n_freqs,).
psd : numpy.ndarray
    float32 (n_signals, n_freqs).
critical_freq : float
    The first frequency counted above, in the unit of ``freqs``.

Returns
-------
numpy.ndarray
    float64 (n_signals,).)";

using double_vector_result = nb::ndarray<nb::numpy, double, nb::ndim<1>>;

// Copies shape(0) consecutive floats starting at data() into an owned vector, because fft_spec,
// spectral_centroid and spectral_energy_ratio take std::vector. An empty array yields an empty
// vector.
std::vector<float> to_vector(const float_vector_arg& a) {
    const float* first = a.data();
    return std::vector<float>(first, first + a.shape(0));
}

// The matrix reaches the kernel through as_matrix_view. The kernel returns one double per row, and
// that vector becomes a 1-D float64 array.
double_vector_result kurt_of(const float_matrix_arg& data) {
    std::vector<double> out = kurt(as_matrix_view(data));
    return to_numpy(out);
}

// num counts points, not intervals, so num 1 asks for a single time.
double_vector_result time_index_of(double tzero, double delta_t, std::uint64_t num) {
    std::vector<double> out = time_index(tzero, delta_t, num);
    return to_numpy(out);
}

// The tuple order is magnitude first, then freqs, which is the reverse of the order the argument
// names might suggest.
nb::tuple fft_spec_of(const float_vector_arg& scan, double d) {
    fft_spec_result r = fft_spec(to_vector(scan), d);
    nb::object magnitude = nb::cast(to_numpy(r.magnitude));
    nb::object freqs = nb::cast(to_numpy(r.freqs));
    return nb::make_tuple(magnitude, freqs);
}

// base only changes the logarithm, so results for two bases differ by a constant factor per row.
double_vector_result spectral_entropy_of(const float_matrix_arg& psd, double base) {
    std::vector<double> out = spectral_entropy(as_matrix_view(psd), base);
    return to_numpy(out);
}

double_vector_result spectral_flatness_of(const float_matrix_arg& psd) {
    std::vector<double> out = spectral_flatness(as_matrix_view(psd));
    return to_numpy(out);
}

// freqs is copied into a vector while psd is viewed as a matrix. Each psd row is weighted by the
// same frequency list, so its length should equal the number of psd columns.
double_vector_result spectral_centroid_of(const float_vector_arg& freqs, const float_matrix_arg& psd) {
    std::vector<double> out = spectral_centroid(to_vector(freqs), as_matrix_view(psd));
    return to_numpy(out);
}

// critical_freq is compared in the unit of freqs, so Hz frequencies need a cutoff in Hz.
double_vector_result spectral_energy_ratio_of(const float_vector_arg& freqs, const float_matrix_arg& psd,
                                              double critical_freq) {
    std::vector<double> out = spectral_energy_ratio(to_vector(freqs), as_matrix_view(psd), critical_freq);
    return to_numpy(out);
}

}  // namespace

// Each function gets an explicit nb::sig, so the stubs show float32 inputs and float64 outputs
// instead of the generated ndarray types.
void bind_utils(nb::module_& utils) {
    utils.def("kurt", &kurt_of, nb::arg("data"),
              nb::sig("def kurt(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]"),
              kurt_doc);
    utils.def("time_index", &time_index_of, nb::arg("tzero"), nb::arg("delta_t"), nb::arg("num"),
              nb::sig("def time_index(tzero: float, delta_t: float, num: int) -> "
                      "numpy.typing.NDArray[numpy.float64]"),
              time_index_doc);
    // With the default d of 1.0 the frequencies are in cycles per sample. For example, an 8-sample
    // signal gives 0, 0.125, 0.25, 0.375 and 0.5.
    utils.def("fft_spec", &fft_spec_of, nb::arg("scan"), nb::arg("d") = 1.0,
              nb::sig("def fft_spec(scan: numpy.typing.NDArray[numpy.float32], d: float = 1.0) -> "
                      "tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]"),
              fft_spec_doc);
    utils.def("spectral_entropy", &spectral_entropy_of, nb::arg("psd"), nb::arg("base") = 2.0,
              nb::sig("def spectral_entropy(psd: numpy.typing.NDArray[numpy.float32], base: float = 2.0) -> "
                      "numpy.typing.NDArray[numpy.float64]"),
              spectral_entropy_doc);
    utils.def("spectral_flatness", &spectral_flatness_of, nb::arg("psd"),
              nb::sig("def spectral_flatness(psd: numpy.typing.NDArray[numpy.float32]) -> "
                      "numpy.typing.NDArray[numpy.float64]"),
              spectral_flatness_doc);
    utils.def("spectral_centroid", &spectral_centroid_of, nb::arg("freqs"), nb::arg("psd"),
              nb::sig("def spectral_centroid(freqs: numpy.typing.NDArray[numpy.float32], "
                      "psd: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]"),
              spectral_centroid_doc);
    utils.def("spectral_energy_ratio", &spectral_energy_ratio_of, nb::arg("freqs"), nb::arg("psd"),
              nb::arg("critical_freq"),
              nb::sig("def spectral_energy_ratio(freqs: numpy.typing.NDArray[numpy.float32], "
                      "psd: numpy.typing.NDArray[numpy.float32], critical_freq: float) -> "
                      "numpy.typing.NDArray[numpy.float64]"),
              spectral_energy_ratio_doc);
}

}  // namespace veltrix
