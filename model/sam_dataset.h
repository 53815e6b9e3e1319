// A pooled dataset: the signals of several scans as one padded float32 matrix
// with merged labels, per-cube provenance and the optional matrices Z and V.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/sam_labels.h"
#include "model/sam_scan.h"
#include "signal/arrays.h"

namespace veltrix {

// The provenance of one row: cube position in the pool, column and line position in mm.
struct spatial_record {
    std::int32_t idx = 0;
    float x = 0.0f;
    float y = 0.0f;
};

struct sam_dataset {
    array2d<float> X;                 // one row per signal, maxlen columns, padded
    std::optional<sam_labels> labels;  // absent exactly when unsupervised
    std::vector<std::pair<std::int32_t, std::int32_t>> cube_shapes;  // (nlines, cols) per cube
    std::vector<double> cube_resolutions;                           // um per pixel per cube
    std::vector<std::int32_t> scanlens;                              // samples per signal per cube
    float pad_value = 0.0f;
    bool unsupervised = false;
    std::optional<array2d<float>> Z;  // transformed features, set from Python
    std::optional<array2d<float>> V;  // extra per-sample vectors, set from Python
    std::vector<std::int64_t> train_indices;
    std::vector<std::int64_t> test_indices;
    bool shuffled = false;

    sam_dataset() = default;
    // Pools the scans in order, reading their samples in place (every scan is
    // loaded first, in order). An absent `unsupervised` is decided from the labels.
    sam_dataset(const std::vector<sam_scan*>& handlers, float pad_value, std::optional<bool> unsupervised);

    std::vector<spatial_record> spatial() const;
    std::map<std::string, std::uint64_t> class_distribution() const;
    // Replaces X with the result of the preprocessing strategy named `strategy`
    // ("lp", "bp", "normalize", "savgol", "medfilt", "gate", "detrend",
    // "envelope", "moving_average"), which takes only its own parameters. X is
    // replaced only after the kernel has returned; `before_replace`, when set,
    // is then handed the old X just before it is dropped. On failure nothing changes.
    void preprocess(const std::string& strategy, double cutoff = 0.0, double cutoff_low = 0.0,
                    double cutoff_high = 0.0, double fs = 0.0, const std::string& mode = "minmax",
                    std::uint64_t window_length = 5, std::uint64_t polyorder = 2, std::uint64_t kernel_size = 3,
                    std::uint64_t start = 0, std::uint64_t end = 0, std::uint64_t window = 5,
                    const std::function<void(array2d<float>&)>& before_replace = {});
    // The rows [first, first + count) of cube `idx` by cube_shapes, which must
    // lie within the `available` rows of `what` (invalid_argument "Cube idx
    // lies beyond the N rows of what."); invalid_argument for a negative shape.
    std::pair<std::uint64_t, std::uint64_t> cube_rows(std::size_t idx, std::uint64_t available,
                                                      const char* what) const;
};

// "Cube i is unlabeled but dataset is supervised. ..." for cube i.
std::string unlabeled_cube_message(std::size_t cube);

// "This dataset is unsupervised. Labels are not available." when there are none.
const sam_labels& required_labels(const sam_dataset& dataset);
sam_labels& required_labels(sam_dataset& dataset);

}  // namespace veltrix
