// STFT, Welch PSD and power spectrogram: shared segmentation, batched real FFT and output loops.
#include "signal/short_time_spectra.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>

#include "signal/default_init_vector.h"

// No plan cache: every transform builds its plan, so the functions keep no state between calls.
#define POCKETFFT_CACHE_SIZE 0
#include <gemmi/third_party/pocketfft_hdronly.h>

namespace veltrix {

namespace {

// At most this many signals are segmented and transformed at once, over all threads: it bounds
// the scratch to that many signals' segments and spectra whatever the matrix size.
constexpr std::uint64_t block_signals = 256;
// Signals per transform call, the unit of work a thread takes. The batches (and so every
// floating-point operation) are the same for any thread count, which keeps results
// bit-identical; 16 signals amortise the plan that each call builds.
constexpr std::uint64_t group_signals = 16;
constexpr std::uint64_t max_workers = block_signals / group_signals;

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

template <typename Sample>
segmentation checked_segmentation(const array2d<Sample>& x, std::uint64_t nperseg, std::uint64_t noverlap,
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

// The cube's elements are left unwritten: the groups write every one of them, each on the
// thread that computes it.
template <typename T>
void size_cube(array3d<T>& cube, std::uint64_t n_signals, const segmentation& seg) {
    cube.extent0 = n_signals;
    cube.extent1 = seg.n_freqs;
    cube.extent2 = seg.n_frames;
    cube.storage.resize(array3d<T>::element_count(n_signals, seg.n_freqs, seg.n_frames));
}

// a * b * c for a scratch size; a product beyond 64 bits is an allocation no system can make.
std::uint64_t scratch_size(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t ab = 0;
    std::uint64_t abc = 0;
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) {
        throw std::bad_alloc();
    }
    return abc;
}

// segbuf[(r * n_frames + j) * nperseg + k] = window[k] * x[row0 + r][j * hop + k] for the B
// signals from row row0 on. An int8 sample enters as its plain value: the same float that a
// float copy of the samples would hold.
template <typename Sample>
void fill_windowed_segments(const array2d<Sample>& x, std::uint64_t row0, std::uint64_t B,
                            const segmentation& seg, const float* window, float* segbuf) {
    const Sample* first = x.data() + row0 * x.cols;
    for (std::uint64_t r = 0; r < B; ++r) {
        const Sample* signal = first + r * x.cols;
        float* segments = segbuf + r * seg.n_frames * seg.nperseg;
        for (std::uint64_t j = 0; j < seg.n_frames; ++j) {
            const Sample* src = signal + j * seg.hop;
            float* dst = segments + j * seg.nperseg;
#pragma omp simd
            for (std::uint64_t k = 0; k < seg.nperseg; ++k) {
                dst[k] = window[k] * static_cast<float>(src[k]);
            }
        }
    }
}

// spectra[r][j][m] = sum over k of segbuf[r][j][k] * e^(-2 pi i m k / nperseg), m < n_freqs:
// pocketfft's forward real transform of the (B, n_frames, nperseg) segments, unscaled, on the
// calling thread (one thread per call; the parallelism is over groups).
void rfft_segments(const float* segbuf, std::uint64_t B, const segmentation& seg,
                   std::complex<float>* spectra) {
    // C-contiguous (B, n_frames, nperseg) in and (B, n_frames, n_freqs) out; strides in bytes.
    const auto strides = [](std::uint64_t frames, std::uint64_t len, std::size_t size) {
        const auto step = static_cast<std::ptrdiff_t>(size);
        return pocketfft::stride_t{static_cast<std::ptrdiff_t>(frames * len) * step,
                                   static_cast<std::ptrdiff_t>(len) * step, step};
    };
    const pocketfft::shape_t shape{B, seg.n_frames, seg.nperseg};
    pocketfft::r2c(shape, strides(seg.n_frames, seg.nperseg, sizeof(float)),
                   strides(seg.n_frames, seg.n_freqs, sizeof(std::complex<float>)), 2, pocketfft::FORWARD,
                   segbuf, spectra, 1.0f, 1);
}

// Segments, transforms and hands every group of at most group_signals rows to
// output(spectra, row0, B), all in one parallel region: each worker takes the next group,
// fills, transforms and writes it on its own, so threads meet only once, at the end, and a
// descheduled thread holds up no one but itself. Groups go to whichever worker is free; the
// results do not depend on which. The scratch (one group per worker, at most max_workers
// workers) is allocated before the region, so only the transform's own allocations can fail
// inside it; the first failure stops the workers and is rethrown after the region.
template <typename Sample, typename Output>
void for_each_group(const array2d<Sample>& x, const segmentation& seg, const std::vector<float>& window,
                    const Output& output) {
    const std::uint64_t n_groups = (x.rows + group_signals - 1) / group_signals;
    if (n_groups == 0) {
        return;
    }
    const std::uint64_t workers =
        std::min({static_cast<std::uint64_t>(std::max(1, omp_get_max_threads())), max_workers, n_groups});
    const std::uint64_t group = std::min(group_signals, x.rows);
    const std::uint64_t segment_count = scratch_size(group, seg.n_frames, seg.nperseg);
    const std::uint64_t spectrum_count = scratch_size(group, seg.n_frames, seg.n_freqs);
    default_init_vector<float> segments(scratch_size(workers, segment_count, 1));
    default_init_vector<std::complex<float>> spectra(scratch_size(workers, spectrum_count, 1));

    std::atomic<std::uint64_t> next_group{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    // One group leaves nothing to share.
#pragma omp parallel if (workers > 1)
    {
        const auto worker = static_cast<std::uint64_t>(omp_get_thread_num());
        if (worker < workers) {
            float* segbuf = segments.data() + worker * segment_count;
            std::complex<float>* specbuf = spectra.data() + worker * spectrum_count;
            try {
                while (!failed.load(std::memory_order_relaxed)) {
                    const std::uint64_t g = next_group.fetch_add(1, std::memory_order_relaxed);
                    if (g >= n_groups) {
                        break;
                    }
                    const std::uint64_t row0 = g * group_signals;
                    const std::uint64_t B = std::min(group_signals, x.rows - row0);
                    fill_windowed_segments(x, row0, B, seg, window.data(), segbuf);
                    rfft_segments(segbuf, B, seg, specbuf);
                    output(specbuf, row0, B);
                }
            } catch (...) {
#pragma omp critical(short_time_spectra_failure)
                if (!failure) {
                    failure = std::current_exception();
                }
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// The output steps turn a group's [frame][bin] spectra into the result rows row0 ... row0 + B - 1
// (out points at row row0). Frames are taken in tiles so that the tile's spectra stay in cache
// while each bin's writes are contiguous.
constexpr std::uint64_t frame_tile = 16;

// zxx[r][m][j] = spectra[r][j][m] * c.
void stft_scale_rows(const std::complex<float>* spectra, std::uint64_t B, const segmentation& seg, float c,
                     std::complex<float>* zxx) {
    const std::uint64_t n_frames = seg.n_frames;
    const std::uint64_t n_freqs = seg.n_freqs;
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

// psd[r][m] = mean over frames of |spectra[r][j][m]|^2 times s, doubled except at DC and, for
// even nperseg, at the last bin. Each row is its own accumulator: frames are added in order.
void welch_psd_average_rows(const std::complex<float>* spectra, std::uint64_t B, const segmentation& seg,
                            double s, float* psd) {
    const std::uint64_t n_frames = seg.n_frames;
    const std::uint64_t n_freqs = seg.n_freqs;
    const float s_f = static_cast<float>(s);
    const float inv = 1.0f / static_cast<float>(n_frames);
    const float two_inv = 2.0f * inv;
    // The Nyquist bin of an even length has no mirror image, so it is not doubled.
    const std::uint64_t doubled_end = seg.nperseg % 2 == 0 ? n_freqs - 1 : n_freqs;
    for (std::uint64_t r = 0; r < B; ++r) {
        float* acc = psd + r * n_freqs;
        std::fill(acc, acc + n_freqs, 0.0f);
        const float* in = reinterpret_cast<const float*>(spectra + r * n_frames * n_freqs);
        for (std::uint64_t j = 0; j < n_frames; ++j) {
            const float* frame = in + 2 * j * n_freqs;
#pragma omp simd
            for (std::uint64_t m = 0; m < n_freqs; ++m) {
                const float re = frame[2 * m];
                const float im = frame[2 * m + 1];
                acc[m] += re * re + im * im;
            }
        }
        acc[0] = acc[0] * s_f * inv;
        for (std::uint64_t m = 1; m < doubled_end; ++m) {
            acc[m] = acc[m] * s_f * two_inv;
        }
        for (std::uint64_t m = doubled_end; m < n_freqs; ++m) {
            acc[m] = acc[m] * s_f * inv;
        }
    }
}

// sxx[r][m][j] = |spectra[r][j][m]|^2 times s, with the doubling rule of welch_psd_average_rows.
void spectrogram_psd_scale_rows(const std::complex<float>* spectra, std::uint64_t B, const segmentation& seg,
                                double s, float* sxx) {
    const std::uint64_t n_frames = seg.n_frames;
    const std::uint64_t n_freqs = seg.n_freqs;
    const float s_f = static_cast<float>(s);
    const float two_s_f = 2.0f * s_f;
    for (std::uint64_t r = 0; r < B; ++r) {
        const std::complex<float>* in = spectra + r * n_frames * n_freqs;
        float* out = sxx + r * n_freqs * n_frames;
        for (std::uint64_t j0 = 0; j0 < n_frames; j0 += frame_tile) {
            const std::uint64_t j1 = std::min(n_frames, j0 + frame_tile);
            for (std::uint64_t m = 0; m < n_freqs; ++m) {
                const bool single = m == 0 || (seg.nperseg % 2 == 0 && m == n_freqs - 1);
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

template <typename Sample>
stft_result stft_of(const array2d<Sample>& x, double fs, std::uint64_t nperseg, std::uint64_t noverlap) {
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
    for_each_group(x, seg, window, [&](const std::complex<float>* spectra, std::uint64_t row0, std::uint64_t B) {
        stft_scale_rows(spectra, B, seg, c, zxx + row0 * seg.n_freqs * seg.n_frames);
    });
    return res;
}

template <typename Sample>
welch_psd_result welch_psd_of(const array2d<Sample>& x, double fs, std::uint64_t nperseg,
                              std::uint64_t noverlap) {
    const segmentation seg = checked_segmentation(
        x, nperseg, noverlap,
        {"welch_psd: invalid nperseg/noverlap",
         "welch_psd: nperseg cannot be greater than the length of the signals."});
    const std::vector<float> window = periodic_hann(nperseg);

    welch_psd_result res;
    res.freqs = frequency_axis(fs, seg);
    // Every element is written by the group that owns its row.
    res.psd = array2d<float>::uninitialized(x.rows, seg.n_freqs);
    const double s = density_scale(fs, window);

    float* psd = res.psd.data();
    for_each_group(x, seg, window, [&](const std::complex<float>* spectra, std::uint64_t row0, std::uint64_t B) {
        welch_psd_average_rows(spectra, B, seg, s, psd + row0 * seg.n_freqs);
    });
    return res;
}

template <typename Sample>
spectrogram_psd_result spectrogram_psd_of(const array2d<Sample>& x, double fs, std::uint64_t nperseg,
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

    float* sxx = res.sxx.storage.data();
    for_each_group(x, seg, window, [&](const std::complex<float>* spectra, std::uint64_t row0, std::uint64_t B) {
        spectrogram_psd_scale_rows(spectra, B, seg, s, sxx + row0 * seg.n_freqs * seg.n_frames);
    });
    return res;
}

}  // namespace

stft_result stft(const array2d<float>& x, double fs, std::uint64_t nperseg, std::uint64_t noverlap) {
    return stft_of(x, fs, nperseg, noverlap);
}

stft_result stft(const array2d<std::int8_t>& x, double fs, std::uint64_t nperseg, std::uint64_t noverlap) {
    return stft_of(x, fs, nperseg, noverlap);
}

welch_psd_result welch_psd(const array2d<float>& x, double fs, std::uint64_t nperseg, std::uint64_t noverlap) {
    return welch_psd_of(x, fs, nperseg, noverlap);
}

welch_psd_result welch_psd(const array2d<std::int8_t>& x, double fs, std::uint64_t nperseg,
                           std::uint64_t noverlap) {
    return welch_psd_of(x, fs, nperseg, noverlap);
}

spectrogram_psd_result spectrogram_psd(const array2d<float>& x, double fs, std::uint64_t nperseg,
                                       std::uint64_t noverlap) {
    return spectrogram_psd_of(x, fs, nperseg, noverlap);
}

spectrogram_psd_result spectrogram_psd(const array2d<std::int8_t>& x, double fs, std::uint64_t nperseg,
                                       std::uint64_t noverlap) {
    return spectrogram_psd_of(x, fs, nperseg, noverlap);
}

}  // namespace veltrix
