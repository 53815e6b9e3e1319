// SAMScan: construction, state and signal access of one scan.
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
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "model/sam_scan.h"
#include "storage/h5sam_format.h"
#include "storage/path_extension.h"

namespace veltrix {

namespace {

constexpr const char* class_doc =
    R"(A single SAM acquisition: a rectangular grid of int8 A-scans together with its header, labels and optional per-scan start indices.

``data`` is a zero-copy view of the scan's buffer of shape (nlines * cols, scanlen).

Attributes
----------
data : numpy.ndarray
    int8 signals, one row per grid position (line-major).
header : SAMHeader
    The acquisition header.
samlabels : SAMLabels
    Per-scan class labels and their names.
starts : numpy.ndarray or None
    Per-scan start indices (int32), -1 for an unaligned scan.
path : str
    Source file path, empty when built from data.)";

constexpr const char* from_data_sig =
    "def from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, "
    "starts: numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, "
    "samlabels: SAMLabels | None = None) -> SAMScan";

constexpr const char* handler_from_data_sig =
    "def handler_from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, "
    "starts: numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, "
    "samlabels: SAMLabels | None = None) -> SAMScan";

using self_t = nb::pointer_and_handle<sam_scan>;
using starts_value = std::optional<std::variant<std::vector<std::int32_t>, start_indices_arg>>;

// Every input is copied (header, labels if given, and the samples through array2d::copy_of), so
// the returned scan shares no memory with the caller's NumPy array or objects; a None samlabels
// passes no labels to the constructor.
sam_scan scan_from_data(const sample_matrix_arg& data, const sam_header& header,
                        std::optional<std::vector<std::int32_t>> starts, const sam_labels* samlabels) {
    sam_header header_copy(header);
    std::optional<sam_labels> labels;
    if (samlabels != nullptr) {
        labels = sam_labels(*samlabels);  // member-wise: values and names as they are
    }
    // The array is read as shape(0) signals of shape(1) samples each, so a (6, 500) array becomes
    // six rows of 500 int8 samples.
    array2d<std::int8_t> samples = array2d<std::int8_t>::copy_of(data.data(), data.shape(0), data.shape(1));
    return sam_scan(std::move(samples), std::move(header_copy), std::move(starts), std::move(labels));
}

// Builds a 1-D view of one row by offsetting into the scan's own storage: with cols 500, row 3
// starts at sample 1500 and spans 500 samples, exported against s.data.storage with self as the
// owning handle.
nb::object row_view(nb::handle self, sam_scan& s, std::uint64_t row) {
    // The scan may have been loaded from a file that changed since it was opened.
    if (row >= s.data.rows) {
        throw std::out_of_range("scan index out of range");
    }
    return export_view(self, s.data.storage, s.data.data() + row * s.data.cols, {s.data.cols});
}

// Row of grid position (line, column), checked against the header grid and
// against the samples, which a header set from Python may no longer match.
nb::object grid_row_view(nb::handle self, sam_scan& s, std::int64_t line, std::int64_t column) {
    // Negative line or column values are rejected here rather than wrapped, unlike the
    // single-index form of __getitem__.
    if (line < 0 || column < 0 || line >= s.header.nlines || column >= s.header.scanspline) {
        throw std::out_of_range("scan index out of range");
    }
    // Loaded before the row number is compared with data.rows, so the comparison is made against
    // the samples in memory.
    s.load();
    const auto row = static_cast<std::uint64_t>(line) * static_cast<std::uint64_t>(s.header.scanspline) +
                     static_cast<std::uint64_t>(column);
    // A valid grid position past the last stored row means the header and samples disagree, hence
    // invalid_argument instead of out_of_range.
    if (row >= s.data.rows) {
        throw std::invalid_argument("Data mismatch with header.");
    }
    return row_view(self, s, row);
}

// Python-style indexing over num_signals(): with 100 signals, index -1 becomes 99, while -101 and
// 100 both raise out_of_range.
nb::object signal_view(self_t self, std::int64_t index) {
    sam_scan& s = *self.p;
    const auto n = static_cast<std::int64_t>(s.num_signals());
    if (index < 0) {
        index += n;
    }
    if (index < 0 || index >= n) {
        throw std::out_of_range("scan index out of range");
    }
    s.load();
    return row_view(self.h, s, static_cast<std::uint64_t>(index));
}

// A unit-step or empty slice returns a zero-copy view of the scan's storage; any other step copies
// the picked rows into a new independent array. For example 1:10:3 picks rows 1, 4 and 7, and ::-1
// on 5 rows walks 4, 3, 2, 1, 0 because step is negative.
nb::object rows_of_slice(self_t self, const nb::slice& key) {
    sam_scan& s = *self.p;
    key.compute(s.num_signals());  // a bad slice fails before anything is loaded
    s.load();
    // Resolved against the loaded rows, which match the count above unless
    // the file changed after it was opened.
    const auto [start, stop, step, count] = key.compute(s.data.rows);
    (void) stop;
    const std::uint64_t cols = s.data.cols;
    if (count == 0 || step == 1) {
        // An empty result points at the buffer's first sample, so start is never used to offset
        // the pointer when no rows are taken.
        std::int8_t* first = count == 0 ? s.data.data() : s.data.data() + start * cols;
        return export_view(self.h, s.data.storage, first, {count, cols});
    }
    array2d<std::int8_t> picked(count, cols);
    // With zero columns no row is copied, which keeps the memcpy pointers at the buffer start.
    for (std::size_t k = 0; k < count && cols != 0; ++k) {
        const std::int64_t row = start + static_cast<std::int64_t>(k) * step;
        std::memcpy(picked.data() + k * cols, s.data.data() + row * cols, cols);
    }
    return to_numpy(picked);
}

// None clears the starts; a Python sequence is stored as given; an int32 array is flattened in
// row-major order through elements_row_major.
void set_starts(sam_scan& s, const starts_value& value) {
    if (!value) {
        s.starts.reset();
    } else if (const auto* list = std::get_if<std::vector<std::int32_t>>(&*value)) {
        s.starts = *list;
    } else {
        s.starts = elements_row_major(std::get<start_indices_arg>(*value));
    }
}

void set_samlabels(sam_scan& s, const sam_labels& given) {
    // Copy first: `given` may be the scan's own labels.
    std::vector<std::int8_t> values(given.labels);
    std::vector<std::string> names(given.label_names);
    // The old label buffer goes through retire_buffer before the vector is overwritten, the same
    // hand-off in_place applies to label buffers it replaces.
    retire_buffer(s.labels.labels);
    s.labels.labels = std::move(values);
    s.labels.label_names = std::move(names);
}

// Replaces every field of self with copies of other's; all copies are made before self is touched,
// so a failing copy leaves self unchanged. Assigning a scan to itself does nothing.
void assign_scan(sam_scan& self, sam_scan& other) {
    if (&self == &other) {
        return;
    }
    // other is loaded first so the copied matrix holds its samples in memory, which fits the lazy
    // reset below.
    other.load();
    array2d<std::int8_t> data(other.data);
    sam_header header(other.header);
    sam_labels labels(other.labels);
    std::optional<std::vector<std::int32_t>> starts(other.starts);
    std::string path(other.path);
    retire_buffer(self.data.storage);
    retire_buffer(self.labels.labels);
    // Clearing lazy makes the loaded property report true, since the new data is already in
    // memory.
    self.lazy.reset();
    self.data = std::move(data);
    self.header = std::move(header);
    self.labels = std::move(labels);
    self.starts = std::move(starts);
    self.path = std::move(path);
}

void load_file(sam_scan& self, const std::string& path) {
    // The file is opened into a separate scan first, so self's buffers are retired and replaced
    // only after opening succeeds.
    sam_scan fresh = open_h5sam(path, false);  // on failure the scan keeps its value
    retire_buffer(self.data.storage);
    retire_buffer(self.labels.labels);
    self = std::move(fresh);
}

// The path is checked for NUL characters, the data loaded, and the extension compared lower-cased,
// so "scan.H5SAM" is accepted while "scan.h5" raises.
void write_scan(sam_scan& s, const std::string& path) {
    check_path_has_no_nul(path);
    s.load();
    if (lower_extension(path) != ".h5sam") {
        throw std::invalid_argument("Output path must end with .h5sam");
    }
    write_h5sam(path, s.data, s.header, s.labels, s.starts);
}

}  // namespace

