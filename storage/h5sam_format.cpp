// The .h5sam file: writer, eager reader, lazy open and the deferred read.
#include "storage/h5sam_format.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <H5Cpp.h>

#include "storage/checks/file_check.h"
#include "storage/h5sam_header_attributes.h"
#include "storage/hdf5_calls.h"
#include "storage/local_objects.h"
#include "storage/path_extension.h"
#include "storage/reading/dataset_reader.h"
#include "storage/reading/file_extent.h"
#include "storage/vector_datasets.h"
#include "storage/writing/deflated_row_writer.h"
#include "storage/writing/file_replacement.h"

namespace veltrix {

namespace {

const std::vector<std::string> h5sam_extensions{".h5sam"};
// What the readers open in a scan's file.
const std::vector<const char*> h5sam_objects{"header", "data", "labels", "label_names", "starts"};

// Chunk rows of "data": whole signals, at most 2^20 samples unless one is longer.
hsize_t data_chunk_rows(std::uint64_t rows, std::uint64_t cols) {
    if (rows == 0 || cols == 0) {
        return 1;
    }
    // A signal longer than 2^20 samples gets a chunk of its own.
    if (cols > 1048576) {
        return 1;
    }
    // Example: 1000 samples per signal gives 1048 rows per chunk, or just `rows` when fewer, e.g.
    // 10.
    return std::min<std::uint64_t>(1048576 / cols, rows);
}

H5::DataSet open_samples(const H5::H5File& file, std::uint64_t& rows, std::uint64_t& cols) {
    H5::DataSet dataset = open_local_dataset(file, "data");
    const H5::DataSpace space = dataset.getSpace();
    // `rows` and `cols` are the current extents.
    if (space.getSimpleExtentNdims() != 2) {
        throw std::runtime_error("'data' dataset must be 2-D");
    }
    hsize_t dims[2] = {0, 0};
    space.getSimpleExtentDims(dims);
    rows = dims[0];
    cols = dims[1];
    return dataset;
}

array2d<std::int8_t> read_samples(const H5::DataSet& dataset, std::uint64_t rows, std::uint64_t cols) {
    return read_row_matrix<std::int8_t>(dataset, H5::PredType::NATIVE_INT8, rows, cols);
}

// The open file and "data" of a lazily opened scan. Raw identifiers, so that
// each is closed exactly once: after a failed close libhdf5 1.10 may keep a
// half-freed object under the identifier, and the retry of a C++ object's
// destructor would reach it.
class h5sam_lazy_source final : public lazy_samples {
public:
    // Invalid until read_h5sam_lazy stores its references as its last step; the destructor skips
    // invalid identifiers, so a source dropped before then closes nothing.
    hid_t file = H5I_INVALID_HID;
    hid_t dataset = H5I_INVALID_HID;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;

    h5sam_lazy_source() = default;
    h5sam_lazy_source(const h5sam_lazy_source&) = delete;
    h5sam_lazy_source& operator=(const h5sam_lazy_source&) = delete;
    // The dataset, then the file. Closing a read-only file cannot lose data:
    // failures are not reported.
    ~h5sam_lazy_source() override {
        if (dataset >= 0) {
            H5Dclose(dataset);
        }
        if (file >= 0) {
            H5Fclose(file);
        }
    }

    // The row count at open; `read` takes the extents again, so it can differ from this.
    std::uint64_t signal_count() const override { return rows; }

