// Z-gating of sam_scan: every A-scan cut to a window from its first strong sample.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "model/sam_scan.h"
#include "signal/integer_rounding.h"

namespace veltrix {

// All checks run before any sample is rewritten, so a rejected call leaves the data and starts as
// they were.
void sam_scan::zgate_ip(double threshold, std::int64_t length) {
    load();
    if (length < 1) {
        throw std::invalid_argument("Length must be a positive integer.");
    }
    if (length > header.scanlen) {
        throw std::invalid_argument("Zgate length cannot be greater than scan length.");
    }
    // Written as a negation so that a NaN threshold is rejected too.
    if (!(threshold >= 0.0 && threshold <= 1.0)) {
        throw std::invalid_argument("Threshold must be between 0.0 and 1.0.");
    }
    require_data_matches_header();
    require_starts_match_signals();

    // Threshold in sample units: 0.5 gives 63.5, so the first sample of magnitude 64 or more is
    // the hit.
    const double t = threshold * 127.0;
    const auto window = static_cast<std::uint64_t>(length);
    // The latest window start that still fits; never negative, since length <= scanlen was checked
    // above.
    const std::uint64_t last_start = static_cast<std::uint64_t>(header.scanlen) - window;
    const std::uint64_t cols = data.cols;
    const auto rows = static_cast<std::int64_t>(data.rows);
    const std::int8_t* in = data.data();
    const std::int32_t* old_starts = starts ? starts->data() : nullptr;

    auto gated = array2d<std::int8_t>::uninitialized(data.rows, window);
    std::vector<std::int32_t> new_starts(data.rows);
    std::int8_t* out = gated.data();
#pragma omp parallel for schedule(static) if (rows >= 9)
    for (std::int64_t i = 0; i < rows; ++i) {
        const std::int8_t* x = in + i * cols;
        std::uint64_t j = 0;
        while (j < cols && !(t <= std::abs(static_cast<int>(x[j])))) {
            ++j;
        }
        std::int8_t* row = out + i * window;
        // A signal already marked invalid stays invalid and empty.
        const bool valid = j < cols && (old_starts == nullptr || old_starts[i] != -1);
        if (!valid) {
            new_starts[i] = -1;
            std::memset(row, 0, window);
            continue;
        }
        // A hit too late is pulled back so the window fits: scanlen 100, length 20 and a hit at 95
        // give g = 80.
        const std::uint64_t g = std::min(j, last_start);
        std::memcpy(row, x + g, window);
        // Starts add up over successive gatings, each new offset on top of the signal's previous
        // start.
        const std::int64_t start = static_cast<std::int64_t>(g) + (old_starts ? old_starts[i] : 0);
        new_starts[i] = static_cast<std::int32_t>(start);
    }
    // The data and starts change only after every row is done.
    data = std::move(gated);
    starts = std::move(new_starts);

    // Windows that begin at the same sample everywhere fold into tzero.
    const std::vector<std::int32_t>& s = *starts;
    if (!s.empty() && s.front() >= 0 && std::all_of(s.begin(), s.end(), [&s](std::int32_t e) { return e == s.front(); })) {
        // E.g. samplerate 500 and a common start of 10 shift tzero by 20.
        const double shift = static_cast<double>(s.front()) * 1000.0 / header.samplerate;
        header.tzero = saturating_add(header.tzero, round_half_even_to_int64(shift));
        starts.reset();
    }
    // scanlen is updated last, after the fold, and matches the new row width.
    header.scanlen = length;
}

sam_scan sam_scan::zgate_copy(double threshold, std::int64_t length) {
    // The gating runs on a copy, so this scan is left as it was.
    sam_scan gated = copy();
    gated.zgate_ip(threshold, length);
    return gated;
}

}  // namespace veltrix
