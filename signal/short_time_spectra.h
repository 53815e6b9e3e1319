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
// The int8 forms read each sample as its plain value (-128 ... 127), so they give exactly
// the results of the float forms on a float copy of the samples, without making one.
// Results are bit-identical for every number of OpenMP threads.
stft_result stft(const array2d<float>& x, double fs, std::uint64_t nperseg, std::uint64_t noverlap);
stft_result stft(const array2d<std::int8_t>& x, double fs, std::uint64_t nperseg, std::uint64_t noverlap);
welch_psd_result welch_psd(const array2d<float>& x, double fs, std::uint64_t nperseg, std::uint64_t noverlap);
welch_psd_result welch_psd(const array2d<std::int8_t>& x, double fs, std::uint64_t nperseg,
                           std::uint64_t noverlap);
spectrogram_psd_result spectrogram_psd(const array2d<float>& x, double fs, std::uint64_t nperseg,
                                       std::uint64_t noverlap);
spectrogram_psd_result spectrogram_psd(const array2d<std::int8_t>& x, double fs, std::uint64_t nperseg,
                                       std::uint64_t noverlap);

}  // namespace veltrix
