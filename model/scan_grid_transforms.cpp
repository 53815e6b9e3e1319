// Grid transforms of sam_scan: rotation, mirroring and rectangle selection.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "model/sam_scan.h"

namespace veltrix {

namespace {

// Row i of samples, labels and starts becomes old row index[i]. Labels or
// starts of another length than the list stay as they are.
void apply_permutation(sam_scan& s, const std::vector<std::uint64_t>& index) {
    // Rearranges the signals of a scan over its nlines by scanspline grid. rotate and mirror build
    // an index list in which entry i names the old row that becomes row i, and apply_permutation
    // moves samples, labels and starts with it. rotate then swaps the grid dimensions for quarter
    // turns. rectangle_select gathers a sub-grid into a new scan through the parts constructor,
    // and rectangle_select_ip replaces this scan with it. Each transform loads a lazy scan first
    // and checks the samples against the header before building indices.
    s.permute_signals(index);
    if (s.labels.labels.size() == index.size()) {
        std::vector<std::int8_t> moved(index.size());
        for (std::size_t i = 0; i < index.size(); ++i) {
            moved[i] = s.labels.labels[index[i]];
        }
        s.labels.labels = std::move(moved);
    }
    if (s.starts && s.starts->size() == index.size()) {
        std::vector<std::int32_t> moved(index.size());
        for (std::size_t i = 0; i < index.size(); ++i) {
            moved[i] = (*s.starts)[index[i]];
        }
        s.starts = std::move(moved);
    }
}

}  // namespace

void sam_scan::permute_signals(const std::vector<std::uint64_t>& index) {
    // A list shorter than the rows fills only its first count rows, e.g. 3 entries over 5 rows
    // leave rows 3 and 4 zero.
    const std::uint64_t count = std::min<std::uint64_t>(index.size(), data.rows);
    // Rows past the list stay zero; a full list overwrites every row.
    array2d<std::int8_t> moved = count == data.rows ? array2d<std::int8_t>::uninitialized(data.rows, data.cols)
                                                    : array2d<std::int8_t>(data.rows, data.cols);
    const std::uint64_t cols = data.cols;
    if (cols != 0) {
        const std::int8_t* in = data.data();
        std::int8_t* out = moved.data();
        for (std::uint64_t i = 0; i < count; ++i) {
            std::memcpy(out + i * cols, in + index[i] * cols, cols);
        }
    }
    data = std::move(moved);
}

void sam_scan::rotate(std::int32_t degrees) {
    load();
    // The remainder keeps the sign of degrees, so -90 gives -90, which becomes 270.
    std::int32_t d = degrees % 360;
    if (d < 0) {
        d += 360;
    }
    if (d == 0) {
        return;
    }
    if (d != 90 && d != 180 && d != 270) {
        throw std::invalid_argument("degrees must be 90, 180, or 270.");
    }
    require_data_matches_header();
    const auto H = static_cast<std::uint64_t>(header.nlines);
    const auto W = static_cast<std::uint64_t>(header.scanspline);
    std::vector<std::uint64_t> index(H * W);
    if (d == 180) {
        for (std::uint64_t k = 0; k < index.size(); ++k) {
            // A half turn just reverses the row-major order: the last signal comes first.
            index[k] = H * W - 1 - k;
        }
    } else {
        // The new grid has W lines of H columns.
        for (std::uint64_t r = 0; r < W; ++r) {
            for (std::uint64_t c = 0; c < H; ++c) {
                index[r * H + c] = d == 90 ? (H - 1 - c) * W + r : c * W + (W - 1 - r);
            }
        }
    }
    apply_permutation(*this, index);
    if (d != 180) {
        // The swap comes after the permutation because the index list was built from the old H and
        // W.
        std::swap(header.nlines, header.scanspline);
    }
}

void sam_scan::mirror(std::int32_t orientation) {
    load();
    require_data_matches_header();
    const auto H = static_cast<std::uint64_t>(header.nlines);
    const auto W = static_cast<std::uint64_t>(header.scanspline);
    std::vector<std::uint64_t> index(H * W);
    for (std::uint64_t l = 0; l < H; ++l) {
        for (std::uint64_t c = 0; c < W; ++c) {
            index[l * W + c] = orientation == 0 ? l * W + (W - 1 - c) : (H - 1 - l) * W + c;
        }
    }
    apply_permutation(*this, index);
}

sam_scan sam_scan::rectangle_select(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                                    std::int64_t col_end) {
    load();
    // Ranges are half-open and must be nonempty, e.g. with nlines 4 line_end may reach 4 but must
    // exceed line_start.
    if (line_start < 0 || line_end <= line_start || line_end > header.nlines) {
        throw std::invalid_argument("Line range out of bounds for nlines=" + std::to_string(header.nlines));
    }
    if (col_start < 0 || col_end <= col_start || col_end > header.scanspline) {
        throw std::invalid_argument("Column range out of bounds for cols=" + std::to_string(header.scanspline));
    }
    require_data_matches_header();
    // Starts are indexed below with the same list, so their count must match the rows first.
    require_starts_match_signals();

    const auto W = static_cast<std::uint64_t>(header.scanspline);
    std::vector<std::uint64_t> index;
    index.reserve(static_cast<std::uint64_t>(line_end - line_start) * static_cast<std::uint64_t>(col_end - col_start));
    for (auto l = static_cast<std::uint64_t>(line_start); l < static_cast<std::uint64_t>(line_end); ++l) {
        for (auto c = static_cast<std::uint64_t>(col_start); c < static_cast<std::uint64_t>(col_end); ++c) {
            index.push_back(l * W + c);
        }
    }
    // take checks every index against the label count and throws before any samples are copied.
    sam_labels picked_labels = labels.take(index);

    const std::uint64_t cols = data.cols;
    auto picked = array2d<std::int8_t>::uninitialized(index.size(), cols);
    if (cols != 0) {
        for (std::uint64_t i = 0; i < index.size(); ++i) {
            std::memcpy(picked.data() + i * cols, data.data() + index[i] * cols, cols);
        }
    }
    std::optional<std::vector<std::int32_t>> picked_starts;
    if (starts) {
        picked_starts.emplace(index.size());
        for (std::uint64_t i = 0; i < index.size(); ++i) {
            (*picked_starts)[i] = (*starts)[index[i]];
        }
    }
    // The copied header keeps the sample axis; the new scan gets no path.
    sam_header picked_header(header);
    picked_header.nlines = line_end - line_start;
    picked_header.scanspline = col_end - col_start;
    return sam_scan(std::move(picked), std::move(picked_header), std::move(picked_starts), std::move(picked_labels));
}

// Move-assignment takes the new scan's empty path and releases this scan's lazy source, which is
// already gone after the load in rectangle_select.
void sam_scan::rectangle_select_ip(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                                   std::int64_t col_end) {
    *this = rectangle_select(line_start, line_end, col_start, col_end);
}

}  // namespace veltrix
