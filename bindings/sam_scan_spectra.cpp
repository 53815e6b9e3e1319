// SAMScan._compute_stft, psd and power_spectrogram: short-time spectra of a scan's A-scans.
#include "bindings/common.h"

#include <cstdint>
#include <vector>

#include "model/sam_scan.h"
#include "signal/short_time_spectra.h"

namespace veltrix {

namespace {

// Docstring bound to _compute_stft; its time description holds because compute_stft shifts every
// frame centre by the first time of the scan axis.
constexpr const char* stft_doc = R"(Compute the one-sided Short-Time Fourier Transform (STFT) of every A-scan.

Parameters
----------
nperseg : int, optional
    Samples per segment (default 256).
noverlap : int, optional
    Samples shared by consecutive segments (default 128).

Returns
-------
tuple
    ``(freqs, time, zxx)``: frequencies in Hz, frame centres in s on the scan's clock
    (shifted by ``tzero``), and the complex64 transform (n_signals, n_freqs, n_frames).)";

constexpr const char* psd_doc = R"(Power spectral density of every A-scan via Welch's method.

Parameters
----------
nperseg : int, optional
    Samples per segment (default 256).
noverlap : int, optional
    Samples shared by consecutive segments (default 128).

Returns
-------
tuple
    ``(freqs, psd)``: frequencies in Hz and the one-sided density (n_signals, n_freqs), float32.)";

// Unlike the STFT, these frame times are not shifted by compute_power_spectrogram, so they start
// from each signal's first sample rather than from tzero.
constexpr const char* spectrogram_doc = R"(Compute the power spectrogram of every A-scan.

Parameters
----------
nperseg : int, optional
    Samples per segment (default 256).
noverlap : int, optional
    Samples shared by consecutive segments (default 128).

Returns
-------
tuple
    ``(freqs, time, sxx)``: frequencies in Hz, frame centres in s from the first sample of
    each signal, and the one-sided density (n_signals, n_freqs, n_frames), float32.)";

// The header keeps the sample rate in MHz while the spectral kernels take Hz, so a header rate of
// 100 becomes 1e8.
double rate_in_hz(const sam_scan& s) { return s.header.samplerate * 1e6; }

// The samples are loaded first so that s.data holds them before stft reads it; psd and
// power_spectrogram begin the same way.
nb::tuple compute_stft(sam_scan& s, std::uint64_t nperseg, std::uint64_t noverlap) {
    s.load();
    stft_result r = stft(s.data, rate_in_hz(s), nperseg, noverlap);
    // Frame times on the scan's clock: the first time of its axis (tzero, in ns).
    const auto offset = static_cast<float>(scan_time_axis_first(s.header) * 1e-9);
    // tzero is in ns, hence the 1e-9 factor: a first axis time of 5000 ns adds 5e-6 s to every
    // frame centre.
    for (float& t : r.time) {
        t += offset;
    }
    // freqs and time are turned into Python objects before make_tuple, while zxx goes into the
    // tuple as the ndarray itself.
    nb::object freqs = nb::cast(to_numpy(r.freqs));
    nb::object time = nb::cast(to_numpy(r.time));
    return nb::make_tuple(freqs, time, to_numpy(r.zxx));
}

// Welch's method averages the segments of each signal, so the result has no frame axis: only freqs
// and one density row per signal.
nb::tuple compute_psd(sam_scan& s, std::uint64_t nperseg, std::uint64_t noverlap) {
    s.load();
    welch_psd_result r = welch_psd(s.data, rate_in_hz(s), nperseg, noverlap);
    nb::object freqs = nb::cast(to_numpy(r.freqs));
    return nb::make_tuple(freqs, to_numpy(r.psd));
}

// Same load-then-compute path as compute_stft, but the time axis is returned exactly as
// spectrogram_psd produced it.
nb::tuple compute_power_spectrogram(sam_scan& s, std::uint64_t nperseg, std::uint64_t noverlap) {
    s.load();
    spectrogram_psd_result r = spectrogram_psd(s.data, rate_in_hz(s), nperseg, noverlap);
    nb::object freqs = nb::cast(to_numpy(r.freqs));
    nb::object time = nb::cast(to_numpy(r.time));
    return nb::make_tuple(freqs, time, to_numpy(r.sxx));
}

}  // namespace

// Registers all three methods with the same defaults. Consecutive segments share 128 of their 256
// samples, so each new segment starts 128 samples after the previous one. nb::sig replaces the
// generated signature so that the stubs show the NumPy dtypes.
void bind_sam_scan_spectra(nb::class_<sam_scan>& cls) {
    cls.def("_compute_stft", &compute_stft, nb::arg("nperseg") = 256, nb::arg("noverlap") = 128,
            nb::sig("def _compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> "
                    "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                    "numpy.typing.NDArray[numpy.complex64]]"),
            stft_doc)
        .def("psd", &compute_psd, nb::arg("nperseg") = 256, nb::arg("noverlap") = 128,
             nb::sig("def psd(self, nperseg: int = 256, noverlap: int = 128) -> "
                     "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]"),
             psd_doc)
        .def("power_spectrogram", &compute_power_spectrogram, nb::arg("nperseg") = 256, nb::arg("noverlap") = 128,
             nb::sig("def power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> "
                     "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                     "numpy.typing.NDArray[numpy.float32]]"),
             spectrogram_doc);
}

}  // namespace veltrix
