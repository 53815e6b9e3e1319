// The .h5sam file: writer, eager reader, lazy open and the deferred read.
#include "storage/h5sam_format.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <H5Cpp.h>

#include "storage/checks/file_check.h"
#include "storage/dataset_reader.h"
#include "storage/deflated_row_writer.h"
#include "storage/file_extent.h"
#include "storage/file_replacement.h"
#include "storage/hdf5_helpers.h"
#include "storage/local_objects.h"
#include "storage/path_extension.h"

namespace veltrix {

// Raw identifiers, so that each is closed exactly once: after a failed close
// libhdf5 1.10 may keep a half-freed object under the identifier, and the
// retry of a C++ object's destructor would reach it.
struct h5sam_lazy_source {
    hid_t file = H5I_INVALID_HID;
    hid_t dataset = H5I_INVALID_HID;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

void h5sam_lazy_source_deleter::operator()(h5sam_lazy_source* source) const noexcept {
    // Closing a read-only file cannot lose data: failures are not reported.
    if (source->dataset >= 0) {
        H5Dclose(source->dataset);
    }
    if (source->file >= 0) {
        H5Fclose(source->file);
    }
    delete source;
}

namespace {

const std::vector<std::string> h5sam_extensions{".h5sam"};
// What the readers open in a scan's file.
const std::vector<const char*> h5sam_objects{"header", "data", "labels", "label_names", "starts"};

// Chunk rows of "data": whole signals, at most 2^20 samples unless one is longer.
hsize_t data_chunk_rows(std::uint64_t rows, std::uint64_t cols) {
    if (rows == 0 || cols == 0) {
        return 1;
    }
    if (cols > 1048576) {
        return 1;
    }
    return std::min<std::uint64_t>(1048576 / cols, rows);
}

template <typename T>
void write_scalar_attribute(const H5::Group& group, const char* name, const H5::PredType& type, T value) {
    H5::Attribute attr = group.createAttribute(name, type, H5::DataSpace(H5S_SCALAR));
    attr.write(type, &value);
    attr.close();
}

void write_header_attributes(const H5::Group& group, const sam_header& h) {
    using H5::PredType;
    write_scalar_attribute(group, "scanspline", PredType::NATIVE_INT64, h.scanspline);
    write_scalar_attribute(group, "nlines", PredType::NATIVE_INT64, h.nlines);
    write_scalar_attribute(group, "interpolated", PredType::NATIVE_UINT8, std::uint8_t{h.interpolated});
    write_scalar_attribute(group, "scanlen", PredType::NATIVE_INT64, h.scanlen);
    write_scalar_attribute(group, "samplerate", PredType::NATIVE_DOUBLE, h.samplerate);
    write_scalar_attribute(group, "tzero", PredType::NATIVE_INT64, h.tzero);
    write_scalar_attribute(group, "quality", PredType::NATIVE_UINT8, std::uint8_t{h.quality});
    write_scalar_attribute(group, "resolution", PredType::NATIVE_DOUBLE, h.resolution);
    write_string_attribute(group, "mode", h.mode);
    write_string_attribute(group, "transducer_in", h.transducer_in);
    write_string_attribute(group, "transducer_through", h.transducer_through);
    write_string_attribute(group, "cellid", h.cellid);
    write_scalar_attribute(group, "downsample_factor", PredType::NATIVE_INT64, h.downsample_factor);
    for (const auto& [key, value] : h.extra) {
        switch (value.index()) {
            case 0:
                write_scalar_attribute(group, key.c_str(), PredType::NATIVE_INT64, std::get<std::int64_t>(value));
                break;
            case 1:
                write_scalar_attribute(group, key.c_str(), PredType::NATIVE_DOUBLE, std::get<double>(value));
                break;
            case 2:
                write_scalar_attribute(group, key.c_str(), PredType::NATIVE_UINT8,
                                       std::uint8_t{std::get<bool>(value)});
                break;
            default:
                write_string_attribute(group, key, std::get<std::string>(value));
                break;
        }
    }
}

H5::DataSet open_samples(const H5::H5File& file, std::uint64_t& rows, std::uint64_t& cols) {
    H5::DataSet dataset = open_local_dataset(file, "data");
    const H5::DataSpace space = dataset.getSpace();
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

// A reference of the caller's own to the object, which keeps its own.
hid_t own_reference(const H5::IdComponent& object) {
    if (H5Iinc_ref(object.getId()) < 0) {
        throw H5::IdComponentException("read_h5sam_lazy", "H5Iinc_ref failed");
    }
    return object.getId();
}

std::optional<std::vector<std::int32_t>> read_starts(const H5::H5File& file) {
    if (!has_link(file, "starts")) {
        return std::nullopt;
    }
    return read_int32_vector(open_local_dataset(file, "starts"));
}

}  // namespace

void write_h5sam(const std::string& path, const array2d<std::int8_t>& data, const sam_header& header,
                 const sam_labels& labels, const std::optional<std::vector<std::int32_t>>& starts) {
    check_path_has_no_nul(path);
    check_extension(path, h5sam_extensions);
    file_replacement replacement;
    try {
        H5open();
        H5::H5File file = replacement.create(path);
        H5::Group header_group = file.createGroup("header");
        write_header_attributes(header_group, header);
        header_group.close();

        const hsize_t dims[2] = {data.rows, data.cols};
        const hsize_t chunk[2] = {data_chunk_rows(data.rows, data.cols), data.cols};
        H5::DSetCreatPropList properties;
        properties.setChunk(2, chunk);
        properties.setDeflate(3);
        H5::DataSet samples =
            file.createDataSet("data", H5::PredType::NATIVE_INT8, H5::DataSpace(2, dims), properties);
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
    check_path_has_no_nul(path);
    check_extension(path, h5sam_extensions);
    try {
        H5open();
        check_file_before_open(path, h5sam_objects);
        const H5::H5File file(path, H5F_ACC_RDONLY);
        return read_reporting_cut(file, [&] {
            sam_header header = read_header_attributes(open_local_group(file, "header"));
            std::uint64_t rows = 0;
            std::uint64_t cols = 0;
            const H5::DataSet dataset = open_samples(file, rows, cols);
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
        h5sam_lazy_pointer source(new h5sam_lazy_source);
        check_file_before_open(path, h5sam_objects);
        const H5::H5File file(path, H5F_ACC_RDONLY);
        return read_reporting_cut(file, [&] {
            sam_header header = read_header_attributes(open_local_group(file, "header"));
            const H5::DataSet dataset = open_samples(file, source->rows, source->cols);
            sam_labels labels = read_labels(file, source->rows);
            std::optional<std::vector<std::int32_t>> starts = read_starts(file);
            source->file = own_reference(file);
            source->dataset = own_reference(dataset);
            return h5sam_lazy_contents{std::move(header), std::move(labels), std::move(starts), std::move(source)};
        });
    } catch (const H5::Exception&) {
        rethrow_as_runtime_error("read_h5sam_lazy(" + path + ")");
    }
}

std::uint64_t lazy_signal_count(const h5sam_lazy_source& source) { return source.rows; }

array2d<std::int8_t> read_lazy_samples(const h5sam_lazy_source& source, const std::string& path) {
    try {
        const H5::DataSet dataset(source.dataset);  // a reference of its own, dropped on return
        hsize_t dims[2] = {0, 0};
        dataset.getSpace().getSimpleExtentDims(dims);
        return read_samples(dataset, dims[0], dims[1]);
    } catch (const H5::Exception&) {
        rethrow_as_runtime_error("load(" + path + ")");
    }
}

}  // namespace veltrix
