// Whole datasets read from HDF5: chunks decoded by the module on many threads
// where it can undo the filters, any other layout read by HDF5.
//
// The path of a read, from the file to NumPy:
// 1. The format's reader (h5sam_format.cpp, h5samd_format.cpp) checks the file
//    before libhdf5 opens it (file_check.h), opens it, and opens each dataset
//    where it lies in that file (local_objects.h).
// 2. check_dataset_is_sound refuses a type or an extent that HDF5 could
//    misread; describe_storage (dataset_storage.h) tells from the creation
//    properties whether the module or HDF5 reads the elements.
// 3. read_every_element checks the file's length (file_extent.h), then either
//    - reads the chunks itself (chunk_reads.h): a window of chunks at a time
//      is planned from HDF5's index (chunk_plan.h, on the grid of
//      chunk_grid.h), fetched with pread from HDF5's descriptor of the file,
//      decoded on many threads (chunk_pipeline.h) and converted where the
//      types differ (exact_conversion.h); the first chunk in row order that
//      failed is reported;
//    - or has HDF5 read them (hdf5_reads.h), once the module checked what it
//      can (filters, heap references of strings, chunks it can decode), the
//      values of another type converted by the module a slab at a time;
//    and checks the file's length again (a file cut while it was read).
// 4. The buffer filled (read_row_matrix's array2d, read_all_values' vector)
//    becomes the model's value, which the bindings hand to NumPy without a
//    copy (bindings/array_export.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <H5Cpp.h>

#include "signal/array2d.h"
#include "storage/dataset_sizes.h"
#include "storage/reading/dataset_storage.h"

namespace veltrix {

// Before a dataset is read: an HDF5 exception for a numeric type of a layout
// that HDF5 could misconvert (integers must fill 1, 2, 4 or 8 bytes, floats be
// IEEE binary16, 32 or 64), or an extent beyond its declared maximum.
void check_dataset_is_sound(const H5::DataSet& dataset);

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
