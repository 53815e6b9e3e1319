// SAMScan operations: time axis, header hash, images, labels, downsampling,
// grid transforms, time-range selection and z-gating.
#include "bindings/common.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "model/sam_scan.h"

namespace veltrix {

namespace {

constexpr const char* time_doc = R"(Time axis in ns of the scan, or of one A-scan offset by its start index when ``index`` is given.

Parameters
----------
index : int, optional
    Signal whose start index (when the scan has starts and the entry is at least 1) offsets the axis.

Returns
-------
numpy.ndarray
    ``scanlen`` float64 times from the first sample to ``scanlen`` sample periods later, both included.)";

constexpr const char* image_doc =
    R"(Reduce every A-scan to a single value and reshape the result into a C-scan image of shape (nlines, cols).

Parameters
----------
mode : str
    ``"max"`` (largest sample, int8), ``"absmax"`` (largest magnitude saturated to 127, int8) or
    ``"power"`` (sum of squared samples, float32).)";

constexpr const char* normalized_doc =
    "Signal data normalized to the range [-1, 127/128] as float32 (int8 samples divided by 128).";

constexpr const char* set_labels_doc = R"(Set the per-scan labels.

Parameters
----------
labels : numpy.ndarray
    One int8 class value per signal (-1 unlabeled); other integer arrays are converted.
label_names : list of str, optional
    Class names; when given, there must be more names than the largest label value.)";

constexpr const char* downsample_doc = R"(Downsample the signals in place by the integer ``factor``.

Parameters
----------
factor : int
    Downsampling factor, at least 1 and at most ``scanlen``.
mode : str, optional
    ``"decimate"`` (Chebyshev anti-aliasing filter, then every factor-th sample; the default),
    ``"mean"`` (block mean), ``"median"`` (block median) or ``"sample"`` (first sample of each block).)";

constexpr const char* downsampled_doc = R"(Return a downsampled copy of the scan.

Parameters
----------
factor : int
    Downsampling factor, at least 1 and at most ``scanlen``.
mode : str, optional
    ``"mean"``, ``"median"`` or ``"sample"``; any other value decimates (the default).)";

constexpr const char* rotate_doc = R"(Rotate the spatial grid clockwise in place by 90, 180 or 270 degrees.

Labels and start indices follow their signals; 90 and 270 exchange ``nlines`` and ``cols``.)";

constexpr const char* rotated_doc =
    "Return a copy with the spatial grid rotated clockwise by 90, 180 or 270 degrees (see ``_rotate``).";

constexpr const char* mirror_doc = R"(Mirror the spatial grid in place.

Parameters
----------
orientation : str
    ``"x"`` reverses the columns of every line, ``"y"`` the order of the lines (either case).)";

constexpr const char* mirrored_doc = "Return a copy mirrored across the 'x' or 'y' axis (see ``_mirror``).";

constexpr const char* rectangle_doc = R"(Select a rectangular spatial region and return it as a new scan.

Lines ``[line_start, line_end)`` by columns ``[col_start, col_end)``; the new scan has no path.)";

constexpr const char* rectangle_ip_doc =
    "Keep only the given sub-rectangle of the spatial grid in place (see ``_rectangle_select``).";

constexpr const char* time_range_doc = R"(Return a copy truncated to the given time range in nanoseconds.

Samples at ``tzero + k * 1000 / samplerate`` ns from ``start_time`` up to ``end_time`` are kept
(both rounded to the nearest sample); ``tzero`` moves to the first kept sample and the start
indices are dropped.)";

constexpr const char* time_range_ip_doc = R"(Truncate the signals in place to the given time range in nanoseconds.

See ``_time_range_select``.)";

constexpr const char* zgate_copy_doc = R"(Apply threshold-based gating and return a copy.

Every A-scan keeps ``length`` samples from its first sample whose magnitude reaches
``threshold * 127``; where the windows start is recorded in ``starts``, or folded into
``tzero`` when every window starts at the same sample.

