// STFT, Welch PSD and power spectrogram: shared segmentation, real FFT and output steps.
#include "signal/short_time_spectra.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <stdexcept>

// No plan cache: every call builds its plan, so the functions keep no state between calls.
#define POCKETFFT_CACHE_SIZE 0
#include <gemmi/third_party/pocketfft_hdronly.h>


namespace veltrix {

namespace {

// pocketfft's real transform runs on packs of segments, one segment per lane of its SIMD
// vector type (a plain float when its vectors are disabled), as its r2c does with batches. A
// pack holds the same frame of pack_lanes consecutive signals (a "set"); every segment goes
// through the same packed transform and the same lane-by-lane arithmetic, so a result never
// depends on which segments share its pack.
#ifndef POCKETFFT_NO_VECTORS
using segment_pack = pocketfft::detail::vtype_t<float>;
float lane_of(const segment_pack& p, std::size_t lane) { return p[lane]; }
#else
using segment_pack = float;
float lane_of(const segment_pack& p, std::size_t) { return p; }
#endif
constexpr std::uint64_t pack_lanes = sizeof(segment_pack) / sizeof(float);
using real_fft_plan = pocketfft::detail::pocketfft_r<float>;

// Sets per unit of work that a thread takes: small enough to balance the threads, large enough
// that taking one costs nothing against its transforms.
constexpr std::uint64_t group_sets = 4;
// At most this many signals are in flight at once, over all threads (one set per thread): the
// scratch stays bounded by that many signals whatever the matrix size and the team size.
constexpr std::uint64_t block_signals = 256;
constexpr std::uint64_t max_workers = std::max<std::uint64_t>(1, block_signals / pack_lanes);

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

// The cube's elements are left unwritten: the segments write every one of them, each on the
// thread that computes it.
template <typename T>
void size_cube(array3d<T>& cube, std::uint64_t n_signals, const segmentation& seg) {
    cube.extent0 = n_signals;
    cube.extent1 = seg.n_freqs;
    cube.extent2 = seg.n_frames;
    cube.storage.resize(array3d<T>::element_count(n_signals, seg.n_freqs, seg.n_frames));
}

// The signals of a set: lane l holds row row0 + l, for l < used; the other lanes are padding.
struct signal_set {
    std::uint64_t row0 = 0;
    std::uint64_t used = 0;
};

// samples[c], lane l = x[row0 + l][c] (0 in the padding lanes), for c < x.cols. An int8 sample
// enters as its plain value: the same float that a float copy of the samples would hold.
template <typename Sample>
void interleave_samples(const array2d<Sample>& x, const signal_set& set, float* samples) {
    for (std::uint64_t l = 0; l < pack_lanes; ++l) {
        float* dst = samples + l;
        if (l >= set.used) {
            for (std::uint64_t c = 0; c < x.cols; ++c) {
                dst[c * pack_lanes] = 0.0f;
            }
            continue;
        }
        const Sample* row = x.data() + (set.row0 + l) * x.cols;
        for (std::uint64_t c = 0; c < x.cols; ++c) {
            dst[c * pack_lanes] = static_cast<float>(row[c]);
        }
    }
}

// pack[k] = window[k] * samples[frame * hop + k], lane by lane.
void fill_windowed_segments(const float* samples, const segmentation& seg, std::uint64_t frame,
                            const float* window, segment_pack* pack) {
    const float* src = samples + frame * seg.hop * pack_lanes;
    for (std::uint64_t k = 0; k < seg.nperseg; ++k) {
        segment_pack v;
        std::memcpy(&v, src + k * pack_lanes, sizeof v);  // the floats read as one vector
        pack[k] = window[k] * v;
    }
}

// After the forward transform (unscaled) each lane holds its segment's spectrum in pocketfft's
// packed order: X[0] real, then X[m] as (real, imaginary) at 2m - 1 and 2m, and for an even
// nperseg X[nperseg / 2] real, last. bin(m, re, im) is called for m = 0 ... n_freqs - 1 in
// order with the lanes' real and imaginary parts, im 0 for the real-only bins.
template <typename Bin>
void for_each_bin(const segment_pack* pack, std::uint64_t nperseg, const Bin& bin) {
    const segment_pack zero{};
    bin(std::uint64_t{0}, pack[0], zero);
    const std::uint64_t pairs_end = (nperseg + 1) / 2;  // bins with a stored imaginary part
    for (std::uint64_t m = 1; m < pairs_end; ++m) {
        bin(m, pack[2 * m - 1], pack[2 * m]);
    }
    if (nperseg % 2 == 0) {
        bin(nperseg / 2, pack[nperseg - 1], zero);
    }
}

// Per-thread scratch: the interleaved samples of the current set, one pack of segments, and
// n_freqs packs that an output step may use across the frames of a set.
struct thread_scratch {
    float* samples;
    segment_pack* pack;
    segment_pack* accumulators;
};

// Hands every frame of every set, windowed and transformed, to output(pack, set, frame,
// accumulators) in one parallel region: each thread takes the next group of sets, fills,
// transforms and writes them on its own, so threads meet only once, at the end, and a thread
// descheduled by other load holds up no one but itself. A set's frames reach output in order,
// on one thread. The scratch and the plan (shared: its transform is const) are made before the
// region, so only the transform's own buffer can fail inside it; the first failure stops the
// threads and is rethrown after the region. Threads beyond max_workers take no work.
template <typename Sample, typename Output>
void for_each_frame(const array2d<Sample>& x, const segmentation& seg, const std::vector<float>& window,
                    const Output& output) {
    const std::uint64_t n_sets = (x.rows + pack_lanes - 1) / pack_lanes;
    const std::uint64_t n_groups = (n_sets + group_sets - 1) / group_sets;
    if (n_groups == 0) {
        return;
    }
    const real_fft_plan plan(seg.nperseg);
    const std::uint64_t workers =
        std::min({static_cast<std::uint64_t>(std::max(1, omp_get_max_threads())), max_workers, n_groups});
    const std::uint64_t per_worker = seg.nperseg + seg.n_freqs;
    std::vector<segment_pack> scratch(workers * per_worker);
    std::vector<float> interleaved(workers * x.cols * pack_lanes);

    std::atomic<std::uint64_t> next_group{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    // One group leaves nothing to share.
#pragma omp parallel if (workers > 1)
    {
        const auto worker = static_cast<std::uint64_t>(omp_get_thread_num());
        if (worker < workers) {
            segment_pack* own = scratch.data() + worker * per_worker;
            const thread_scratch mine{interleaved.data() + worker * x.cols * pack_lanes, own,
                                      own + seg.nperseg};
            try {
                while (!failed.load(std::memory_order_relaxed)) {
                    const std::uint64_t g = next_group.fetch_add(1, std::memory_order_relaxed);
                    if (g >= n_groups) {
                        break;
                    }
                    const std::uint64_t set_end = std::min(n_sets, (g + 1) * group_sets);
                    for (std::uint64_t set_index = g * group_sets; set_index < set_end; ++set_index) {
                        signal_set set;
                        set.row0 = set_index * pack_lanes;
                        set.used = std::min(pack_lanes, x.rows - set.row0);
                        interleave_samples(x, set, mine.samples);
                        for (std::uint64_t frame = 0; frame < seg.n_frames; ++frame) {
                            fill_windowed_segments(mine.samples, seg, frame, window.data(), mine.pack);
                            plan.exec(mine.pack, 1.0f, pocketfft::FORWARD);
                            output(mine.pack, set, frame, mine.accumulators);
                        }
                    }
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

    // zxx[row][m][frame] = X[m] * c.
    std::complex<float>* zxx = res.zxx.storage.data();
    const std::uint64_t row_size = seg.n_freqs * seg.n_frames;
    for_each_frame(x, seg, window, [&](const segment_pack* pack, const signal_set& set, std::uint64_t frame,
                                       segment_pack*) {
        std::complex<float>* out = zxx + set.row0 * row_size + frame;
        for_each_bin(pack, nperseg, [&](std::uint64_t m, const segment_pack& re, const segment_pack& im) {
            // Both parts times c, not a complex product: 0 * inf stays NaN in each part.
            const segment_pack re_c = re * c;
            const segment_pack im_c = im * c;
            for (std::uint64_t l = 0; l < set.used; ++l) {
                out[l * row_size + m * seg.n_frames] = std::complex<float>(lane_of(re_c, l), lane_of(im_c, l));
            }
        });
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
    // Every element is written by the thread that computes its row.
    res.psd = array2d<float>::uninitialized(x.rows, seg.n_freqs);
    const float s_f = static_cast<float>(density_scale(fs, window));
    const float inv = 1.0f / static_cast<float>(seg.n_frames);
    const float two_inv = 2.0f * inv;
    // The Nyquist bin of an even length has no mirror image, so it is not doubled.
    const std::uint64_t doubled_end = nperseg % 2 == 0 ? seg.n_freqs - 1 : seg.n_freqs;

    // psd[row][m] = mean over frames of |X[m]|^2 times s, doubled except at DC and, for even
    // nperseg, at the last bin. Each lane of the accumulators adds its signal's frames in order.
    float* psd = res.psd.data();
    for_each_frame(x, seg, window, [&](const segment_pack* pack, const signal_set& set, std::uint64_t frame,
                                       segment_pack* acc) {
        if (frame == 0) {
            std::fill(acc, acc + seg.n_freqs, segment_pack{});
        }
        for_each_bin(pack, nperseg, [&](std::uint64_t m, const segment_pack& re, const segment_pack& im) {
            acc[m] += re * re + im * im;
        });
        if (frame + 1 < seg.n_frames) {
            return;
        }
        for (std::uint64_t m = 0; m < seg.n_freqs; ++m) {
            const float scale = m == 0 || m >= doubled_end ? inv : two_inv;
            const segment_pack value = acc[m] * s_f * scale;
            for (std::uint64_t l = 0; l < set.used; ++l) {
                psd[(set.row0 + l) * seg.n_freqs + m] = lane_of(value, l);
            }
        }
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
    const float s_f = static_cast<float>(density_scale(fs, window));
    const float two_s_f = 2.0f * s_f;

    // sxx[row][m][frame] = |X[m]|^2 times s, doubled except at DC and, for even nperseg, at the
    // last bin.
    float* sxx = res.sxx.storage.data();
    const std::uint64_t row_size = seg.n_freqs * seg.n_frames;
    for_each_frame(x, seg, window, [&](const segment_pack* pack, const signal_set& set, std::uint64_t frame,
                                       segment_pack*) {
        float* out = sxx + set.row0 * row_size + frame;
        for_each_bin(pack, nperseg, [&](std::uint64_t m, const segment_pack& re, const segment_pack& im) {
            const bool single = m == 0 || (nperseg % 2 == 0 && m == seg.n_freqs - 1);
            const segment_pack power = (re * re + im * im) * (single ? s_f : two_s_f);
            for (std::uint64_t l = 0; l < set.used; ++l) {
                out[l * row_size + m * seg.n_frames] = lane_of(power, l);
            }
        });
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
