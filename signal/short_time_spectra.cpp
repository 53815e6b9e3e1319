// STFT, Welch PSD and power spectrogram: shared segmentation, batched real FFT and output loops.
#include "signal/short_time_spectra.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

// No plan cache: every transform builds its plan, so the functions keep no state between calls.
#define POCKETFFT_CACHE_SIZE 0
#include <gemmi/third_party/pocketfft_hdronly.h>

namespace veltrix {

namespace {

// Signals per block: bounds the scratch to 256 signals' segments and spectra whatever the
// matrix size.
constexpr std::uint64_t block_signals = 256;

struct segmentation {
    std::uint64_t nperseg;
    std::uint64_t hop;
    std::uint64_t n_frames;
    std::uint64_t n_freqs;
};

struct check_messages {
    const char* invalid_overlap;
    const char* too_long;
};

segmentation checked_segmentation(const array2d<float>& x, std::uint64_t nperseg, std::uint64_t noverlap,
                                  const check_messages& msg) {
    if (!(noverlap < nperseg)) {
        throw std::invalid_argument(msg.invalid_overlap);
    }
    if (nperseg > x.cols) {
        throw std::invalid_argument(msg.too_long);
    }
    const std::uint64_t hop = nperseg - noverlap;
    return {nperseg, hop, (x.cols - nperseg) / hop + 1, nperseg / 2 + 1};
}

// Periodic Hann window, evaluated in double and rounded once; every later step uses the
// float values so that the window sums match what the segments were multiplied by.
std::vector<float> periodic_hann(std::uint64_t n) {
    constexpr double two_pi = 6.283185307179586476925286766559;
    std::vector<float> w(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const double phase = two_pi * static_cast<double>(i) / static_cast<double>(n);
        w[i] = static_cast<float>(0.5 - 0.5 * std::cos(phase));
    }
    return w;
}

// Window sums stay in single precision like the rest of the pipeline after the window.
float sum_of(const std::vector<float>& w) {
    float s = 0.0f;
    for (float v : w) {
        s += v;
    }
    return s;
}

float sum_of_squares(const std::vector<float>& w) {
    float s = 0.0f;
    for (float v : w) {
        s += v * v;
    }
    return s;
}

// The one-sided density constant 1 / (fs * S2), in double from the float S2.
double density_scale(double fs, const std::vector<float>& window) {
    return 1.0 / (fs * static_cast<double>(sum_of_squares(window)));
}

std::vector<float> frequency_axis(double fs, const segmentation& seg) {
    std::vector<float> f(seg.n_freqs);
    for (std::uint64_t m = 0; m < seg.n_freqs; ++m) {
        f[m] = static_cast<float>(static_cast<double>(m) * fs / static_cast<double>(seg.nperseg));
    }
    return f;
}

// Frame centres in seconds; nperseg / 2 is the real half, so odd lengths centre on half samples.
std::vector<float> frame_times(double fs, const segmentation& seg) {
    const double half = static_cast<double>(seg.nperseg) / 2.0;
    std::vector<float> t(seg.n_frames);
    for (std::uint64_t j = 0; j < seg.n_frames; ++j) {
        t[j] = static_cast<float>((half + static_cast<double>(j * seg.hop)) / fs);
    }
    return t;
}

template <typename T>
void size_cube(array3d<T>& cube, std::uint64_t n_signals, const segmentation& seg) {
    cube.extent0 = n_signals;
    cube.extent1 = seg.n_freqs;
    cube.extent2 = seg.n_frames;
    cube.storage.resize(array3d<T>::element_count(n_signals, seg.n_freqs, seg.n_frames));
}

// Segments, transforms and hands each block of at most block_signals rows to output(spectra,
// row0, B). The two scratch buffers live for the whole call: the first block is the largest,
// so later resizes never reallocate.
template <typename Output>
void for_each_block(const array2d<float>& x, const segmentation& seg, const std::vector<float>& window,
                    Output&& output) {
    std::vector<float> segbuf;
    std::vector<std::complex<float>> spectrum_buf;
    for (std::uint64_t row0 = 0; row0 < x.rows; row0 += block_signals) {
        const std::uint64_t B = std::min(block_signals, x.rows - row0);
        segbuf.resize(B * seg.n_frames * seg.nperseg);
        fill_windowed_segments(x, row0, B, seg.nperseg, seg.hop, window, segbuf);
        rfft_segments(segbuf, B, seg.n_frames, seg.nperseg, spectrum_buf);
        output(spectrum_buf.data(), row0, B);
    }
}

}  // namespace

void fill_windowed_segments(const array2d<float>& x, std::uint64_t row0, std::uint64_t B,
                            std::uint64_t nperseg, std::uint64_t hop, const std::vector<float>& window,
                            std::vector<float>& segbuf) {
    if (B == 0 || nperseg == 0) {
        return;
    }
    const std::uint64_t n_frames = segbuf.size() / (B * nperseg);
    fill_windowed_segments_rows(x.data() + row0 * x.cols, x.cols, B, n_frames, nperseg, hop, window.data(),
                                segbuf.data());
}

// Blocks of fewer than 5 signals stay on the calling thread: waking the team would cost more
// than the work. The same holds for the output loops below.
void fill_windowed_segments_rows(const float* x_rows, std::uint64_t cols, std::uint64_t B,
                                 std::uint64_t n_frames, std::uint64_t nperseg, std::uint64_t hop,
                                 const float* window, float* segbuf) {
#pragma omp parallel for schedule(static) if (B >= 5)
    for (std::uint64_t r = 0; r < B; ++r) {
        const float* signal = x_rows + r * cols;
        float* segments = segbuf + r * n_frames * nperseg;
        for (std::uint64_t j = 0; j < n_frames; ++j) {
            const float* src = signal + j * hop;
            float* dst = segments + j * nperseg;
#pragma omp simd
            for (std::uint64_t k = 0; k < nperseg; ++k) {
                dst[k] = window[k] * src[k];
            }
        }
    }
}

void rfft_segments(const std::vector<float>& segbuf, std::uint64_t B, std::uint64_t n_frames,
                   std::uint64_t nperseg, std::vector<std::complex<float>>& spectrum_buf) {
    const std::uint64_t n_freqs = nperseg / 2 + 1;
    spectrum_buf.resize(B * n_frames * n_freqs);
    if (B * n_frames * nperseg == 0) {
        return;
    }
    // C-contiguous (B, n_frames, nperseg) in and (B, n_frames, n_freqs) out; strides in bytes.
    const auto strides = [](std::uint64_t frames, std::uint64_t len, std::size_t size) {
        const auto step = static_cast<std::ptrdiff_t>(size);
        return pocketfft::stride_t{static_cast<std::ptrdiff_t>(frames * len) * step,
                                   static_cast<std::ptrdiff_t>(len) * step, step};
    };
    const pocketfft::shape_t shape{B, n_frames, nperseg};
    // One thread: the transform runs on the calling thread between the block's parallel loops.
    pocketfft::r2c(shape, strides(n_frames, nperseg, sizeof(float)),
                   strides(n_frames, n_freqs, sizeof(std::complex<float>)), 2, pocketfft::FORWARD,
                   segbuf.data(), spectrum_buf.data(), 1.0f, 1);
}

// The output loops turn [frame][bin] spectra into [bin][frame] rows. Frames are taken in
// tiles so that the tile's spectra stay in cache while each bin's writes are contiguous.
constexpr std::uint64_t frame_tile = 16;

void stft_scale_rows(const std::complex<float>* spectra, std::uint64_t B, std::uint64_t n_frames,
                     std::uint64_t n_freqs, float c, std::complex<float>* zxx) {
#pragma omp parallel for schedule(static) if (B >= 5)
    for (std::uint64_t r = 0; r < B; ++r) {
        const std::complex<float>* in = spectra + r * n_frames * n_freqs;
        std::complex<float>* out = zxx + r * n_freqs * n_frames;
        for (std::uint64_t j0 = 0; j0 < n_frames; j0 += frame_tile) {
            const std::uint64_t j1 = std::min(n_frames, j0 + frame_tile);
            for (std::uint64_t m = 0; m < n_freqs; ++m) {
                std::complex<float>* dst = out + m * n_frames;
                for (std::uint64_t j = j0; j < j1; ++j) {
                    // Both parts times c, not a complex product: 0 * inf stays NaN in each part.
                    const std::complex<float> v = in[j * n_freqs + m];
                    dst[j] = std::complex<float>(v.real() * c, v.imag() * c);
                }
            }
        }
    }
}

void welch_psd_average_rows(const std::complex<float>* spectra, std::uint64_t B, std::uint64_t n_frames,
                            std::uint64_t n_freqs, double s, bool even_nperseg, float* psd) {
    const float s_f = static_cast<float>(s);
    const float inv = 1.0f / static_cast<float>(n_frames);
    const float two_inv = 2.0f * inv;
    // Each thread sums into its own copy of this zero vector; frames are added in order so
    // the result does not depend on the thread count.
    std::vector<float> acc(n_freqs, 0.0f);
#pragma omp parallel for schedule(static) if (B >= 5) firstprivate(acc)
    for (std::uint64_t r = 0; r < B; ++r) {
        float* a = acc.data();
        std::fill(a, a + n_freqs, 0.0f);
        const float* in = reinterpret_cast<const float*>(spectra + r * n_frames * n_freqs);
        for (std::uint64_t j = 0; j < n_frames; ++j) {
            const float* frame = in + 2 * j * n_freqs;
#pragma omp simd
            for (std::uint64_t m = 0; m < n_freqs; ++m) {
                const float re = frame[2 * m];
                const float im = frame[2 * m + 1];
                a[m] += re * re + im * im;
            }
        }
        float* out = psd + r * n_freqs;
        out[0] = a[0] * s_f * inv;
        for (std::uint64_t m = 1; m < n_freqs; ++m) {
            out[m] = a[m] * s_f * two_inv;
        }
        // The Nyquist bin of an even length has no mirror image, so it is not doubled.
        if (even_nperseg) {
            out[n_freqs - 1] = a[n_freqs - 1] * s_f * inv;
        }
    }
}

void spectrogram_psd_scale_rows(const std::complex<float>* spectra, std::uint64_t B, std::uint64_t n_frames,
                                std::uint64_t n_freqs, double s, bool even_nperseg, float* sxx) {
    const float s_f = static_cast<float>(s);
    const float two_s_f = 2.0f * s_f;
#pragma omp parallel for schedule(static) if (B >= 5)
    for (std::uint64_t r = 0; r < B; ++r) {
        const std::complex<float>* in = spectra + r * n_frames * n_freqs;
        float* out = sxx + r * n_freqs * n_frames;
        for (std::uint64_t j0 = 0; j0 < n_frames; j0 += frame_tile) {
            const std::uint64_t j1 = std::min(n_frames, j0 + frame_tile);
            for (std::uint64_t m = 0; m < n_freqs; ++m) {
                const bool single = m == 0 || (even_nperseg && m == n_freqs - 1);
                const float g = single ? s_f : two_s_f;
                float* dst = out + m * n_frames;
                for (std::uint64_t j = j0; j < j1; ++j) {
                    const std::complex<float> v = in[j * n_freqs + m];
                    dst[j] = (v.real() * v.real() + v.imag() * v.imag()) * g;
                }
            }
        }
    }
}

stft_result stft(const array2d<float>& x, double fs, std::uint64_t nperseg, std::uint64_t noverlap) {
    const segmentation seg = checked_segmentation(
        x, nperseg, noverlap,
        {"stft: invalid nperseg/noverlap",
         "stft: nperseg cannot be greater than the length of the signals."});
    const std::vector<float> window = periodic_hann(nperseg);
    const float s1 = sum_of(window);

    stft_result res;
    res.freqs = frequency_axis(fs, seg);
    res.time = frame_times(fs, seg);
    size_cube(res.zxx, x.rows, seg);
    const float c = 1.0f / s1;

    std::complex<float>* zxx = res.zxx.storage.data();
    const auto output = [&](const std::complex<float>* spectra, std::uint64_t row0, std::uint64_t B) {
        stft_scale_rows(spectra, B, seg.n_frames, seg.n_freqs, c, zxx + row0 * seg.n_freqs * seg.n_frames);
    };
    for_each_block(x, seg, window, output);
    return res;
}

welch_psd_result welch_psd(const array2d<float>& x, double fs, std::uint64_t nperseg,
                           std::uint64_t noverlap) {
    const segmentation seg = checked_segmentation(
        x, nperseg, noverlap,
        {"welch_psd: invalid nperseg/noverlap",
         "welch_psd: nperseg cannot be greater than the length of the signals."});
    const std::vector<float> window = periodic_hann(nperseg);

    welch_psd_result res;
    res.freqs = frequency_axis(fs, seg);
    res.psd = array2d<float>(x.rows, seg.n_freqs, 0.0f);
    const double s = density_scale(fs, window);
    const bool even = nperseg % 2 == 0;

    float* psd = res.psd.data();
    const auto output = [&](const std::complex<float>* spectra, std::uint64_t row0, std::uint64_t B) {
        welch_psd_average_rows(spectra, B, seg.n_frames, seg.n_freqs, s, even, psd + row0 * seg.n_freqs);
    };
    for_each_block(x, seg, window, output);
    return res;
}

spectrogram_psd_result spectrogram_psd(const array2d<float>& x, double fs, std::uint64_t nperseg,
                                       std::uint64_t noverlap) {
    const segmentation seg = checked_segmentation(
        x, nperseg, noverlap,
        {"spectrogram_psd: invalid nperseg/noverlap",
         "spectrogram_psd: nperseg cannot be greater than the length of the signals."});
    const std::vector<float> window = periodic_hann(nperseg);

    spectrogram_psd_result res;
    res.freqs = frequency_axis(fs, seg);
    res.time = frame_times(fs, seg);
    size_cube(res.sxx, x.rows, seg);
    const double s = density_scale(fs, window);
    const bool even = nperseg % 2 == 0;

    float* sxx = res.sxx.storage.data();
    const auto output = [&](const std::complex<float>* spectra, std::uint64_t row0, std::uint64_t B) {
        spectrogram_psd_scale_rows(spectra, B, seg.n_frames, seg.n_freqs, s, even,
                                   sxx + row0 * seg.n_freqs * seg.n_frames);
    };
    for_each_block(x, seg, window, output);
    return res;
}

}  // namespace veltrix
