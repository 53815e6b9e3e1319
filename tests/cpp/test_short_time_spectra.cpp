// The float forms of stft, welch_psd and spectrogram_psd (not bound to Python) against the
// int8 forms that the scan methods use, for several thread counts.
#include <gtest/gtest.h>

#include <omp.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "signal/short_time_spectra.h"

using veltrix::array2d;

namespace {

struct segmentation_case {
    // Each of the n_signals rows has scanlen samples, cut into segments of nperseg with noverlap
    // shared, so consecutive segments start nperseg - noverlap apart.
    std::uint64_t n_signals, scanlen, nperseg, noverlap;
};

// A partial last group, many groups, one group, odd lengths with hop 1, no signals.
const std::vector<segmentation_case> cases = {
    {300, 700, 256, 128}, {1000, 200, 64, 32}, {7, 400, 255, 254}, {70, 120, 33, 32}, {0, 64, 16, 8},
};

array2d<std::int8_t> random_samples(const segmentation_case& c) {
    array2d<std::int8_t> m(c.n_signals, c.scanlen);
    // The seed depends only on the shape, so every run sees the same samples. The values cover the
    // whole int8 range.
    std::mt19937 gen(static_cast<unsigned>(c.n_signals * 7 + c.scanlen));
    std::uniform_int_distribution<int> dist(-128, 127);
    for (std::int8_t& v : m.storage) {
        v = static_cast<std::int8_t>(dist(gen));
    }
    return m;
}

array2d<float> as_float(const array2d<std::int8_t>& m) {
    // Every int8 value is exact in float, so the float matrix carries the same numbers as the int8
    // one.
    array2d<float> f(m.rows, m.cols);
    for (std::size_t i = 0; i < m.storage.size(); ++i) {
        f.storage[i] = static_cast<float>(m.storage[i]);
    }
    return f;
}

template <typename A, typename B>
bool same_bytes(const A& a, const B& b) {
    // Checking for empty first keeps memcmp from getting the data pointer of an empty vector,
    // which may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

// Every result of the three functions on x, as one byte string.
template <typename Matrix>
std::vector<unsigned char> all_results(const Matrix& x, const segmentation_case& c) {
    const double fs = 50e6;
    std::vector<unsigned char> out;
    // Each vector's raw bytes are appended in a fixed order, so a difference in any value or any
    // length changes the byte string.
    const auto append = [&out](const auto& v) {
        const auto* p = reinterpret_cast<const unsigned char*>(v.data());
        out.insert(out.end(), p, p + v.size() * sizeof(v[0]));
    };
    const auto s = veltrix::stft(x, fs, c.nperseg, c.noverlap);
    append(s.freqs);
    append(s.time);
    append(s.zxx.storage);
    const auto w = veltrix::welch_psd(x, fs, c.nperseg, c.noverlap);
    append(w.freqs);
    append(w.psd.storage);
    const auto g = veltrix::spectrogram_psd(x, fs, c.nperseg, c.noverlap);
    append(g.freqs);
    append(g.time);
    append(g.sxx.storage);
    return out;
}

}  // namespace

TEST(ShortTimeSpectra, FloatFormsMatchInt8FormsBitForBitForEveryThreadCount) {
    const int default_threads = omp_get_max_threads();
    for (const segmentation_case& c : cases) {
        const array2d<std::int8_t> samples = random_samples(c);
        const array2d<float> owned = as_float(samples);
        // A second float form that reads owned's storage. The const_cast is there because view
        // takes a non-const pointer.
        const auto view = array2d<float>::view(const_cast<float*>(owned.data()), owned.rows, owned.cols);
        omp_set_num_threads(1);
        // The reference comes from the int8 form on one thread, and every other result is compared
        // with it byte for byte.
        const std::vector<unsigned char> reference = all_results(samples, c);
        // A non-empty reference keeps the comparison from passing trivially, even in the case with
        // no signals.
        ASSERT_FALSE(reference.empty());
        // Every thread count runs all three inputs, including int8 again, so the int8 form is also
        // checked against its own single-thread result.
        for (int threads : {1, 2, 8}) {
            omp_set_num_threads(threads);
            EXPECT_TRUE(same_bytes(all_results(owned, c), reference))
                << "float, " << threads << " threads, " << c.n_signals << " signals, nperseg " << c.nperseg;
            EXPECT_TRUE(same_bytes(all_results(view, c), reference)) << "float view, " << threads << " threads";
            EXPECT_TRUE(same_bytes(all_results(samples, c), reference)) << "int8, " << threads << " threads";
        }
    }
    // The thread count is restored so later tests start from the default.
    omp_set_num_threads(default_threads);
}

TEST(ShortTimeSpectra, FloatFormsCheckTheirArgumentsInOrder) {
    // Signals of length 100 make any nperseg above 100 too long.
    const array2d<float> x(2, 100);
    // Returns the text of an invalid_argument, or the marker string if nothing was thrown. Other
    // exception types pass through and fail the test.
    const auto message = [](auto call) -> std::string {
        try {
            call();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "no invalid_argument";
    };
    // (nperseg, noverlap): overlap too large (reported first, even when nperseg is too long too),
    // nperseg longer than the signals.
    EXPECT_EQ(message([&] { veltrix::stft(x, 1.0, 200, 300); }), "stft: invalid nperseg/noverlap");
    EXPECT_EQ(message([&] { veltrix::stft(x, 1.0, 101, 0); }),
              "stft: nperseg cannot be greater than the length of the signals.");
    // nperseg 0 is rejected as an invalid pair.
    EXPECT_EQ(message([&] { veltrix::welch_psd(x, 1.0, 0, 0); }), "welch_psd: invalid nperseg/noverlap");
    EXPECT_EQ(message([&] { veltrix::welch_psd(x, 1.0, 101, 100); }),
              "welch_psd: nperseg cannot be greater than the length of the signals.");
    // noverlap equal to nperseg would leave a step of zero between segments and is rejected.
    EXPECT_EQ(message([&] { veltrix::spectrogram_psd(x, 1.0, 16, 16); }),
              "spectrogram_psd: invalid nperseg/noverlap");
    EXPECT_EQ(message([&] { veltrix::spectrogram_psd(x, 1.0, 101, 0); }),
              "spectrogram_psd: nperseg cannot be greater than the length of the signals.");
}