    // The whole "data" dataset at its current extents.
    array2d<std::int8_t> read(const std::string& path) const override {
        try {
            const H5::DataSet samples(dataset);  // a reference of its own, dropped on return
            hsize_t dims[2] = {0, 0};
            samples.getSpace().getSimpleExtentDims(dims);
            return read_samples(samples, dims[0], dims[1]);
        } catch (const H5::Exception&) {
            rethrow_as_runtime_error("load(" + path + ")");
        }
    }
};

// Labels of n signals: "labels" and "label_names", or n unlabeled signals when
// "labels" is missing or empty.
sam_labels read_labels(const H5::Group& location, std::uint64_t n) {
    // A missing "labels" gives `n` unlabeled signals.
    if (!has_link(location, "labels")) {
        return sam_labels::create_unlabeled(n);
    }
    std::vector<std::int8_t> values =
        read_all_values<std::int8_t>(open_local_dataset(location, "labels"), H5::PredType::NATIVE_INT8);
    std::vector<std::string> names;
    if (has_link(location, "label_names")) {
        names = read_string_dataset(open_local_dataset(location, "label_names"));
    }
    // Checked after "label_names" is read, so that dataset is still opened and read, and can fail,
    // when "labels" is empty. The label count is not compared with `n` here.
    if (values.empty()) {
        return sam_labels::create_unlabeled(n);
    }
    return sam_labels(std::move(values), std::move(names));
}

// A reference of the caller's own to the object, which keeps its own.
hid_t own_reference(const H5::IdComponent& object) {
    // The extra count lets the identifier outlive the C++ object; whoever receives it must close
    // it once.
    if (H5Iinc_ref(object.getId()) < 0) {
        throw H5::IdComponentException("read_h5sam_lazy", "H5Iinc_ref failed");
    }
    return object.getId();
}

std::optional<std::vector<std::int32_t>> read_starts(const H5::H5File& file) {
    // A missing "starts" gives nullopt, unlike a present but empty dataset, which gives an empty
    // vector.
    if (!has_link(file, "starts")) {
        return std::nullopt;
    }
    return read_int32_vector(open_local_dataset(file, "starts"));
}

}  // namespace

void write_h5sam(const std::string& path, const array2d<std::int8_t>& data, const sam_header& header,
                 const sam_labels& labels, const std::optional<std::vector<std::int32_t>>& starts) {
    // The path is checked before any HDF5 call.
    check_path_has_no_nul(path);
    check_extension(path, h5sam_extensions);
    // The file is created through `replacement`, and `commit` is reached only after every dataset
    // is written and the file closed; any exception goes to `replacement.rethrow`.
    file_replacement replacement;
    try {
        H5open();
        H5::H5File file = replacement.create(path);
        H5::Group header_group = file.createGroup("header");
        write_header_attributes(header_group, header);
        header_group.close();

        const hsize_t dims[2] = {data.rows, data.cols};
        // Chunks of whole rows with deflate as the only filter: the layout has_deflated_row_layout
        // accepts, so read_samples takes the chunk-by-chunk path.
        const hsize_t chunk[2] = {data_chunk_rows(data.rows, data.cols), data.cols};
        H5::DSetCreatPropList properties;
        properties.setChunk(2, chunk);
        properties.setDeflate(3);
        H5::DataSet samples =
            file.createDataSet("data", H5::PredType::NATIVE_INT8, H5::DataSpace(2, dims), properties);
        // With zero rows or columns nothing is written, and reading gives an empty matrix.
        if (data.rows != 0 && data.cols != 0) {
            write_deflated_rows(samples, row_chunk_layout{data.rows, chunk[0], data.cols}, data.data(), 0, data.rows);
        }
        samples.close();

        write_vector_dataset(file, "labels", H5::PredType::NATIVE_INT8, labels.labels);
        write_string_dataset(file, "label_names", labels.label_names);
        if (starts) {
            write_vector_dataset(file, "starts", H5::PredType::NATIVE_INT32, *starts);
        }
        file.close();
        replacement.commit();
    } catch (...) {
        replacement.rethrow("write_h5sam(" + path + ")");
    }
}

h5sam_contents read_h5sam(const std::string& path, bool samples_must_match_header) {
    // The path and extension are checked before HDF5 opens anything.
    check_path_has_no_nul(path);
    check_extension(path, h5sam_extensions);
    try {
        H5open();
        // The objects the readers use are checked before HDF5 opens the file.
        check_file_before_open(path, h5sam_objects);
        const H5::H5File file(path, H5F_ACC_RDONLY);
        return read_reporting_cut(file, [&] {
            sam_header header = read_header_attributes(open_local_group(file, "header"));
            std::uint64_t rows = 0;
            std::uint64_t cols = 0;
            const H5::DataSet dataset = open_samples(file, rows, cols);
            // The header comparison runs before any sample is read.
            if (samples_must_match_header && !samples_match_header(rows, cols, header)) {
                throw std::invalid_argument("Data mismatch with header.");
            }
            array2d<std::int8_t> samples = read_samples(dataset, rows, cols);
            sam_labels labels = read_labels(file, rows);
            std::optional<std::vector<std::int32_t>> starts = read_starts(file);
            return h5sam_contents{std::move(samples), std::move(header), std::move(labels), std::move(starts)};
        });
    } catch (const H5::Exception&) {
        rethrow_as_runtime_error("read_h5sam(" + path + ")");
    }
}

h5sam_lazy_contents read_h5sam_lazy(const std::string& path) {
    check_path_has_no_nul(path);
    check_extension(path, h5sam_extensions);
    try {
        H5open();
        // Made before the file is opened, so that its rows and columns can be filled in directly
        // by open_samples.
        auto source = std::make_unique<h5sam_lazy_source>();
        check_file_before_open(path, h5sam_objects);
        const H5::H5File file(path, H5F_ACC_RDONLY);
        return read_reporting_cut(file, [&] {
            sam_header header = read_header_attributes(open_local_group(file, "header"));
            const H5::DataSet dataset = open_samples(file, source->rows, source->cols);
            sam_labels labels = read_labels(file, source->rows);
            std::optional<std::vector<std::int32_t>> starts = read_starts(file);
            // References are taken only after every read that can throw. If one fails, the C++
            // objects close their own references. If only the second `own_reference` fails, the
            // destructor closes the file already stored.
            source->file = own_reference(file);
            source->dataset = own_reference(dataset);
            return h5sam_lazy_contents{std::move(header), std::move(labels), std::move(starts), std::move(source)};
        });
    } catch (const H5::Exception&) {
        rethrow_as_runtime_error("read_h5sam_lazy(" + path + ")");
    }
}

sam_scan open_h5sam(const std::string& path, bool lazily) {
    check_path_has_no_nul(path);  // before the extension, which a NUL could hide
    // Only this extension is accepted, compared in lower case.
    if (lower_extension(path) != ".h5sam") {
        throw std::invalid_argument("File format not supported: " + path);
    }
    sam_scan scan;
    // The lazy path does not compare "data" with the header; the eager path passes true, so there
    // a mismatch is an error.
    if (lazily) {
        h5sam_lazy_contents contents = read_h5sam_lazy(path);
        scan.header = std::move(contents.header);
        scan.labels = std::move(contents.labels);
        scan.starts = std::move(contents.starts);
        scan.lazy = std::move(contents.source);
    } else {
        h5sam_contents contents = read_h5sam(path, true);
        scan = sam_scan(std::move(contents.data), std::move(contents.header), std::move(contents.starts),
                        std::move(contents.labels));
    }
    // Set on both paths, after the contents are moved in.
    scan.path = path;
    return scan;
}

}  // namespace veltrix