// Registers SAMScan with its constructors, properties, indexing and file I/O, then adds the time,
// operation and spectra methods bound in other functions before to_h5sam and the private helpers.
void bind_sam_scan(nb::module_& m) {
    nb::class_<sam_scan> cls(m, "SAMScan", class_doc);

    // The path constructor builds the scan in place from open_h5sam's result, the same loader that
    // from_file exposes.
    cls.def(nb::init<>())
        .def(
            "__init__",
            [](sam_scan* self, const std::string& path, bool mmap) { new (self) sam_scan(open_h5sam(path, mmap)); },
            nb::arg("path"), nb::arg("mmap") = false, "Load a SAM scan from a .h5sam file.")
        .def_static("from_file", &open_h5sam, nb::arg("path"), nb::arg("mmap") = false,
                    "Load a SAM scan from a .h5sam file.")
        .def_static("from_data", &scan_from_data, nb::arg("data"), nb::arg("header"),
                    nb::arg("starts").none() = nb::none(), nb::arg("samlabels").none() = nb::none(),
                    nb::sig(from_data_sig), "Build a scan from an int8 signal array and a header.")
        .def_static("handler_from_data", &scan_from_data, nb::arg("data"), nb::arg("header"),
                    nb::arg("starts").none() = nb::none(), nb::arg("samlabels").none() = nb::none(),
                    nb::sig(handler_from_data_sig),
                    "Create a new scan from data and header, without loading from file.");

    // Loads the samples, then returns a view of the whole buffer of rows by cols samples without
    // copying.
    cls.def_prop_ro("data",
                    [](self_t self) {
                        sam_scan& s = *self.p;
                        s.load();
                        return export_view(self.h, s.data.storage, s.data.data(), {s.data.rows, s.data.cols});
                    },
                    "Signal data as an (n_signals, scanlen) int8 array.")
        .def_prop_rw("header", [](sam_scan& s) -> sam_header& { return s.header; },
                     [](sam_scan& s, const sam_header& h) { s.header = h; }, "The acquisition header.")
        .def_prop_rw("samlabels", [](sam_scan& s) -> sam_labels& { return s.labels; }, &set_samlabels,
                     "The scan's labels.")
        .def_prop_ro("labels", [](self_t self) { return labels_view(self.h, self.p->labels); },
                     "Per-scan label values as an int8 array.")
        .def_prop_ro("label_names", [](const sam_scan& s) { return s.labels.label_names; },
                     "The list of class label names.")
        .def_prop_rw(
            "starts",
            [](const sam_scan& s) -> nb::object {
                // The getter builds a new array on each access, so changing the returned array
                // does not change the scan's starts.
                if (!s.starts) {
                    return nb::none();
                }
                return nb::cast(copy_to_numpy(*s.starts));
            },
            &set_starts, nb::for_setter(nb::arg("value").none()),
            "Per-scan start indices (int32) or None; -1 marks an unaligned scan.")
        .def_prop_ro(
            "timescale",
            [](const sam_scan& s) {
                std::vector<double> axis = scan_time_axis(s.header);
                return nb::cast(to_numpy(axis));  // a property would otherwise tie it to the scan
            },
            nb::for_getter(nb::sig("def timescale(self) -> numpy.typing.NDArray[numpy.float64]")),
            "Time axis in ns for the full scan length.")
        .def_prop_ro("downsample_factor", [](const sam_scan& s) { return s.header.downsample_factor; },
                     "Downsampling factor of the acquisition.")
        .def_rw("path", &sam_scan::path, "Source file path (empty if built from data).")
        .def_prop_ro("loaded", [](const sam_scan& s) { return s.lazy == nullptr; },
                     "Whether the signal data has been loaded into memory (mmap mode).")
        .def("load", &sam_scan::load, "Load the signal data into memory (mmap mode).")
        .def_prop_ro("nlines", [](const sam_scan& s) { return s.header.nlines; }, "Number of grid lines (rows).")
        .def_prop_ro("rows", [](const sam_scan& s) { return s.header.nlines; },
                     "Number of grid lines (rows), identical to ``nlines``.")
        .def_prop_ro("cols", [](const sam_scan& s) { return s.header.scanspline; },
                     "Number of scans per line (grid columns).")
        .def_prop_ro("scanlen", [](const sam_scan& s) { return s.header.scanlen; }, "Samples per A-scan.")
        .def_prop_ro("samplerate", [](const sam_scan& s) { return s.header.samplerate; }, "Sampling rate in MHz.")
        .def_prop_ro("shape", [](const sam_scan& s) { return std::make_pair(s.header.nlines, s.header.scanspline); },
                     "Grid shape as ``(nlines, cols)``.")
        .def("__len__", &sam_scan::num_signals)
        .def("__getitem__", &signal_view)
        .def("__getitem__", &rows_of_slice)
        .def("__getitem__",
             [](self_t self, std::pair<std::int64_t, std::int64_t> key) {
                 return grid_row_view(self.h, *self.p, key.first, key.second);
             })
        .def("scan",
             [](self_t self, std::uint64_t index) {
                 // The index is unsigned here, so this overload does no negative indexing, unlike
                 // __getitem__.
                 if (index >= self.p->num_signals()) {
                     throw std::out_of_range("scan index out of range");
                 }
                 self.p->load();
                 return row_view(self.h, *self.p, index);
             })
        .def("scan", [](self_t self, std::int64_t line, std::int64_t column) {
            return grid_row_view(self.h, *self.p, line, column);
        });

    bind_sam_scan_time(cls);  // time
    // samplerate is in MHz, so 1000 / samplerate gives ns: 100 MHz yields 10 ns between samples.
    cls.def_prop_ro("samplespacing", [](const sam_scan& s) { return 1000.0 / s.header.samplerate; },
                    "Time between two samples in ns.");
    bind_sam_scan_operations(cls);  // header_hash, image, ..., _zgate_ip

    bind_sam_scan_spectra(cls);  // _compute_stft, psd, power_spectrogram

    // _assign and _load_file replace the state of an existing scan object, from another scan or
    // from a file.
    cls.def("to_h5sam", &write_scan, "Write the scan (data, header, labels, starts) to a .h5sam file.")
        .def("copy", &sam_scan::copy, "Return a deep copy of the scan.")
        .def("_assign", &assign_scan)
        .def("_load_file", &load_file);
}

}  // namespace veltrix