Parameters
----------
threshold : float, optional
    Fraction of full scale in [0, 1] (default 0.2).
length : int, optional
    Samples kept per A-scan, 1 to ``scanlen`` (default 2000).)";

constexpr const char* zgate_ip_doc = "Apply threshold-based gating in place (see ``_zgate_copy``).";

// Matches are exact and case-sensitive: "MAX" raises invalid_argument.
image_mode parse_image_mode(const std::string& mode) {
    if (mode == "max") {
        return image_mode::max;
    }
    if (mode == "absmax") {
        return image_mode::absmax;
    }
    if (mode == "power") {
        return image_mode::power;
    }
    throw std::invalid_argument("Unsupported image type: " + mode);
}

// Looks the name up in a fixed table of the four modes; an unknown name yields nullopt so each
// caller picks its own fallback.
std::optional<downsample_mode> named_downsample_mode(const std::string& mode) {
    static const std::pair<const char*, downsample_mode> names[] = {{"decimate", downsample_mode::decimate},
                                                                    {"mean", downsample_mode::mean},
                                                                    {"median", downsample_mode::median},
                                                                    {"sample", downsample_mode::sample}};
    for (const auto& [name, value] : names) {
        if (mode == name) {
            return value;
        }
    }
    return std::nullopt;
}

// Used by the in-place _downsample, where an unknown mode such as "foo" raises instead of
// decimating.
downsample_mode parse_downsample_mode_strict(const std::string& mode) {
    if (const std::optional<downsample_mode> parsed = named_downsample_mode(mode)) {
        return *parsed;
    }
    throw std::invalid_argument("Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'.");
}

// Every string that names no other mode decimates.
downsample_mode parse_downsample_mode_lenient(const std::string& mode) {
    return named_downsample_mode(mode).value_or(downsample_mode::decimate);
}

// Only ASCII letters are lowered, so "X" and "x" give 0, "Y" and "y" give 1, and anything else,
// including "xy", raises.
std::int32_t parse_orientation(const std::string& orientation) {
    std::string lowered(orientation);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (lowered == "x") {
        return 0;
    }
    if (lowered == "y") {
        return 1;
    }
    throw std::invalid_argument("orientation must be 'x' or 'y'");
}

// Runs an in-place operation that may give the scan new sample and label
// buffers. Exported views of a buffer that the operation replaces take it over;
// a buffer that it keeps (or does not reach because it fails) stays the scan's,
// so views of it go on showing the scan.
template <typename Op>
void in_place(sam_scan& s, Op&& op) {
    // Samples: while the operation runs the scan views its old buffer, which
    // stays here, so that replacing the matrix does not free it.
    std::shared_ptr<buffer_lease> sample_lease =
        s.data.storage.empty() ? nullptr : find_lease(s.data.storage.data());
    // The scan's own storage moves into old_samples while external points at the same memory, so
    // the operation still reads the old samples, and this function keeps the memory alive while it
    // runs.
    decltype(s.data.storage) old_samples;
    std::int8_t* old_first = nullptr;
    if (sample_lease) {
        old_first = s.data.storage.data();
        old_samples = std::move(s.data.storage);
        // Setting external lets settle tell whether the operation replaced the samples: if storage
        // is still empty and external unchanged, the old buffer is handed back to the scan.
        s.data.external = old_first;
    }
    // Labels are small: the operation works on a copy, and the old buffer
    // returns to the scan unless the copy was replaced. A replacement is
    // allocated while the copy still exists, so it never has the copy's address.
    const bool labels_leased = !s.labels.labels.empty() && find_lease(s.labels.labels.data());
    // Leases are looked up only when a buffer is non-empty and has a lease; otherwise the
    // operation runs directly on the scan's buffers and settle leaves them alone.
    std::vector<std::int8_t> old_labels;
    const std::int8_t* copy_first = nullptr;
    if (labels_leased) {
        std::vector<std::int8_t> copy(s.labels.labels);
        copy_first = copy.data();
        old_labels = std::move(s.labels.labels);
        s.labels.labels = std::move(copy);
    }
    // Hands each untouched old buffer back to the scan, or passes a replaced one to retire_buffer;
    // it runs on both success and failure.
    auto settle = [&] {
        if (sample_lease) {
            if (s.data.storage.empty() && s.data.external == old_first) {
                s.data.storage = std::move(old_samples);  // not replaced: the scan owns it again
                s.data.external = nullptr;
            } else {
                retire_buffer(old_samples);
            }
        }
        if (labels_leased) {
            if (s.labels.labels.data() == copy_first) {
                s.labels.labels = std::move(old_labels);
            } else {
                retire_buffer(old_labels);
            }
        }
    };
    // On an exception settle restores or retires the buffers before the error is rethrown, so the
    // scan never stays pointing at a buffer held only by this frame.
    try {
        op();
    } catch (...) {
        settle();
        throw;
    }
    settle();
}

