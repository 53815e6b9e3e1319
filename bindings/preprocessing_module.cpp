// The preprocessing submodule: the signal kernels on (n_signals, scanlen) float32 arrays.
#include "bindings/common.h"

#include <cstdint>
#include <string>

#include <nanobind/stl/string.h>

#include "signal/butterworth.h"
#include "signal/envelope.h"
#include "signal/row_kernels.h"
#include "signal/savgol_medfilt.h"

namespace veltrix {

namespace {

// The docstrings below describe the parameters of the wrappers in bind_preprocessing, one per
// kernel; the kernels that check these ranges are outside this file.
constexpr const char* lp_doc = R"(Butterworth low-pass filter.

Parameters
----------
data : numpy.ndarray
    Signals of shape (n_signals, scanlen).
cutoff : float
    Cut-off frequency in Hz, below fs / 2.
fs : float
    Sampling rate in Hz.)";

constexpr const char* bp_doc = R"(Butterworth band-pass filter.

Parameters
----------
data : numpy.ndarray
    Signals of shape (n_signals, scanlen).
cutoff_low : float
    Lower cut-off frequency in Hz.
cutoff_high : float
    Upper cut-off frequency in Hz, above cutoff_low and below fs / 2.
fs : float
    Sampling rate in Hz.)";

// The mode names given here are passed on unchanged as a string to normalize.
constexpr const char* normalize_doc = R"(Normalize each signal with 'max', 'zscore' or 'minmax'.

Parameters
----------
data : numpy.ndarray
    Signals of shape (n_signals, scanlen).
mode : str, optional
    'max' divides by the largest absolute value, 'zscore' subtracts the mean and
    divides by the standard deviation, 'minmax' maps the signal onto [0, 1]
    (default 'minmax').)";

constexpr const char* savgol_doc = R"(Savitzky-Golay smoothing filter.

Parameters
----------
data : numpy.ndarray
    Signals of shape (n_signals, scanlen).
window_length : int, optional
    Samples per fitting window, at most scanlen (default 5).
polyorder : int, optional
    Order of the fitted polynomial, below window_length (default 2).)";

constexpr const char* medfilt_doc = R"(Median filter with an odd kernel size.

Parameters
----------
data : numpy.ndarray
    Signals of shape (n_signals, scanlen).
kernel_size : int, optional
    Odd number of samples per median window; the signal is mirrored at its ends
    (default 3).)";

// gate_doc states the rule that end 0 means the full scan length; gate applies it, since the
// wrapper passes start and end through unchanged.
constexpr const char* gate_doc = R"(Keep the samples from ``start`` to ``end`` of every signal.

``data`` is left unchanged; a new array of shape (n_signals, end - start) is returned.

Parameters
----------
data : numpy.ndarray
    Signals of shape (n_signals, scanlen).
start : int, optional
    First sample kept (default 0).
end : int, optional
    End of the kept range, exclusive; 0 means the full scan length (default 0).)";

constexpr const char* moving_average_doc = R"(Moving-average smoothing with the given window size.

Parameters
----------
data : numpy.ndarray
    Signals of shape (n_signals, scanlen).
window : int, optional
    Samples per window; the signal is zero-padded at its ends (default 5).)";

// The kernel's new matrix as a new array that owns it.
nb::object result(array2d<float> out) { return to_numpy(out); }

}  // namespace

