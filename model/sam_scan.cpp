// Construction, copy, move and lazy loading of sam_scan.
#include "model/sam_scan.h"

#include <stdexcept>
#include <utility>

namespace veltrix {

// Builds, copies and moves scans so that samples, header, labels and starts stay together, and
// turns a lazily opened scan into a loaded one. The parts constructor checks the sample shape
// against the header before assigning any member. Copying forces a load of the source, while moves
// carry the lazy source along and leave the moved-from scan without starts. load is the step that
// operations touching samples call first; num_signals answers from the lazy source without reading
// it.
sam_scan::sam_scan(array2d<std::int8_t> data_in, sam_header header_in,
                   std::optional<std::vector<std::int32_t>> starts_in, std::optional<sam_labels> labels_in) {
    if (!samples_match_header(data_in.rows, data_in.cols, header_in)) {
        throw std::invalid_argument("Data mismatch with header.");
    }
    // Without labels, each row gets one unlabeled entry.
    labels = labels_in ? std::move(*labels_in) : sam_labels::create_unlabeled(data_in.rows);
    data = std::move(data_in);
    header = std::move(header_in);
    starts = std::move(starts_in);
}

sam_scan::sam_scan(const sam_scan& other)
    : data((const_cast<sam_scan&>(other).load(), other.data)),  // copying reads a lazy source first
      header(other.header),
      labels(other.labels),
      starts(other.starts),
      path(other.path) {}

sam_scan::sam_scan(sam_scan&& other) noexcept
    : data(std::move(other.data)),
      header(std::move(other.header)),
      labels(std::move(other.labels)),
      starts(std::move(other.starts)),
      path(std::move(other.path)),
      lazy(std::move(other.lazy)) {
    // A moved-from optional still holds a value, so the reset leaves the source with no starts at
    // all.
    other.starts.reset();
}

sam_scan& sam_scan::operator=(sam_scan&& other) noexcept {
    if (this != &other) {
        lazy = std::move(other.lazy);  // releases this scan's previous source
        data = std::move(other.data);
        header = std::move(other.header);
        labels = std::move(other.labels);
        starts = std::move(other.starts);
        path = std::move(other.path);
        other.starts.reset();
    }
    return *this;
}

sam_scan sam_scan::copy() { return sam_scan(*this); }

void sam_scan::load() {
    if (!lazy) {
        return;
    }
    data = lazy->read(path);
    // The source is released only after the read has assigned data.
    lazy.reset();
}

std::uint64_t sam_scan::num_signals() const { return lazy ? lazy->signal_count() : data.rows; }

void sam_scan::require_data_matches_header() const {
    if (!samples_match_header(data.rows, data.cols, header)) {
        throw std::invalid_argument("Data mismatch with header.");
    }
}

void sam_scan::require_starts_match_signals() const {
    if (starts && starts->size() != data.rows) {
        throw std::invalid_argument("Start indices do not match the number of signals.");
    }
}

}  // namespace veltrix
