// How a dataset is stored, from its creation properties.
#include "storage/reading/dataset_storage.h"

#include <vector>

#include "storage/hdf5/global_heap.h"
#include "storage/reading/file_extent.h"

namespace veltrix {

namespace {

// Whether HDF5 reads the parts of a dataset never written to the file as its
// fill value: not when the fill time is "never" or the fill value undefined.
bool hdf5_fills_unwritten(const H5::DSetCreatPropList& creation) {
    const H5D_fill_value_t fill = creation.isFillValueDefined();
    return creation.getFillTime() != H5D_FILL_TIME_NEVER &&
           (fill == H5D_FILL_VALUE_DEFAULT || fill == H5D_FILL_VALUE_USER_DEFINED);
}

// Bytes of an element of `type` in a chunk: its size for a type of fixed size,
// a length and a global heap ID for a variable-length string, 0 otherwise.
std::size_t stored_element_size(const H5::DataSet& dataset, const H5::DataType& type, bool fixed_size) {
    if (fixed_size) {
        return type.getSize();
    }
    if (type.getClass() != H5T_STRING || !dataset.getStrType().isVariableStr()) {
        return 0;
    }
    const std::size_t address_size = facts_of_open_file(dataset).address_size;
    return address_size != 0 ? heap_reference_size(address_size) : 0;
}

}  // namespace

dataset_storage describe_storage(const H5::DataSet& dataset) {
    dataset_storage s(dataset.getCreatePlist());
    s.layout = s.creation.getLayout();
    const H5::DataSpace space = dataset.getSpace();
    s.rank = space.getSimpleExtentNdims();
    const H5::DataType type = dataset.getDataType();
    s.fixed_size = H5Tdetect_class(type.getId(), H5T_VLEN) == 0 && H5Tdetect_class(type.getId(), H5T_REFERENCE) == 0 &&
                   !(type.getClass() == H5T_STRING && dataset.getStrType().isVariableStr());
    s.hdf5_fills_unwritten = hdf5_fills_unwritten(s.creation);
    if (s.layout != H5D_CHUNKED || s.rank < 1) {
        return s;
    }
    // The rule HDF5 applies when it creates a chunked dataset, which its
    // reader trusts: no empty chunk extent, none beyond a fixed maximum of a
    // non-empty dimension.
    std::vector<hsize_t> dims(static_cast<std::size_t>(s.rank));
    std::vector<hsize_t> max_dims(static_cast<std::size_t>(s.rank));
    std::vector<hsize_t> chunk(static_cast<std::size_t>(s.rank));
    space.getSimpleExtentDims(dims.data(), max_dims.data());
    bool fits = s.creation.getChunk(s.rank, chunk.data()) == s.rank;
    for (int d = 0; fits && d < s.rank; ++d) {
        fits = chunk[d] != 0 && (dims[d] == 0 || max_dims[d] == H5S_UNLIMITED || chunk[d] <= max_dims[d]);
    }
    if (!fits) {
        throw H5::DataSetIException("describe_storage", "chunk beyond its dataset in " + dataset.getObjName());
    }
    if (s.rank > 2) {
        return s;
    }
    for (int d = 0; d < s.rank; ++d) {
        s.dims[d] = dims[static_cast<std::size_t>(d)];
        s.chunk[d] = chunk[static_cast<std::size_t>(d)];
    }
    H5D_chunk_index_t index = H5D_CHUNK_IDX_NTYPES;
    if (s.rank == 2 && max_dims[0] != H5S_UNLIMITED && max_dims[1] == H5S_UNLIMITED &&
        H5Dget_chunk_index_type(dataset.getId(), &index) >= 0 && index == H5D_CHUNK_IDX_EARRAY) {
        s.array_row_chunks = max_dims[0] / chunk[0] + (max_dims[0] % chunk[0] != 0 ? 1 : 0);
    }
    s.filters = decodable_pipeline(s.creation);
    s.stored_element_size = stored_element_size(dataset, type, s.fixed_size);
    unsigned options = 0;
    s.partial_chunks_unfiltered =
        H5Pget_chunk_opts(s.creation.getId(), &options) >= 0 && (options & H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) != 0;
    return s;
}

}  // namespace veltrix
