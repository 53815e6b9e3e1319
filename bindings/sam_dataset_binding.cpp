// SAMDataset: the Python form of sam_dataset.
#include "bindings/common.h"

#include <cstdint>
#include <exception>
#include <new>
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

#include "model/sam_dataset.h"
#include "storage/h5samd_format.h"

namespace veltrix {

// The scans handed to the dataset constructor, as pointers into their Python
// objects; the tuple of the sequence's items, kept here, holds those objects
// for the whole call. Each scan is loaded while the argument is converted, as
// a copy of it would be, so a lazy scan passed in is loaded even when the call
// then fails; the constructor reads the samples in place, without copying
// them. A load that fails, say a deferred read, is kept and raised by the
// wrapper: a conversion step may not throw.
struct scan_references {
    // The tuple snapshot of the passed sequence; owning it keeps every scan object, and so every
    // pointer in scans, alive until the call ends.
    nb::object items;
    // Borrowed pointers into the Python objects held by items, in sequence order; each is
    // non-null.
    std::vector<sam_scan*> scans;
    // The first exception thrown by a scan's load; scans after it are type-checked but not loaded.
    std::exception_ptr failure;
};

}  // namespace veltrix

namespace nanobind::detail {

// Converts a Python sequence into scan_references for the SAMDataset constructor; it only works in
// the Python-to-C++ direction.
template <>
struct type_caster<veltrix::scan_references> {
    // Declares the member value and the type name shown for this argument in generated signatures.
    NB_TYPE_CASTER(veltrix::scan_references, const_name("collections.abc.Sequence[SAMScan]"))

    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        // str and bytes count as sequences but are rejected, as is any non-sequence, so the call
        // fails as an argument mismatch instead of iterating characters.
        if (PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) || !PySequence_Check(src.ptr())) {
            return false;
        }
        // PySequence_Tuple gives a new reference, which steal adopts; a tuple also fixes the items
        // against later changes to a list that was passed in.
        object items = steal(PySequence_Tuple(src.ptr()));
        if (!items.is_valid()) {
            // The pending Python error is cleared, because returning false already reports the
            // mismatch.
            PyErr_Clear();
            return false;
        }
        const nanobind::tuple scans = borrow<nanobind::tuple>(items);
        // Results from any earlier conversion attempt on this caster are discarded.
        value.scans.clear();
        value.failure = nullptr;
        try {
            value.scans.reserve(scans.size());  // so that push_back below never allocates
        } catch (const std::bad_alloc&) {
            return false;  // a conversion step may not throw
        }
        // Each item must cast to a non-null sam_scan pointer; None casts to null and is rejected,
        // and so is any other type, which makes the whole conversion fail.
        for (handle item : scans) {
            veltrix::sam_scan* scan = nullptr;
            if (!try_cast<veltrix::sam_scan*>(item, scan) || scan == nullptr) {
                return false;
            }
            value.scans.push_back(scan);
            // Once a load has failed, further loads are skipped, yet the loop goes on so that a
            // wrongly typed later item still makes the conversion fail.
            if (value.failure) {
                continue;  // still check the remaining elements' types
            }
            // Loading here means a lazily opened scan is read even if the constructor later
            // rejects the arguments; any exception is kept in failure instead of escaping the
            // noexcept function.
            try {
                scan->load();
            } catch (...) {
                value.failure = std::current_exception();
            }
        }
        // items is stored only on success, which keeps the scan objects alive for the call.
        value.items = std::move(items);
        return true;
    }

    // Never used for returns; the empty handle only satisfies the caster interface.
    static handle from_cpp(const veltrix::scan_references&, rv_policy, cleanup_list*) noexcept { return {}; }
};

}  // namespace nanobind::detail

