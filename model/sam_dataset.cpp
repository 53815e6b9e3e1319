// Construction, spatial provenance and class counts of sam_dataset.
#include "model/sam_dataset.h"

#include <algorithm>
#include <stdexcept>

#include "signal/sample_conversion.h"

namespace veltrix {

namespace {

[[noreturn]] void throw_cube_beyond(std::size_t cube, std::uint64_t available, const char* what) {
    throw std::invalid_argument("Cube " + std::to_string(cube) + " lies beyond the " + std::to_string(available) +
                                " rows of " + what + ".");
}

}  // namespace

std::string unlabeled_cube_message(std::size_t cube) {
    return "Cube " + std::to_string(cube) +
           " is unlabeled but dataset is supervised. Either set unsupervised=true or ensure all cubes have labels.";
}

sam_dataset::sam_dataset(const std::vector<sam_scan*>& handlers, float pad, std::optional<bool> unsupervised_flag) {
    if (handlers.empty()) {
        throw std::invalid_argument("SAMDataset must be initialized with at least one SAMHandler.");
    }
    for (sam_scan* scan : handlers) {
        scan->load();
    }
    std::vector<sam_labels> cube_labels;
    cube_labels.reserve(handlers.size());
    std::uint64_t num_samples = 0;
    std::uint64_t maxlen = 0;
    for (const sam_scan* scan_pointer : handlers) {
        const sam_scan& scan = *scan_pointer;
        // Rows are read by the header's sizes: a header changed after the
        // samples must not lead outside them.
        scan.require_data_matches_header();
        cube_shapes.emplace_back(static_cast<std::int32_t>(scan.header.nlines),
                                 static_cast<std::int32_t>(scan.header.scanspline));
        cube_resolutions.push_back(scan.header.resolution);
        scanlens.push_back(static_cast<std::int32_t>(scan.header.scanlen));
        cube_labels.push_back(scan.labels.copy());
        num_samples += scan.data.rows;
        maxlen = std::max(maxlen, scan.data.cols);
    }
    pad_value = pad;

    // Rows are written straight from the scans (no per-cube float copy), samples
    // and padding together, by the threads that first touch them: one parallel
    // region for all cubes, without a barrier between them, rows handed out in
    // runs of 64 so that a thread descheduled by other load holds up little.
    // Below 9 rows a thread team costs more than the copy.
    X = array2d<float>::uninitialized(num_samples, maxlen);
#pragma omp parallel if (num_samples >= 9)
    {
        float* cube_rows = X.data();
        for (const sam_scan* scan_pointer : handlers) {
            const sam_scan& scan = *scan_pointer;
            const std::int8_t* in = scan.data.data();
            const std::uint64_t cols = scan.data.cols;
            const auto rows = static_cast<std::int64_t>(scan.data.rows);
#pragma omp for schedule(dynamic, 64) nowait
            for (std::int64_t r = 0; r < rows; ++r) {
                write_row_padded(in + r * cols, cols, cube_rows + r * maxlen, maxlen, pad_value);
            }
            cube_rows += scan.data.rows * maxlen;
        }
    }

    if (unsupervised_flag) {
        unsupervised = *unsupervised_flag;
    } else {
        unsupervised = std::any_of(cube_labels.begin(), cube_labels.end(),
                                   [](const sam_labels& l) { return !l.is_labeled(); });
    }
    if (!unsupervised) {
        for (std::size_t i = 0; i < cube_labels.size(); ++i) {
            if (!cube_labels[i].is_labeled()) {
                throw std::invalid_argument(unlabeled_cube_message(i));
            }
        }
        labels = cube_labels.size() == 1 ? cube_labels.front().copy() : sam_labels::merge_labels(cube_labels);
    }

    train_indices.resize(num_samples);
    for (std::uint64_t i = 0; i < num_samples; ++i) {
        train_indices[i] = static_cast<std::int64_t>(i);
    }
}

std::pair<std::uint64_t, std::uint64_t> sam_dataset::cube_rows(std::size_t idx, std::uint64_t available,
                                                                const char* what) const {
    // Each count fits (two 31-bit factors); a running offset past `available`
    // stops the walk before any sum can wrap.
    std::uint64_t first = 0;
    for (std::size_t i = 0; i <= idx; ++i) {
        const auto [nlines, cols] = cube_shapes[i];
        if (nlines < 0 || cols < 0) {
            throw std::invalid_argument("Cube " + std::to_string(i) + " has a negative shape.");
        }
        const std::uint64_t count = static_cast<std::uint64_t>(nlines) * static_cast<std::uint64_t>(cols);
        if (count > available - first) {
            throw_cube_beyond(idx, available, what);
        }
        if (i == idx) {
            return {first, count};
        }
        first += count;
    }
    return {first, 0};
}

std::vector<spatial_record> sam_dataset::spatial() const {
    // One record per row at most: cubes that a file declares beyond the rows
    // of X are refused before anything is allocated.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < cube_shapes.size(); ++i) {
        const auto [nlines, cols] = cube_shapes[i];
        if (nlines > 0 && cols > 0) {
            const std::uint64_t n = static_cast<std::uint64_t>(nlines) * static_cast<std::uint64_t>(cols);
            if (n > X.rows - total) {
                throw_cube_beyond(i, X.rows, "X");
            }
            total += n;
        }
    }
    std::vector<spatial_record> records;
    records.reserve(total);
    for (std::size_t i = 0; i < cube_shapes.size(); ++i) {
        const auto [nlines, cols] = cube_shapes[i];
        if (nlines <= 0 || cols <= 0) {
            continue;
        }
        const std::uint64_t n = static_cast<std::uint64_t>(nlines) * static_cast<std::uint64_t>(cols);
        if (i >= cube_resolutions.size()) {
            throw std::invalid_argument("cube_resolutions does not cover every cube.");
        }
        const double mm_per_pixel = cube_resolutions[i] * 0.001;
        const auto c = static_cast<std::uint64_t>(cols);
        for (std::uint64_t j = 0; j < n; ++j) {
            records.push_back({static_cast<std::int32_t>(i), static_cast<float>(mm_per_pixel * static_cast<double>(j % c)),
                               static_cast<float>(mm_per_pixel * static_cast<double>(j / c))});
        }
    }
    return records;
}

std::map<std::string, std::uint64_t> sam_dataset::class_distribution() const {
    return required_labels(*this).class_distribution();
}

const sam_labels& required_labels(const sam_dataset& dataset) {
    if (!dataset.labels) {
        throw std::runtime_error("This dataset is unsupervised. Labels are not available.");
    }
    return *dataset.labels;
}

sam_labels& required_labels(sam_dataset& dataset) {
    return const_cast<sam_labels&>(required_labels(static_cast<const sam_dataset&>(dataset)));
}

}  // namespace veltrix
