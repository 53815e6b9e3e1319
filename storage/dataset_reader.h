// Whole datasets read from HDF5: chunks decoded by the module on many threads
// where it can undo the filters, any other layout read by HDF5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <H5Cpp.h>

#include "signal/array2d.h"
#include "storage/chunk_pipeline.h"
#include "storage/dataset_sizes.h"

namespace veltrix {

// Before a dataset is read: an HDF5 exception for a numeric type of a layout
// that HDF5 could misconvert (integers must fill 1, 2, 4 or 8 bytes, floats be
// IEEE binary16, 32 or 64), or an extent beyond its declared maximum.
void check_dataset_is_sound(const H5::DataSet& dataset);

// How a dataset is stored, from its creation properties, asked for once per
// read. The module decodes the chunks itself of every chunked dataset of rank 1
// or 2 whose filters it can undo (shuffle, deflate, Fletcher-32, in any order):
// HDF5's own pipeline reads past its buffer when a stream inflates to fewer
// bytes than its chunk, returns a chunk that decodes short as data behind other
// filters, and inflates a decompression bomb whole.
struct dataset_storage {
    explicit dataset_storage(const H5::DSetCreatPropList& properties) : creation(properties) {}

    H5::DSetCreatPropList creation;
    H5D_layout_t layout = H5D_CONTIGUOUS;
    int rank = 0;
    std::uint64_t dims[2] = {0, 1};   // a 1-D dataset is a column
    std::uint64_t chunk[2] = {0, 1};  // likewise its chunks
    std::optional<chunk_pipeline> filters;
    std::size_t stored_element_size = 0;  // bytes of an element in a chunk; 0 when unknown
    bool fixed_size = true;               // neither variable-length data nor references
    bool partial_chunks_unfiltered = false;
    bool hdf5_fills_unwritten = false;    // HDF5 reads parts never written as the fill value
    // Of a 2-D dataset whose chunk index is an extensible array along its second
    // dimension: the rows of chunks that the first dimension's maximum extent
    // holds, which place the chunks that HDF5 lists; 0 for any other dataset.
    std::uint64_t array_row_chunks = 0;

    bool chunks_decodable() const {
        return layout == H5D_CHUNKED && (rank == 1 || rank == 2) && filters && stored_element_size != 0;
    }
    // The module reads the elements itself; otherwise HDF5 does, after the
    // module checked every chunk of a variable-length string dataset.
    bool read_by_module() const { return chunks_decodable() && fixed_size; }
    // Whether read_every_element writes every element of its buffer: HDF5's
    // own read leaves the parts never written to the file as they were when
    // the fill time is "never" or the fill value undefined.
    bool writes_every_element() const { return read_by_module() || hdf5_fills_unwritten; }
};

// An HDF5 exception "chunk beyond its dataset in <name>" for a chunk that HDF5
// would not have created for the dataset, which its reader trusts.
dataset_storage describe_storage(const H5::DataSet& dataset);

// Reads every element of `dataset`, in storage order, as `memory_type` into
// `out`, checking before and after that the file is as long as HDF5 expects
// (a file cut short is an HDF5 exception "the file is shorter than HDF5
// expects: <size> of <expected> bytes"). Chunks the module decodes: every
// stored chunk must decode to exactly the chunk's bytes with every checksum
// right (a chunk with its filters skipped, or a partial edge chunk stored
// unfiltered, must be exactly the chunk's bytes; bytes after a stream are
// ignored); a chunk never written reads as the fill value, or zero where HDF5
// would leave it. The first chunk in row order that is not, that lies outside
// the file or that cannot be read is an HDF5 exception naming its row (and
// column, for chunks narrower than the dataset) and the dataset. A stored
// number type other than `memory_type` is converted by the module
// (exact_conversion.h), in the decode threads or after HDF5 read it: a value
// that would change (the first one of the first such chunk in row order) is an
// HDF5 exception such as "a value of /data is out of the range of int8" ("the
// fill value of /data: ..." for the fill value of a chunk never written), and
// a stored type that is no number one "no conversion from the stored type of
// /data".
void read_every_element(const H5::DataSet& dataset, const dataset_storage& storage, const H5::DataType& memory_type,
                        void* out);
void read_every_element(const H5::DataSet& dataset, const H5::DataType& memory_type, void* out);

// Every point of a dataset, whatever its rank, in storage order, converted to
// the native memory type `type` of T, checked first; the buffer is sized from the file.
template <typename T>
std::vector<T> read_all_values(const H5::DataSet& dataset, const H5::PredType& type) {
    check_dataset_is_sound(dataset);
    std::vector<T> values(element_count(dataset.getSpace()));
    if (!values.empty()) {
        read_every_element(dataset, describe_storage(dataset), type, values.data());
    }
    return values;
}

// The whole rows x cols dataset, checked first, into a buffer left unfilled
// when the read writes every element and zero-filled otherwise.
template <typename T>
array2d<T> read_row_matrix(const H5::DataSet& dataset, const H5::PredType& memory_type, std::uint64_t rows,
                           std::uint64_t cols) {
    check_dataset_is_sound(dataset);
    if (rows == 0 || cols == 0) {
        return array2d<T>(rows, cols);
    }
    const dataset_storage storage = describe_storage(dataset);
    array2d<T> matrix = storage.writes_every_element() ? array2d<T>::uninitialized(rows, cols)
                                                       : array2d<T>(rows, cols, T{});
    read_every_element(dataset, storage, memory_type, matrix.data());
    return matrix;
}

}  // namespace veltrix