namespace veltrix {

namespace {

// Class docstring of SAMDataset; the attributes it lists are the properties registered in
// bind_sam_dataset.
constexpr const char* class_doc =
    R"(Collection of SAM A-scans pooled from one or more scan cubes, ready for batching, splitting, preprocessing and supervised or unsupervised learning.

Signals are padded to a common length, the spatial provenance of every row is
recorded, labels are merged across cubes, and the dataset is stored as one
.h5samd file.

Attributes
----------
X : numpy.ndarray
    Signal matrix (num_samples, maxlen) float32.
spatial : numpy.recarray
    Cube id and position in mm of every row.
labels : SAMLabels or None
    Merged labels, or None for unsupervised datasets.
Z : numpy.ndarray or None
    Transformed feature matrix.
V : numpy.ndarray or None
    Optional extra per-sample vectors.
unsupervised : bool
    Whether the dataset carries no labels.

Call ``preprocess`` to apply filters or normalisation and ``transform`` to build ``Z``.)";

// The copying it promises happens in the sam_dataset constructor, while the loading is done in the
// scan_references caster.
constexpr const char* init_doc = R"(Build a dataset from a list of scans.

Parameters
----------
handlers : sequence of SAMScan
    The scans to pool, in order; each is copied (a lazily opened scan is loaded).
pad_value : float, optional
    Value written after the end of every signal shorter than the longest (default 0.0).
unsupervised : bool or None, optional
    True: no labels. False: every scan must be labeled. None: supervised only when all
    scans are labeled.)";

constexpr const char* convert_doc = R"(Convert multiple .h5sam files into a single .h5samd file.

Headers and labels are read first; the signals are then streamed one file at a time,
so the pooled matrix is never held in memory.

Parameters
----------
input_paths : sequence of str
    The .h5sam files, in pool order.
output_path : str
    The .h5samd file to write.
pad_value : float, optional
    Value written after the end of every shorter signal (default 0.0).
unsupervised : bool or None, optional
    As for the constructor.

Returns
-------
SAMDataset
    The converted dataset, read back from ``output_path``.)";

// Docstring of _preprocess; the defaults it lists are the nb::arg defaults given in that binding.
constexpr const char* preprocess_doc = R"(Apply a preprocessing strategy to ``X`` in place.

Parameters
----------
strategy : str
    One of 'lp', 'bp', 'normalize', 'savgol', 'medfilt', 'gate', 'detrend',
    'envelope', 'moving_average'.
cutoff : float, optional
    'lp': cut-off frequency, in the unit of ``fs``; required.
cutoff_low, cutoff_high : float, optional
    'bp': band edges, in the unit of ``fs``; required.
fs : float, optional
    'lp' and 'bp': sampling rate; required.
mode : str, optional
    'normalize': 'max', 'zscore' or 'minmax' (default 'minmax').
window_length, polyorder : int, optional
    'savgol': window length and polynomial order (default 5 and 2).
kernel_size : int, optional
    'medfilt': odd kernel size (default 3).
start, end : int, optional
    'gate': the kept sample range; an ``end`` of 0 means the full length (default 0 and 0).
window : int, optional
    'moving_average': window size (default 5).

Only the parameters of the chosen strategy are used. Views of ``X`` taken before
the call keep showing the old matrix.)";

using self_t = nb::pointer_and_handle<sam_dataset>;
using index_list_value = std::variant<std::vector<std::int64_t>, index_list_arg>;

// A writable view of the matrix storage with shape (rows, cols); its owner keeps self alive and,
// for a non-empty matrix, holds the buffer's lease, so retire_buffer can later hand the old block
// to the view.
nb::object matrix_view(nb::handle self, array2d<float>& m) {
    return export_view(self, m.storage, m.data(), {m.rows, m.cols});
}

// An absent Z or V is reported as None, with no view and no lease.
nb::object optional_matrix_view(self_t self, std::optional<array2d<float>>& m) {
    if (!m) {
        return nb::none();
    }
    return matrix_view(self.h, *m);
}

