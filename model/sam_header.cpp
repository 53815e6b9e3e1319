// Equality and the stable hash of sam_header.
#include "model/sam_header.h"

#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include "signal/time_axis.h"

namespace veltrix {

namespace {

// The shifts of h make the result depend on the order of folds, so hash() must fold the fields in
// one fixed order to stay stable.
void fold(std::uint64_t& h, std::uint64_t v) {
    h ^= v + 0x9e3779b9ULL + (h << 6) + (h >> 2);
}

// Equal nonzero doubles always have identical bit patterns, so for ordinary values this agrees
// with the == used by operator==.
std::uint64_t double_bits(double x) {
    if (x == 0.0) {
        return 0;  // both signed zeros, so that 0.0 and -0.0 hash alike
    }
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

std::uint64_t string_hash(const std::string& s) {
    return std::hash<std::string_view>{}(s);
}

// One overload per header_value alternative. std::visit needs every alternative covered, so adding
// a type to header_value requires a new overload here.
struct value_hash {
    std::uint64_t operator()(std::int64_t v) const { return static_cast<std::uint64_t>(v); }
    std::uint64_t operator()(double v) const { return double_bits(v); }
    std::uint64_t operator()(bool v) const { return v ? 1 : 0; }
    std::uint64_t operator()(const std::string& v) const { return string_hash(v); }
};

}  // namespace

// The strings and extra are taken by value and moved into the members, so callers passing
// temporaries avoid a second copy.
sam_header::sam_header(std::int64_t scanspline, std::int64_t nlines, std::int64_t scanlen,
                       double samplerate, std::int64_t tzero, double resolution,
                       bool interpolated, bool quality, std::string mode,
                       std::string transducer_in, std::string transducer_through,
                       std::string cellid, std::int64_t downsample_factor, extra_map extra)
    : scanspline(scanspline), nlines(nlines), scanlen(scanlen), samplerate(samplerate),
      tzero(tzero), resolution(resolution), interpolated(interpolated), quality(quality),
      mode(std::move(mode)), transducer_in(std::move(transducer_in)),
      transducer_through(std::move(transducer_through)), cellid(std::move(cellid)),
      downsample_factor(downsample_factor), extra(std::move(extra)) {}

// samplerate and resolution compare as doubles, where -0.0 == 0.0. This is why double_bits maps
// both zeros to the same hash input.
bool sam_header::operator==(const sam_header& o) const {
    // std::variant equality demands the same alternative: 1 differs from 1.0 and true.
    return scanspline == o.scanspline && nlines == o.nlines && scanlen == o.scanlen &&
           samplerate == o.samplerate && tzero == o.tzero && resolution == o.resolution &&
           interpolated == o.interpolated && quality == o.quality && mode == o.mode &&
           transducer_in == o.transducer_in && transducer_through == o.transducer_through &&
           cellid == o.cellid && downsample_factor == o.downsample_factor && extra == o.extra;
}

// Folding starts from 0 and follows declaration order. extra is folded in the map's sorted key
// order, so equal maps always fold the same sequence.
std::uint64_t sam_header::hash() const {
    std::uint64_t h = 0;
    fold(h, static_cast<std::uint64_t>(scanspline));
    fold(h, static_cast<std::uint64_t>(nlines));
    fold(h, static_cast<std::uint64_t>(scanlen));
    fold(h, double_bits(samplerate));
    fold(h, static_cast<std::uint64_t>(tzero));
    fold(h, double_bits(resolution));
    fold(h, interpolated ? 1 : 0);
    fold(h, quality ? 1 : 0);
    fold(h, string_hash(mode));
    fold(h, string_hash(transducer_in));
    fold(h, string_hash(transducer_through));
    fold(h, string_hash(cellid));
    fold(h, static_cast<std::uint64_t>(downsample_factor));
    for (const auto& [key, value] : extra) {
        fold(h, string_hash(key));
        // The alternative is not folded: true and 1 hash alike.
        fold(h, std::visit(value_hash{}, value));
    }
    return h;
}

// 1000 / samplerate is the sample period in ns. At 100 MHz with tzero 0, start 10 and end 20 give
// first 100 ns, last 200 ns and n = 10 values.
std::vector<double> sample_time_axis(const sam_header& h, std::int64_t start, std::int64_t end) {
    // A negative end, or any end below start, falls back to scanlen. If start is already at or
    // past scanlen, the next check returns an empty axis.
    if (end < start) {
        end = h.scanlen;
    }
    if (end <= start) {
        return {};
    }
    // Unsigned difference: no signed overflow for extreme indices.
    const std::uint64_t n = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
    const double first = static_cast<double>(start) * 1000.0 / h.samplerate + static_cast<double>(h.tzero);
    const double last = static_cast<double>(end) * 1000.0 / h.samplerate + static_cast<double>(h.tzero);
    return evenly_spaced(first, last, n);
}

std::optional<std::uint64_t> grid_signal_count(const sam_header& h) {
    if (h.nlines < 0 || h.scanspline < 0) {
        return std::nullopt;
    }
    // Both extents are non-negative and below 2^63, so their product is below 2^126 and cannot
    // overflow 128 bits. Only the high 64 bits need testing.
    const unsigned __int128 product =
        static_cast<unsigned __int128>(h.nlines) * static_cast<std::uint64_t>(h.scanspline);
    if (product >> 64 != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(product);
}

bool samples_match_header(std::uint64_t rows, std::uint64_t cols, const sam_header& h) {
    const std::optional<std::uint64_t> signals = grid_signal_count(h);
    // A negative scanlen is rejected before the cast, which would otherwise turn it into a huge
    // column count.
    return signals && rows == *signals && h.scanlen >= 0 && cols == static_cast<std::uint64_t>(h.scanlen);
}

// Computes index 0 alone, without allocating scanlen doubles, as compute_stft needs only this
// first time.
double scan_time_axis_first(const sam_header& h) {
    if (h.scanlen < 1) {
        return 0.0;
    }
    // The span covers scanlen sample periods. For example, scanlen 1000 at 100 MHz spans 10000 ns
    // past tzero.
    const double span = static_cast<double>(h.scanlen) * 1000.0 / h.samplerate;
    const auto tzero = static_cast<double>(h.tzero);
    return evenly_spaced_at(tzero, tzero + span, static_cast<std::uint64_t>(h.scanlen), 0);
}

std::vector<double> scan_time_axis(const sam_header& h) {
    // Returning early for scanlen < 1 means no span is computed and no axis is built for an empty
    // scan.
    if (h.scanlen < 1) {
        return {};
    }
    const double span = static_cast<double>(h.scanlen) * 1000.0 / h.samplerate;
    const auto tzero = static_cast<double>(h.tzero);
    return evenly_spaced(tzero, tzero + span, static_cast<std::uint64_t>(h.scanlen));
}

}  // namespace veltrix
