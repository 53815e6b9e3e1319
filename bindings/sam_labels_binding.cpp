// SAMLabels and merge_labels: the Python form of sam_labels.
#include "bindings/common.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/map.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "model/sam_labels.h"

namespace veltrix {

namespace {

constexpr const char* class_doc =
    R"(Per-scan class labels (int8; -1 = unlabeled) together with their names.  Label 0 is always named 'healthy'.

Name lookups ignore ASCII case; label values above 0 are named by ``label_names``
or, beyond it, 'label<value>'.)";

constexpr const char* merge_doc =
    R"(Merge these labels with ``other`` into a new label set.

Classes are matched by name without regard to case, so labels that share a name
keep one value in the result. Neither object is changed.)";

// 1 where `test` holds for the label, else 0.
template <typename Test>
nb::ndarray<nb::numpy, std::uint8_t, nb::ndim<1>> mask_of(const sam_labels& s, Test test) {
    // One byte per label. For example, labels [0, -1, 2] tested with v == 0 give [1, 0, 0].
    std::vector<std::uint8_t> mask(s.labels.size());
    for (std::size_t i = 0; i < mask.size(); ++i) {
        mask[i] = test(s.labels[i]) ? 1 : 0;
    }
    return to_numpy(mask);
}

nb::ndarray<nb::numpy, std::uint8_t, nb::ndim<1>> mask_where(const sam_labels& s, std::int8_t value) {
    return mask_of(s, [value](std::int8_t v) { return v == value; });
}

// Accepts only 0 through size-1. The negative check comes first, so the unsigned cast that follows
// only ever sees non-negative values. std::out_of_range reaches Python as IndexError.
std::int8_t label_at(const sam_labels& s, std::int64_t index) {
    if (index < 0 || static_cast<std::uint64_t>(index) >= s.labels.size()) {
        throw std::out_of_range("label index out of range");
    }
    return s.labels[index];
}

}  // namespace

// Keys are decoded strictly, because the error handler is nullptr. Because std::map is ordered,
// the dict is filled in ascending byte order of the names.
nb::dict distribution_dict(const std::map<std::string, std::uint64_t>& counts) {
    nb::dict out;
    for (const auto& [name, count] : counts) {
        // A name that is not UTF-8 raises the decoding error, as everywhere else.
        nb::object key = nb::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr));
        if (!key.is_valid()) {
            // python_error captures the UnicodeDecodeError that the failed decode left pending.
            throw nb::python_error();
        }
        out[key] = count;
    }
    return out;
}

// The current buffer is passed to retire_buffer only when the new labels differ from it. When they
// are equal, the buffer is kept and adopt simply takes over the new object.
void adopt_labels(sam_labels& s, sam_labels next) {
    if (next.labels != s.labels) {
        retire_buffer(s.labels);
    }
    s.adopt(std::move(next));
}

// Accepts an int (including bool) as a numeric key and a str as a name key. Anything else raises a
// cast error, and an int outside int64 fails in nb::cast.
sam_labels::relabel_key relabel_key_from(nb::handle h) {
    if (PyLong_Check(h.ptr())) {
        return nb::cast<std::int64_t>(h);  // a bool is an int here: True is 1
    }
    if (!nb::isinstance<nb::str>(h)) {
        throw nb::cast_error();
    }
    return nb::cast<std::string>(h);
}

// The dict is walked in its insertion order, and each key and target is converted with
// relabel_key_from, so an unsupported key or value stops the whole conversion.
sam_labels::relabel_mapping relabel_mapping_from(const nb::dict& mapping) {
    sam_labels::relabel_mapping out;
    for (auto [key, target] : mapping) {
        // emplace keeps the first value of keys that convert alike
        out.emplace(relabel_key_from(key), relabel_key_from(target));
    }
    return out;
}

