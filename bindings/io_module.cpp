// The io submodule: direct access to the .h5sam and .h5samd files.
#include "bindings/common.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "model/sam_dataset.h"
#include "storage/h5sam_format.h"
#include "storage/h5samd_format.h"

namespace veltrix {

namespace {

// Docstring of io.read_h5sam; the tuple order it gives is the order read_scan_file builds.
constexpr const char* read_h5sam_doc = R"(Read a .h5sam file.

Parameters
----------
path : str
    The file to read.

Returns
-------
tuple
    ``(data, header, labels, starts)``: the int8 samples (n_signals, scanlen), the
    SAMHeader, the SAMLabels, and the int32 start indices or None when the file has none.)";

// Reads the whole file at once, then hands each part to Python by moving it, so the sample matrix
// is never copied: its storage becomes the buffer of the returned NumPy array.
nb::tuple read_scan_file(const std::string& path) {
    h5sam_contents contents = read_h5sam(path);
    // to_numpy leaves contents.data empty; the array's capsule now owns the samples.
    nb::object data = to_numpy(contents.data);
    nb::object header = nb::cast(std::move(contents.header));
    nb::object labels = nb::cast(std::move(contents.labels));
    nb::object starts = nb::none();
    // A file without start indices leaves the optional empty, and the fourth tuple item stays
    // None.
    if (contents.starts) {
        starts = nb::cast(to_numpy(*contents.starts));
    }
    return nb::make_tuple(data, header, labels, starts);
}

// The samples are copied into an owning matrix, and header and labels are passed as fresh copies;
// starts arrives already converted into a std::vector by nanobind, or empty when None was given.
void write_scan_file(const std::string& path, const sample_matrix_arg& data, const sam_header& header,
                     const sam_labels& samlabels, std::optional<std::vector<std::int32_t>> starts) {
    // The writer always gets an owning copy, never a view of the caller's buffer.
    array2d<std::int8_t> samples(data.shape(0), data.shape(1));
    // Skips memcpy for a matrix with zero elements, whose data pointer may be null; for int8 the
    // element count is also the byte count.
    if (!samples.storage.empty()) {
        std::memcpy(samples.data(), data.data(), samples.storage.size());
    }
    write_h5sam(path, samples, sam_header(header), sam_labels(samlabels), starts);
}

}  // namespace

// Registers the io functions under the names and signatures that Python sees, each with its
// docstring.
void bind_io(nb::module_& io) {
    io.def("read_h5sam", &read_scan_file, nb::arg("path"),
           nb::sig("def read_h5sam(path: str) -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels, "
                   "numpy.typing.NDArray[numpy.int32] | None]"),
           read_h5sam_doc);
    // starts accepts None and defaults to it, which reaches write_scan_file as an empty optional.
    io.def("write_h5sam", &write_scan_file, nb::arg("path"), nb::arg("data"), nb::arg("header"),
           nb::arg("samlabels"), nb::arg("starts").none() = nb::none(),
           nb::sig("def write_h5sam(path: str, data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, "
                   "samlabels: SAMLabels, starts: collections.abc.Sequence[int] | None = None) -> None"),
           "Write an int8 signal array plus header, labels and optional starts to a .h5sam file.");
    // Bound directly; the returned sam_dataset becomes a new SAMDataset object.
    io.def("read_h5samd", &read_h5samd, nb::arg("path"), nb::sig("def read_h5samd(path: str) -> SAMDataset"),
           "Read a .h5samd file as a :class:`SAMDataset`.");
    // Unlike SAMDataset.convert_from_paths, this only writes output_path and returns None, without
    // reading the dataset back.
    io.def("convert_h5sam_to_h5samd", &convert_h5sam_to_h5samd, nb::arg("input_paths"), nb::arg("output_path"),
           nb::arg("pad_value") = 0.0f, nb::arg("unsupervised").none() = nb::none(),
           nb::sig("def convert_h5sam_to_h5samd(input_paths: collections.abc.Sequence[str], output_path: str, "
                   "pad_value: float = 0.0, unsupervised: bool | None = None) -> None"),
           "Convert one or more .h5sam files into a .h5samd dataset, padding to the longest scan length.");
}

}  // namespace veltrix