// Replaces Z or V with a copy of value, or clears it for None. The copy is built first, so an
// allocation failure leaves the old matrix in place; only then is the old buffer retired, so
// existing views keep the old data and never point into freed memory. The argument is
// C-contiguous, so shape(0) × shape(1) floats from data() are the whole array.
void set_optional_matrix(std::optional<array2d<float>>& m, const std::optional<float_matrix_arg>& value) {
    std::optional<array2d<float>> fresh;
    if (value) {
        fresh = array2d<float>(value->shape(0), value->shape(1));
        std::copy(value->data(), value->data() + fresh->storage.size(), fresh->storage.begin());
    }
    if (m) {
        retire_buffer(m->storage);
    }
    m = std::move(fresh);
}

// A list is copied as it is; an array of any shape or strides is flattened in row-major index
// order, e.g. [[1, 2], [3, 4]] gives 1, 2, 3, 4.
std::vector<std::int64_t> index_values(const index_list_value& value) {
    if (const auto* list = std::get_if<std::vector<std::int64_t>>(&value)) {
        return *list;
    }
    return elements_row_major(std::get<index_list_arg>(value));
}

// Rejects negative indices and any index at or past the number of cubes with std::out_of_range,
// which nanobind raises as IndexError.
std::size_t checked_cube(const sam_dataset& d, std::int32_t idx) {
    if (idx < 0 || static_cast<std::size_t>(idx) >= d.cube_shapes.size()) {
        throw std::out_of_range("cube index out of range");
    }
    return static_cast<std::size_t>(idx);
}

// Copies one cube's rows out of a row matrix into a new (nlines, cols, m.cols) array. cube_rows
// gives the cube's first row and row count; the output is zero-filled first, then count rows are
// copied in order. For a cube of shape (3, 4) and 100 columns: 12 rows, 1200 floats, shape (3, 4,
// 100). The result is a copy, not a view.
nb::object cube_of(const sam_dataset& d, const array2d<float>& m, std::int32_t idx, const char* what) {
    const std::size_t cube = checked_cube(d, idx);
    const auto [first, count] = d.cube_rows(cube, m.rows, what);
    array3d<float> out;
    out.extent0 = static_cast<std::uint64_t>(d.cube_shapes[cube].first);
    out.extent1 = static_cast<std::uint64_t>(d.cube_shapes[cube].second);
    out.extent2 = m.cols;
    out.storage.assign(array3d<float>::element_count(out.extent0, out.extent1, out.extent2), 0.0f);
    // A cube with zero elements skips the copy, as its storage has no first element to write to.
    if (!out.storage.empty()) {
        std::copy(m.data() + first * m.cols, m.data() + (first + count) * m.cols, out.storage.begin());
    }
    return to_numpy(out);
}

// A cube of Z or V; a missing matrix is reported before the index.
nb::object optional_cube_of(const sam_dataset& d, const std::optional<array2d<float>>& m, std::int32_t idx,
                            const char* what, const char* missing) {
    // An unset Z or V is reported before the index is checked, so a bad index on a missing matrix
    // still gives this message.
    if (!m) {
        throw std::runtime_error(missing);
    }
    return cube_of(d, *m, idx, what);
}

// Like cube_of for the labels: required_labels runs first, so an unlabeled dataset is reported
// before a bad index, and the row range is checked against the number of labels.
nb::object cube_labels_of(const sam_dataset& d, std::int32_t idx) {
    const sam_labels& labels = required_labels(d);
    const std::size_t cube = checked_cube(d, idx);
    const auto [first, count] = d.cube_rows(cube, labels.labels.size(), "the labels");
    array2d<std::int8_t> out(static_cast<std::uint64_t>(d.cube_shapes[cube].first),
                             static_cast<std::uint64_t>(d.cube_shapes[cube].second));
    std::copy(labels.labels.begin() + first, labels.labels.begin() + first + count, out.storage.begin());
    return to_numpy(out);
}

// Splits the spatial records into three columns, moves each into its own NumPy array, and joins
// them with numpy.rec.fromarrays into a record array with fields idx, x and y.
nb::object spatial_records(const sam_dataset& d) {
    const std::vector<spatial_record> records = d.spatial();
    std::vector<std::int32_t> idx(records.size());
    std::vector<float> x(records.size());
    std::vector<float> y(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        idx[i] = records[i].idx;
        x[i] = records[i].x;
        y[i] = records[i].y;
    }
    nb::object numpy = nb::module_::import_("numpy");
    nb::tuple columns = nb::make_tuple(to_numpy(idx), to_numpy(x), to_numpy(y));
    return numpy.attr("rec").attr("fromarrays")(columns, nb::arg("names") = "idx,x,y");
}

