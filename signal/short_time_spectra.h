// Short-time spectra of float signal matrices: one-sided STFT, Welch PSD and power spectrogram.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "signal/arrays.h"

namespace veltrix {

struct stft_result {
    std::vector<float> freqs;                // n_freqs, Hz
    std::vector<float> time;                 // n_frames, s from the first sample of a signal
    array3d<std::complex<float>> zxx;        // (n_signals, n_freqs, n_frames)
};

struct welch_psd_result {
    std::vector<float> freqs;                // n_freqs, Hz
    array2d<float> psd;                      // (n_signals, n_freqs), one-sided density
};

struct spectrogram_psd_result {
    std::vector<float> freqs;                // n_freqs, Hz
    std::vector<float> time;                 // n_frames, s from the first sample of a signal
    array3d<float> sxx;                      // (n_signals, n_freqs, n_frames), one-sided density
};

// Each row of x is one signal sampled at fs Hz, cut into frames of nperseg samples that
// overlap by noverlap, windowed with a periodic Hann window; no padding, no detrending.
// std::invalid_argument unless noverlap < nperseg and nperseg <= x.cols (checked in
// that order); std::overflow_error "array3d overflow" for a cube too large to count.
stft_result stft(const array2d<float>& x, double fs, std::uint64_t nperseg, std::uint64_t noverlap);
welch_psd_result welch_psd(const array2d<float>& x, double fs, std::uint64_t nperseg, std::uint64_t noverlap);
spectrogram_psd_result spectrogram_psd(const array2d<float>& x, double fs, std::uint64_t nperseg,
                                       std::uint64_t noverlap);

// Steps shared by the three functions, applied to one block of B signals starting at row0.
// Buffer layouts: segments [signal in block][frame][sample], spectra [signal in block][frame][bin].

// segbuf[(r * n_frames + j) * nperseg + k] = window[k] * x[row0 + r][j * hop + k], with
// n_frames = segbuf.size() / (B * nperseg); segbuf is sized by the caller.
void fill_windowed_segments(const array2d<float>& x, std::uint64_t row0, std::uint64_t B,
                            std::uint64_t nperseg, std::uint64_t hop, const std::vector<float>& window,
                            std::vector<float>& segbuf);
// The row loop of fill_windowed_segments; x_rows points at row row0 of a matrix of cols columns.
void fill_windowed_segments_rows(const float* x_rows, std::uint64_t cols, std::uint64_t B,
                                 std::uint64_t n_frames, std::uint64_t nperseg, std::uint64_t hop,
                                 const float* window, float* segbuf);

// Resizes spectrum_buf to B * n_frames * (nperseg / 2 + 1) and fills it with the forward real FFT
// (unscaled) of every segment.
void rfft_segments(const std::vector<float>& segbuf, std::uint64_t B, std::uint64_t n_frames,
                   std::uint64_t nperseg, std::vector<std::complex<float>>& spectrum_buf);

// Output loops over the block's signals. spectra is the block's spectrum buffer; the output
// pointer is the block's first row of the result (row row0).
// zxx[r][m][j] = spectra[r][j][m] * c.
void stft_scale_rows(const std::complex<float>* spectra, std::uint64_t B, std::uint64_t n_frames,
                     std::uint64_t n_freqs, float c, std::complex<float>* zxx);
// psd[r][m] = mean over frames of |spectra[r][j][m]|^2 times s, doubled except at DC and,
// for even nperseg, at the last bin.
void welch_psd_average_rows(const std::complex<float>* spectra, std::uint64_t B, std::uint64_t n_frames,
                            std::uint64_t n_freqs, double s, bool even_nperseg, float* psd);
// sxx[r][m][j] = |spectra[r][j][m]|^2 times s, with the doubling rule of welch_psd_average_rows.
void spectrogram_psd_scale_rows(const std::complex<float>* spectra, std::uint64_t B, std::uint64_t n_frames,
                                std::uint64_t n_freqs, double s, bool even_nperseg, float* sxx);

}  // namespace veltrix