// Every wrapper follows one path: as_matrix_view wraps the NumPy argument's memory without copying
// it, the kernel reads that view and builds a new array2d, and result moves that matrix into a new
// float32 array owned by a capsule. The input array is therefore never written, and the result
// never shares memory with it.
void bind_preprocessing(nb::module_& m) {
    // The cutoff and sampling rate are forwarded as doubles, with no check in the wrapper.
    m.def("lp",
          [](const float_matrix_arg& data, double cutoff, double fs) {
              // The kernel's return value is a temporary, so result takes it by move, not by copy.
              return result(butter_lowpass(as_matrix_view(data), cutoff, fs));
          },
          nb::arg("data"), nb::arg("cutoff"), nb::arg("fs"),
          nb::sig("def lp(data: numpy.typing.NDArray[numpy.float32], cutoff: float, fs: float) "
                  "-> numpy.typing.NDArray[numpy.float32]"),
          lp_doc);
    // Band edges go to butter_bandpass in the order low, high, then fs.
    m.def("bp",
          [](const float_matrix_arg& data, double cutoff_low, double cutoff_high, double fs) {
              return result(butter_bandpass(as_matrix_view(data), cutoff_low, cutoff_high, fs));
          },
          nb::arg("data"), nb::arg("cutoff_low"), nb::arg("cutoff_high"), nb::arg("fs"),
          nb::sig("def bp(data: numpy.typing.NDArray[numpy.float32], cutoff_low: float, cutoff_high: float, "
                  "fs: float) -> numpy.typing.NDArray[numpy.float32]"),
          bp_doc);
    // The default "minmax" given here matches the default stated in normalize_doc.
    m.def("normalize",
          [](const float_matrix_arg& data, const std::string& mode) {
              return result(normalize(as_matrix_view(data), mode));
          },
          nb::arg("data"), nb::arg("mode") = "minmax",
          nb::sig("def normalize(data: numpy.typing.NDArray[numpy.float32], mode: str = 'minmax') "
                  "-> numpy.typing.NDArray[numpy.float32]"),
          normalize_doc);
    // Window length and order are taken as unsigned 64-bit integers and forwarded unchecked; their
    // limits are enforced inside savgol.
    m.def("savgol",
          [](const float_matrix_arg& data, std::uint64_t window_length, std::uint64_t polyorder) {
              return result(savgol(as_matrix_view(data), window_length, polyorder));
          },
          nb::arg("data"), nb::arg("window_length") = 5, nb::arg("polyorder") = 2,
          nb::sig("def savgol(data: numpy.typing.NDArray[numpy.float32], window_length: int = 5, "
                  "polyorder: int = 2) -> numpy.typing.NDArray[numpy.float32]"),
          savgol_doc);
    // kernel_size is passed to medfilt as given, with no oddness check in the wrapper.
    m.def("medfilt",
          [](const float_matrix_arg& data, std::uint64_t kernel_size) {
              return result(medfilt(as_matrix_view(data), kernel_size));
          },
          nb::arg("data"), nb::arg("kernel_size") = 3,
          nb::sig("def medfilt(data: numpy.typing.NDArray[numpy.float32], kernel_size: int = 3) "
                  "-> numpy.typing.NDArray[numpy.float32]"),
          medfilt_doc);
    // Both bounds default to 0; start 0 with end 0 keeps every sample, giving a copy of the full
    // matrix.
    m.def("gate",
          [](const float_matrix_arg& data, std::uint64_t start, std::uint64_t end) {
              return result(gate(as_matrix_view(data), start, end));
          },
          nb::arg("data"), nb::arg("start") = 0, nb::arg("end") = 0,
          nb::sig("def gate(data: numpy.typing.NDArray[numpy.float32], start: int = 0, end: int = 0) "
                  "-> numpy.typing.NDArray[numpy.float32]"),
          gate_doc);
    // detrend and envelope take their one argument by position only.
    m.def("detrend", [](const float_matrix_arg& data) { return result(detrend(as_matrix_view(data))); },
          nb::sig("def detrend(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]"),
          "Remove a linear trend from every signal.");
    // Like detrend, bound without nb::arg, so its Python signature has no keyword name.
    m.def("envelope", [](const float_matrix_arg& data) { return result(envelope(as_matrix_view(data))); },
          nb::sig("def envelope(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]"),
          "Hilbert envelope of every signal.");
    // window defaults to 5 and is forwarded as an unsigned 64-bit count.
    m.def("moving_average",
          [](const float_matrix_arg& data, std::uint64_t window) {
              return result(moving_average(as_matrix_view(data), window));
          },
          nb::arg("data"), nb::arg("window") = 5,
          nb::sig("def moving_average(data: numpy.typing.NDArray[numpy.float32], window: int = 5) "
                  "-> numpy.typing.NDArray[numpy.float32]"),
          moving_average_doc);
}

}  // namespace veltrix