// Builds a dict of plain Python lists of ints and strs, which labels_from_dict reads back.
nb::dict labels_to_dict(const sam_labels& s) {
    nb::list labels;
    for (std::int8_t v : s.labels) {
        labels.append(v);
    }
    nb::list names;
    for (const std::string& n : s.label_names) {
        names.append(nb::cast(n));
    }
    nb::dict out;
    out["labels"] = labels;
    out["label_names"] = names;
    return out;
}

// A missing label_names, or one that is not a list, keeps the default ["healthy"]. A list that is
// present replaces the default completely, even when empty. A missing or non-list labels entry
// gives no labels. Each label is converted to int8 with conversion on, so a value like 200 fails.
sam_labels labels_from_dict(nb::handle data) {
    if (!nb::isinstance<nb::dict>(data)) {
        throw nb::cast_error();
    }
    nb::dict d = nb::borrow<nb::dict>(data);
    std::vector<std::string> names{"healthy"};
    if (d.contains("label_names") && PyList_Check(d["label_names"].ptr())) {
        names.clear();
        for (nb::handle item : nb::borrow<nb::list>(d["label_names"])) {
            if (!nb::isinstance<nb::str>(item)) {
                throw nb::cast_error();
            }
            names.push_back(nb::cast<std::string>(item));
        }
    }
    std::vector<std::int8_t> values;
    if (d.contains("labels") && PyList_Check(d["labels"].ptr())) {
        for (nb::handle item : nb::borrow<nb::list>(d["labels"])) {
            values.push_back(nb::cast<std::int8_t>(item, /*convert=*/true));
        }
    }
    return sam_labels(std::move(values), std::move(names));
}

// Hands export_view the Python owner together with the label storage pointer and a one-dimensional
// shape of size n.
nb::object labels_view(nb::handle self, sam_labels& s) {
    return export_view(self, s.labels, s.labels.data(), {s.labels.size()});
}