// scan_image holds one of several matrix types (int8 for max and absmax, float32 for power), and
// visit converts whichever one is present.
nb::object scan_image_to_numpy(scan_image& image) {
    return std::visit([](auto& matrix) { return to_numpy(matrix); }, image);
}

// Builds the new labels fully before touching the scan: the values are copied from the converted
// array, their count must equal the number of rows, and a non-empty names list must be longer than
// the largest label, so labels up to 3 need at least four names.
void set_labels(sam_scan& s, const nb::handle& labels_obj, const std::vector<std::string>& label_names) {
    // Converted here, with implicit conversion, whatever pass of dispatch runs.
    const auto array = nb::cast<label_vector_arg>(labels_obj, /*convert=*/true);
    std::vector<std::int8_t> values(array.data(), array.data() + array.shape(0));
    sam_labels fresh(std::move(values), label_names);
    s.load();
    if (fresh.labels.size() != s.data.rows) {
        throw std::invalid_argument("Length of labels must match the number of scans (nlines * cols).");
    }
    if (!fresh.label_names.empty() &&
        static_cast<std::int64_t>(fresh.label_names.size()) <= static_cast<std::int64_t>(fresh.max_label())) {
        throw std::invalid_argument("Length of label_names must be greater than the maximum label index.");
    }
    // The old labels are retired and replaced only after every check has passed, so a rejected
    // call leaves the scan's labels unchanged.
    fresh.verify_integrity();
    retire_buffer(s.labels.labels);
    s.labels = std::move(fresh);
}

// Applies op to a deep copy and returns it; the original scan is never modified, and if op throws
// the copy is discarded.
template <typename Op>
sam_scan transformed_copy(sam_scan& s, Op&& op) {
    sam_scan result = s.copy();
    op(result);
    return result;
}

}  // namespace

void bind_sam_scan_time(nb::class_<sam_scan>& cls) {
    cls.def(
        "time",
        [](const sam_scan& s, std::optional<std::uint64_t> index) {
            // A None index returns the axis of the whole scan; an index offsets it by that
            // signal's start as sam_scan::time decides.
            std::vector<double> axis = s.time(index);
            return to_numpy(axis);
        },
        nb::arg("index").none() = nb::none(),
        nb::sig("def time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]"), time_doc);
}

