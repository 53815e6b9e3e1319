// Acquisition metadata of one scan: grid, sampling, timing, settings, extras.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace veltrix {

// Alternatives in this order: integer (0), double (1), bool (2), string (3).
using header_value = std::variant<std::int64_t, double, bool, std::string>;

// Sorted by the keys' bytes (std::string compares as unsigned char).
using extra_map = std::map<std::string, header_value>;

struct sam_header {
    std::int64_t scanspline = 0;   // grid columns
    std::int64_t nlines = 0;       // grid rows
    std::int64_t scanlen = 0;      // samples per A-scan
    double samplerate = 0.0;       // MHz
    std::int64_t tzero = 0;        // ns, time of the first sample
    double resolution = 0.0;       // um per pixel
    bool interpolated = false;
    bool quality = true;
    std::string mode;              // "echo", "through" or empty
    std::string transducer_in;
    std::string transducer_through;
    std::string cellid;
    std::int64_t downsample_factor = 1;
    extra_map extra;

    sam_header() = default;
    sam_header(std::int64_t scanspline, std::int64_t nlines, std::int64_t scanlen,
               double samplerate, std::int64_t tzero, double resolution, bool interpolated,
               bool quality, std::string mode, std::string transducer_in,
               std::string transducer_through, std::string cellid,
               std::int64_t downsample_factor, extra_map extra);

    bool operator==(const sam_header& other) const;
    bool operator!=(const sam_header& other) const { return !(*this == other); }

    // Unseeded, so stable across runs of one build; never stored in a file.
    std::uint64_t hash() const;
};

// Times in ns of samples start..end, end included, as end - start evenly
// spaced values; an end below start selects scanlen. Indices are not checked
// against scanlen, so they extrapolate.
std::vector<double> sample_time_axis(const sam_header& h, std::int64_t start, std::int64_t end);

// nlines * scanspline, or nothing when an extent is negative or the product
// does not fit in 64 bits: such a grid matches no number of signals.
std::optional<std::uint64_t> grid_signal_count(const sam_header& h);

// Whether a sample matrix of rows x cols fits the header: nlines * scanspline
// signals of scanlen samples.
bool samples_match_header(std::uint64_t rows, std::uint64_t cols, const sam_header& h);

// The first value of scan_time_axis(h) without building the axis; 0 for an
// empty axis.
double scan_time_axis_first(const sam_header& h);

// The time axis in ns of a whole scan: scanlen points from tzero to
// tzero + scanlen sample periods inclusive; empty for scanlen < 1.
std::vector<double> scan_time_axis(const sam_header& h);

}  // namespace veltrix