void bind_sam_labels(nb::module_& m) {
    using self_t = nb::pointer_and_handle<sam_labels>;

    nb::class_<sam_labels>(m, "SAMLabels", class_doc)
        .def(nb::init<>())
        .def(nb::init<std::vector<std::int8_t>, std::vector<std::string>>(), nb::arg("labels"),
             nb::arg("label_names") = std::vector<std::string>{},
             nb::sig("def __init__(self, labels: numpy.typing.NDArray[numpy.signedinteger] | "
                     "collections.abc.Sequence[int], label_names: collections.abc.Sequence[str] = []) -> None"),
             "Create labels from an array of int8 class ids and an optional list of label names.")
        .def_prop_ro("labels", [](self_t self) { return labels_view(self.h, *self.p); },
                     "The per-scan label values as an int8 array.")
        .def_prop_ro("label_names", [](const sam_labels& s) { return s.label_names; },
                     "The list of class label names.")
        .def("__len__", [](const sam_labels& s) { return s.labels.size(); }, "Number of labels.")
        .def("__getitem__",
             [](const sam_labels& s, std::int64_t i) {
                 // Negative indices are shifted by the length. With 5 labels, -1 becomes 4, while
                 // -6 becomes -1 and raises.
                 return label_at(s, i < 0 ? i + static_cast<std::int64_t>(s.labels.size()) : i);
             },
             "Label value at index ``i`` (negative indices count from the end).")
        .def("label_name",
             [](const sam_labels& s, std::int64_t index) { return s.label_name_val(label_at(s, index)); },
             nb::arg("index"), "Name of the label of the scan at ``index``.")
        .def("label_name_val",
             [](const sam_labels& s, std::int8_t value) { return s.label_name_val(value); },
             nb::arg("label_value"), "Name of the given numeric label value.")
        .def("name_to_value", &sam_labels::name_to_value, nb::arg("name"),
             "Resolve a label name (case-insensitive) to its integer label value.")
        .def("has_name", &sam_labels::has_name, nb::arg("name"),
             "Return True when ``name`` (case-insensitive) is registered in ``label_names``, "
             "including the reserved names 'healthy' and 'unlabeled'.")
        .def("is_labeled", &sam_labels::is_labeled, "Whether any label is not unlabeled (-1).")
        .def("max_label", &sam_labels::max_label, "Largest numeric label value present.")
        .def_prop_ro("num_classes", &sam_labels::num_classes,
                     "Number of distinct labeled classes (excludes unlabeled).")
        .def_prop_ro("unique_labels", &sam_labels::unique_labels, "The distinct numeric label values present.")
        .def("verify_integrity", &sam_labels::verify_integrity,
             "Raise if the labels are inconsistent with their names.")
        .def("_healthy_mask", [](const sam_labels& s) { return mask_where(s, 0); })
        .def("_labeled_mask", [](const sam_labels& s) { return mask_of(s, [](std::int8_t v) { return v != -1; }); })
        .def("_unlabeled_mask", [](const sam_labels& s) { return mask_where(s, -1); })
        .def("_mask", [](const sam_labels& s, std::int8_t value) { return mask_where(s, value); })
        .def("_mask", [](const sam_labels& s, const std::string& name) { return mask_where(s, s.name_to_value(name)); })
        .def("to_binary",
             [](const sam_labels& s, const sam_labels::positive_class& positive) {
                 std::vector<std::int8_t> binary = s.to_binary(positive);
                 return to_numpy(binary);
             },
             nb::arg("positive_label"),
             nb::sig("def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
             "Convert the labels to binary classification labels.")
        .def("class_distribution", [](const sam_labels& s) { return distribution_dict(s.class_distribution()); },
             "Count the number of signals in each class.")
        .def("to_one_hot",
             [](const sam_labels& s) {
                 array2d<float> one_hot = s.to_one_hot();
                 return to_numpy(one_hot);
             },
             nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
             "One-hot matrix (n, num_classes) float32; unlabeled rows are all zero.")
        .def("clean_labels",
             [](sam_labels& s) { adopt_labels(s, s.cleaned()); },
             "Compact the label space in place so label values are consecutive integers starting from 0.")
        .def("relabel",
             [](sam_labels& s, const nb::dict& mapping) {
                 // The mapping is converted before the try, so a bad key type raises a cast error
                 // rather than KeyError.
                 const sam_labels::relabel_mapping native = relabel_mapping_from(mapping);
                 try {
                     adopt_labels(s, s.relabeled(native));
                 } catch (const std::out_of_range& e) {
                     // Setting KeyError and then throwing python_error makes an unknown label or
                     // name surface as KeyError instead of IndexError.
                     PyErr_SetString(PyExc_KeyError, e.what());
                     throw nb::python_error();
                 }
             },
             nb::sig("def relabel(self, mapping: dict[int | str, int | str]) -> None"),
             "Remap label values and/or names according to ``mapping`` (keys and values may be integers or names).")
        .def("merge",
             [](const sam_labels& s, const sam_labels& other) {
                 // Both objects are copied into the list given to merge_labels.
                 return sam_labels::merge_labels({sam_labels(s), sam_labels(other)});
             },
             merge_doc)
        .def("copy", &sam_labels::copy, "Return a deep copy of the labels.")
        .def("take", &sam_labels::take, "Return the labels at the given scan indices.")
        .def_static("create_unlabeled", &sam_labels::create_unlabeled, nb::arg("num_signals"),
                    "Create ``num_signals`` unlabeled (-1) labels.")
        .def("to_dict", &labels_to_dict, nb::sig("def to_dict(self) -> dict[str, object]"),
             "Serialize the labels to a dict.")
        .def_static("from_dict", &labels_from_dict, nb::arg("data"),
                    nb::sig("def from_dict(data: dict[str, object]) -> SAMLabels"),
                    "Recreate labels from a ``to_dict`` dict.");

    // Takes a list of SAMLabels objects and returns one merged object.
    m.def("merge_labels", &sam_labels::merge_labels, nb::arg("instances"),
          "Merge a list of label objects into a single one.");
}

}  // namespace veltrix