// In-place methods run through in_place so exported views survive buffer replacement; copying
// methods either use transformed_copy or call sam_scan's own copying functions directly.
void bind_sam_scan_operations(nb::class_<sam_scan>& cls) {
    cls.def("header_hash", [](const sam_scan& s) { return s.header.hash(); }, "Stable hash of the header.")
        .def(
            "image",
            [](sam_scan& s, const std::string& mode) {
                const image_mode parsed = parse_image_mode(mode);
                scan_image image = s.image(parsed);
                return scan_image_to_numpy(image);
            },
            nb::arg("mode"),
            nb::sig("def image(self, mode: str) -> numpy.typing.NDArray[numpy.float32] | "
                    "numpy.typing.NDArray[numpy.int8]"),
            image_doc)
        .def(
            "normalized_data",
            [](sam_scan& s) {
                array2d<float> normalized = s.normalized_data();
                return to_numpy(normalized);
            },
            nb::sig("def normalized_data(self) -> numpy.typing.NDArray[numpy.float32]"), normalized_doc)
        .def("set_labels", &set_labels, nb::arg("labels"), nb::arg("label_names") = std::vector<std::string>{},
             nb::sig("def set_labels(self, labels: numpy.typing.NDArray[numpy.int8], "
                     "label_names: collections.abc.Sequence[str] = []) -> None"),
             set_labels_doc)
        .def(
            "_downsample",
            [](sam_scan& s, std::uint64_t factor, const std::string& mode) {
                const downsample_mode parsed = parse_downsample_mode_strict(mode);
                in_place(s, [&] { s.downsample(factor, parsed); });
            },
            nb::arg("factor"), nb::arg("mode") = "decimate", downsample_doc)
        .def(
            "_downsampled",
            [](sam_scan& s, std::uint64_t factor, const std::string& mode) {
                // Unlike _downsample, an unknown mode here decimates instead of raising.
                const downsample_mode parsed = parse_downsample_mode_lenient(mode);
                return transformed_copy(s, [&](sam_scan& c) { c.downsample(factor, parsed); });
            },
            nb::arg("factor"), nb::arg("mode") = "decimate", downsampled_doc)
        .def(
            "_rotate", [](sam_scan& s, std::int32_t degrees) { in_place(s, [&] { s.rotate(degrees); }); },
            nb::arg("degrees"), rotate_doc)
        .def(
            "_rotated",
            [](sam_scan& s, std::int32_t degrees) {
                return transformed_copy(s, [&](sam_scan& c) { c.rotate(degrees); });
            },
            nb::arg("degrees"), rotated_doc)
        .def(
            "_mirror",
            [](sam_scan& s, const std::string& orientation) {
                const std::int32_t flag = parse_orientation(orientation);
                in_place(s, [&] { s.mirror(flag); });
            },
            nb::arg("orientation"), mirror_doc)
        .def(
            "_mirrored",
            [](sam_scan& s, const std::string& orientation) {
                const std::int32_t flag = parse_orientation(orientation);
                return transformed_copy(s, [&](sam_scan& c) { c.mirror(flag); });
            },
            nb::arg("orientation"), mirrored_doc)
        .def("_rectangle_select", &sam_scan::rectangle_select, nb::arg("line_start"), nb::arg("line_end"),
             nb::arg("col_start"), nb::arg("col_end"), rectangle_doc)
        .def(
            "_rectangle_select_ip",
            [](sam_scan& s, std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
               std::int64_t col_end) {
                in_place(s, [&] { s.rectangle_select_ip(line_start, line_end, col_start, col_end); });
            },
            nb::arg("line_start"), nb::arg("line_end"), nb::arg("col_start"), nb::arg("col_end"), rectangle_ip_doc)
        .def("_time_range_select", &sam_scan::time_range_select, nb::arg("start_time"), nb::arg("end_time"),
             time_range_doc)
        .def(
            "_time_range_select_ip",
            [](sam_scan& s, double start_time, double end_time) {
                in_place(s, [&] { s.time_range_select_ip(start_time, end_time); });
            },
            nb::arg("start_time"), nb::arg("end_time"), time_range_ip_doc)
        .def("_zgate_copy", &sam_scan::zgate_copy, nb::arg("threshold") = 0.2, nb::arg("length") = 2000,
             zgate_copy_doc)
        .def(
            "_zgate_ip",
            [](sam_scan& s, double threshold, std::int64_t length) {
                in_place(s, [&] { s.zgate_ip(threshold, length); });
            },
            nb::arg("threshold"), nb::arg("length"), zgate_ip_doc);
}

}  // namespace veltrix
