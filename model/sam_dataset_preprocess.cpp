// Dataset preprocessing: one named kernel applied to the whole of X.
#include "model/sam_dataset.h"

#include <stdexcept>

#include "signal/butterworth.h"
#include "signal/envelope.h"
#include "signal/row_kernels.h"
#include "signal/savgol_medfilt.h"

namespace veltrix {

namespace {

// The kernel's result for one strategy; the checks come before any kernel runs.
array2d<float> preprocessed(const array2d<float>& X, const std::string& strategy, double cutoff,
                            double cutoff_low, double cutoff_high, double fs, const std::string& mode,
                            std::uint64_t window_length, std::uint64_t polyorder, std::uint64_t kernel_size,
                            std::uint64_t start, std::uint64_t end, std::uint64_t window) {
    // These only guard against missing values (0, negative or NaN); the
    // filters check the ranges themselves.
    if (strategy == "lp") {
        // The defaults of preprocess leave cutoff and fs at 0, so a call with only strategy "lp"
        // fails here instead of reaching the filter.
        if (!(cutoff > 0 && fs > 0)) {
            throw std::invalid_argument("'cutoff' and 'fs' are required for 'lp'.");
        }
        return butter_lowpass(X, cutoff, fs);
    }
    if (strategy == "bp") {
        // All three values must be given. A band with cutoff_low above cutoff_high passes this
        // check and is left for butter_bandpass to judge.
        if (!(cutoff_low > 0 && cutoff_high > 0 && fs > 0)) {
            throw std::invalid_argument("'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'.");
        }
        return butter_bandpass(X, cutoff_low, cutoff_high, fs);
    }
    // The strategies below take their parameters unchecked and pass them straight to their
    // kernels. mode defaults to "minmax".
    if (strategy == "normalize") {
        return normalize(X, mode);
    }
    if (strategy == "savgol") {
        return savgol(X, window_length, polyorder);
    }
    if (strategy == "medfilt") {
        return medfilt(X, kernel_size);
    }
    if (strategy == "gate") {
        return gate(X, start, end);
    }
    if (strategy == "detrend") {
        return detrend(X);
    }
    if (strategy == "envelope") {
        return envelope(X);
    }
    if (strategy == "moving_average") {
        return moving_average(X, window);
    }
    // Reached only when no name matched. preprocess has not yet touched X, so the dataset stays as
    // it was.
    throw std::invalid_argument("Unknown preprocess strategy: " + strategy);
}

}  // namespace

// The whole result is computed before anything else happens, so an exception from the checks or
// from the kernel skips both before_replace and the assignment.
void sam_dataset::preprocess(const std::string& strategy, double cutoff, double cutoff_low, double cutoff_high,
                             double fs, const std::string& mode, std::uint64_t window_length,
                             std::uint64_t polyorder, std::uint64_t kernel_size, std::uint64_t start,
                             std::uint64_t end, std::uint64_t window,
                             const std::function<void(array2d<float>&)>& before_replace) {
    array2d<float> result = preprocessed(X, strategy, cutoff, cutoff_low, cutoff_high, fs, mode, window_length,
                                         polyorder, kernel_size, start, end, window);
    // An empty std::function tests false, so the default {} skips the callback. When set, the
    // callback sees the old X by non-const reference just before it is overwritten.
    if (before_replace) {
        before_replace(X);
    }
    X = std::move(result);
}

}  // namespace veltrix
