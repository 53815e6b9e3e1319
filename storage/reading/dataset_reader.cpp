// Whole datasets read: chunks decoded by the module on many threads where it
// can undo the filters, any other layout read by HDF5 once checked.
#include "storage/reading/dataset_reader.h"

#include <optional>
#include <vector>

#include "storage/reading/chunk_reads.h"
#include "storage/reading/exact_conversion.h"
#include "storage/reading/file_extent.h"
#include "storage/reading/hdf5_reads.h"

namespace veltrix {

void check_dataset_is_sound(const H5::DataSet& dataset) {
    const H5::DataType type = dataset.getDataType();
    const H5T_class_t type_class = type.getClass();
    // Any other class has no conversion into a number.
    const bool number = type_class == H5T_INTEGER || type_class == H5T_ENUM || type_class == H5T_FLOAT;
    if (number && !number_type_of(type.getId())) {
        throw H5::DataSetIException("check_dataset_is_sound", "unsupported datatype of " + dataset.getObjName());
    }
    const H5::DataSpace space = dataset.getSpace();
    const int rank = space.getSimpleExtentNdims();
    if (rank > 0) {
        std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
        std::vector<hsize_t> max_dims(static_cast<std::size_t>(rank));
        space.getSimpleExtentDims(dims.data(), max_dims.data());
        for (int d = 0; d < rank; ++d) {
            if (max_dims[d] != H5S_UNLIMITED && dims[d] > max_dims[d]) {
                throw H5::DataSetIException("check_dataset_is_sound",
                                            "extent beyond its maximum in " + dataset.getObjName());
            }
        }
    }
}

void read_every_element(const H5::DataSet& dataset, const dataset_storage& storage, const H5::DataType& memory_type,
                        void* out) {
    const file_extent file = check_file_extent(dataset);
    const H5::DataType stored_type = dataset.getDataType();
    std::optional<exact_conversion> conversion;
    if (!(stored_type == memory_type)) {
        conversion = conversion_between(dataset, stored_type, memory_type);
    }
    auto* bytes = static_cast<unsigned char*>(out);
    if (storage.read_by_module()) {
        read_chunks(dataset, storage, file, &memory_type, conversion ? &*conversion : nullptr, bytes);
    } else {
        read_through_hdf5(dataset, storage, file, memory_type, conversion.has_value(), bytes);
    }
    // A file cut while it was read: HDF5 reads zeros past its end.
    check_file_extent(dataset);
}

void read_every_element(const H5::DataSet& dataset, const H5::DataType& memory_type, void* out) {
    read_every_element(dataset, describe_storage(dataset), memory_type, out);
}

}  // namespace veltrix