// Copy-constructs the dataset, then replaces the labels with the result of sam_labels::copy rather
// than keeping the member-wise copy of the labels.
sam_dataset copy_dataset(const sam_dataset& d) {
    sam_dataset out(d);
    if (out.labels) {
        out.labels = d.labels->copy();
    }
    return out;
}

}  // namespace

// Registers SAMDataset: its constructor, its properties, the cube and label helpers, and the
// underscore methods _preprocess and _relabel.
void bind_sam_dataset(nb::module_& m) {
    nb::class_<sam_dataset> cls(m, "SAMDataset", class_doc);

    // nanobind hands __init__ raw storage for self, so the dataset is built there by placement
    // new.
    cls.def(
           "__init__",
           [](sam_dataset* self, const scan_references& handlers, float pad_value, std::optional<bool> unsupervised) {
               // A load failure kept by the caster is raised here, after conversion, where
               // throwing is allowed; the dataset is then never constructed.
               if (handlers.failure) {
                   std::rethrow_exception(handlers.failure);
               }
               // The scans are read through the borrowed pointers, which stay valid because
               // handlers holds their tuple.
               new (self) sam_dataset(handlers.scans, pad_value, unsupervised);
           },
           nb::arg("handlers"), nb::arg("pad_value") = 0.0f, nb::arg("unsupervised").none() = nb::none(), init_doc)
        .def_static("load", &read_h5samd, nb::arg("path"), "Load a dataset from a .h5samd file.")
        .def("save", [](const sam_dataset& d, const std::string& path) { write_h5samd(d, path); },
             "Save the dataset to a .h5samd file.")
        .def("copy", &copy_dataset, "Return a deep copy of the dataset.")
        .def_prop_ro("X", [](self_t self) { return matrix_view(self.h, self.p->X); },
                     "Signal matrix (num_samples, maxlen) float32.")
        .def_prop_ro("labels", [](sam_dataset& d) { return d.labels ? &*d.labels : nullptr; },
                     nb::for_getter(nb::sig("def labels(self) -> SAMLabels | None")),
                     "Merged labels, or None for unsupervised datasets.")
        .def_prop_rw("Z", [](self_t self) { return optional_matrix_view(self, self.p->Z); },
                     [](sam_dataset& d, const std::optional<float_matrix_arg>& value) { set_optional_matrix(d.Z, value); },
                     nb::for_setter(nb::arg("value").none()), "Transformed feature matrix (float32), or None.")
        .def_prop_rw("V", [](self_t self) { return optional_matrix_view(self, self.p->V); },
                     [](sam_dataset& d, const std::optional<float_matrix_arg>& value) { set_optional_matrix(d.V, value); },
                     nb::for_setter(nb::arg("value").none()),
                     "Optional extra per-sample vectors (num_samples, features) float32, or None.")
        .def_ro("unsupervised", &sam_dataset::unsupervised, "Whether the dataset carries no labels.")
        .def_ro("pad_value", &sam_dataset::pad_value, "Value used to pad shorter scans.")
        .def_prop_ro("num_samples", [](const sam_dataset& d) { return d.X.rows; },
                     "Total number of signals across all cubes.")
        .def_prop_ro("num_features",
                     [](const sam_dataset& d) -> std::optional<std::uint64_t> {
                         // num_features is None until Z is set.
                         if (!d.Z) {
                             return std::nullopt;
                         }
                         return d.Z->cols;
                     },
                     nb::for_getter(nb::sig("def num_features(self) -> int | None")),
                     "Number of columns of ``Z``, or None if not set.")
        .def_prop_ro("maxlen", [](const sam_dataset& d) { return d.X.cols; },
                     "Common (padded) scan length of ``X``.")
        .def_prop_ro("num_classes", [](const sam_dataset& d) { return required_labels(d).num_classes(); },
                     "Number of labeled classes.")
        .def_prop_ro("cube_shapes", [](const sam_dataset& d) { return d.cube_shapes; },
                     "Spatial shape ``(nlines, cols)`` of each cube.")
        .def_prop_ro("cube_resolutions", [](const sam_dataset& d) { return d.cube_resolutions; },
                     "Lateral resolution (um/pixel) of each cube.")
        .def_prop_ro("scanlens", [](const sam_dataset& d) { return d.scanlens; }, "Original scan length of each cube.")
        .def_prop_rw("train_indices", [](const sam_dataset& d) { return nb::cast(copy_to_numpy(d.train_indices)); },
                     [](sam_dataset& d, const index_list_value& value) { d.train_indices = index_values(value); },
                     "Row indices of ``X`` used for training. A fresh copy is returned, so changing it in "
                     "place with NumPy is not kept; assign a new list or array instead.")
        .def_prop_rw("test_indices", [](const sam_dataset& d) { return nb::cast(copy_to_numpy(d.test_indices)); },
                     [](sam_dataset& d, const index_list_value& value) { d.test_indices = index_values(value); },
                     "Row indices of ``X`` used for testing. A fresh copy is returned, so changing it in "
                     "place with NumPy is not kept; assign a new list or array instead.")
        .def_rw("shuffled", &sam_dataset::shuffled,
                "Whether the last split randomized the sample indices (informational; reset to False on load).")
        .def_prop_ro("spatial", &spatial_records, nb::for_getter(nb::sig("def spatial(self) -> numpy.recarray")),
                     "Record array with the fields ``idx`` (cube id), ``x`` and ``y`` (position in mm) per signal.")
        .def_prop_ro("dataset_label_names", [](const sam_dataset& d) { return required_labels(d).label_names; },
                     "The list of class label names (requires labels).")
        .def_prop_ro(
            "handler_ids",
            [](const sam_dataset& d) {
                // Takes the cube id of each row from the spatial records and returns those ids as
                // a new int32 array.
                const std::vector<spatial_record> records = d.spatial();
                std::vector<std::int32_t> ids(records.size());
                for (std::size_t i = 0; i < records.size(); ++i) {
                    ids[i] = records[i].idx;
                }
                return nb::cast(to_numpy(ids));
            },
            nb::for_getter(nb::sig("def handler_ids(self) -> numpy.typing.NDArray[numpy.int32]")),
            "Cube id of each signal (int32).")
        .def_prop_ro(
            "cube_counts",
            [](const sam_dataset& d) {
                // Keys are cube ids and values nlines × cols, with the product taken in int64; a
                // cube of shape (3, 4) counts 12.
                nb::dict counts;
                for (std::size_t i = 0; i < d.cube_shapes.size(); ++i) {
                    counts[nb::int_(i)] = static_cast<std::int64_t>(d.cube_shapes[i].first) * d.cube_shapes[i].second;
                }
                return counts;
            },
            "Number of signals per cube id.")
        .def_static(
            "convert_from_paths",
            [](const std::vector<std::string>& input_paths, const std::string& output_path, float pad_value,
               std::optional<bool> unsupervised) {
                // The dataset is streamed to output_path first, then read back from that file in
                // full.
                convert_h5sam_to_h5samd(input_paths, output_path, pad_value, unsupervised);
                return read_h5samd(output_path);
            },
            nb::arg("input_paths"), nb::arg("output_path"), nb::arg("pad_value") = 0.0f,
            nb::arg("unsupervised").none() = nb::none(),
            nb::sig("def convert_from_paths(input_paths: collections.abc.Sequence[str], output_path: str, "
                    "pad_value: float = 0.0, unsupervised: bool | None = None) -> SAMDataset"),
            convert_doc);

    // Every strategy parameter is passed positionally to preprocess; the callback retires the old
    // X storage, so views taken before the call keep the old matrix.
    cls.def(
        "_preprocess",
        [](sam_dataset& d, const std::string& strategy, double cutoff, double cutoff_low, double cutoff_high,
           double fs, const std::string& mode, std::uint64_t window_length, std::uint64_t polyorder,
           std::uint64_t kernel_size, std::uint64_t start, std::uint64_t end, std::uint64_t window) {
            // Views of the old X take its buffer over; it is freed with the last of them.
            d.preprocess(strategy, cutoff, cutoff_low, cutoff_high, fs, mode, window_length, polyorder,
                         kernel_size, start, end, window, [](array2d<float>& old) { retire_buffer(old.storage); });
        },
        nb::arg("strategy"), nb::arg("cutoff") = 0.0, nb::arg("cutoff_low") = 0.0, nb::arg("cutoff_high") = 0.0,
        nb::arg("fs") = 0.0, nb::arg("mode") = "minmax", nb::arg("window_length") = 5, nb::arg("polyorder") = 2,
        nb::arg("kernel_size") = 3, nb::arg("start") = 0, nb::arg("end") = 0, nb::arg("window") = 5,
        preprocess_doc);

    // Returns a copy of the cube's rows of X; writing to the result does not change X.
    cls.def("get_cube_X", [](const sam_dataset& d, std::int32_t idx) { return cube_of(d, d.X, idx, "X"); },
            nb::sig("def get_cube_X(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
            "Cube ``idx`` of ``X`` as a (nlines, cols, scanlen) float32 array.")
        .def("get_cube_Z",
             [](const sam_dataset& d, std::int32_t idx) {
                 // The error text passed here is the one raised when Z is unset.
                 return optional_cube_of(d, d.Z, idx, "Z", "Z has not been built yet.");
             },
             nb::sig("def get_cube_Z(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
             "Cube ``idx`` of ``Z`` (the transformed features) as a (nlines, cols, features) float32 array.")
        .def("get_cube_V",
             [](const sam_dataset& d, std::int32_t idx) {
                 return optional_cube_of(d, d.V, idx, "V", "V has not been set.");
             },
             nb::sig("def get_cube_V(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
             "Cube ``idx`` of ``V`` (the extra per-sample vectors) as a (nlines, cols, features) float32 array.")
        .def("get_cube_labels", &cube_labels_of,
             nb::sig("def get_cube_labels(self, idx: int) -> numpy.typing.NDArray[numpy.int8]"),
             "Labels of cube ``idx`` as a (nlines, cols) int8 array.")
        .def("class_distribution", [](const sam_dataset& d) { return distribution_dict(d.class_distribution()); },
             "Counts of each label name across the dataset (requires labels).")
        .def("to_binary",
             [](const sam_dataset& d, const sam_labels::positive_class& positive) {
                 // The labels are required, so an unlabeled dataset raises before any conversion;
                 // the vector is moved into the new array.
                 std::vector<std::int8_t> binary = required_labels(d).to_binary(positive);
                 return to_numpy(binary);
             },
             nb::arg("positive_label"),
             nb::sig("def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
             "Binary labels: 1 for the positive class, 0 for healthy, -1 for unlabeled.  Accepts a numeric value or a name.")
        .def("to_one_hot",
             [](const sam_dataset& d) {
                 // Built from the labels, then moved into a float32 array with no copy.
                 array2d<float> one_hot = required_labels(d).to_one_hot();
                 return to_numpy(one_hot);
             },
             nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
             "One-hot matrix (num_samples, num_classes) float32.")
        .def("_relabel",
             [](sam_dataset& d, const nb::dict& mapping) {
                 // The mapping is converted before the labels are required, so a malformed mapping
                 // is reported even on an unlabeled dataset.
                 const sam_labels::relabel_mapping native = relabel_mapping_from(mapping);
                 sam_labels& labels = required_labels(d);
                 // adopt_labels installs the relabeled result; views of the labels buffer keep the
                 // old values only when some label changes.
                 adopt_labels(labels, labels.relabeled(native));
             },
             "Remap the dataset labels according to ``mapping`` (keys and values may be integers or names).");
}

}  // namespace veltrix
