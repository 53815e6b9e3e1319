// Whole datasets read from HDF5: chunks of whole rows with deflate inflated on many threads, any other layout by HDF5.
#pragma once

#include <cstdint>
#include <vector>

#include <H5Cpp.h>

#include "signal/array2d.h"
#include "storage/hdf5_helpers.h"

namespace veltrix {

// Whether `dataset` has the layout this module writes: 1-D, or 2-D with chunks
// of whole rows, chunked with deflate as the only filter, of a type of fixed
// size. Such a dataset is never handed to HDF5's filter pipeline, which reads
// past its own buffer when a stream inflates to fewer bytes than its chunk.
bool has_deflated_row_layout(const H5::DataSet& dataset);

// Whether read_every_element writes every element of its buffer: HDF5's own
// read leaves the parts never written to the file as they were when the fill
// time is "never" or the fill value undefined.
bool read_writes_every_element(const H5::DataSet& dataset);

// Reads every element of `dataset`, in storage order, as `memory_type` into
// `out`, after checking that the file is as long as HDF5 expects (a file cut
// short after it was opened is an HDF5 exception "the file is shorter than
// HDF5 expects: <size> of <expected> bytes"). This module's layout is read
// chunk by chunk: every stored chunk must be a zlib stream that inflates to
// exactly the chunk's bytes (bytes after the stream are ignored), or, with the
// filter skipped, be exactly the chunk's bytes; a chunk never written reads as
// the fill value, or zero where HDF5 would leave it. The first chunk in row
// order that is not, that lies outside the file or that cannot be read is an
// HDF5 exception naming its row and the dataset. A stored type other than
// `memory_type` is converted by HDF5, on the calling thread. Any other layout
// is read by HDF5.
void read_every_element(const H5::DataSet& dataset, const H5::DataType& memory_type, void* out);

// Every point of a dataset, whatever its rank, in storage order, converted to
// the native memory type `type` of T, checked first; the buffer is sized from the file.
template <typename T>
std::vector<T> read_all_values(const H5::DataSet& dataset, const H5::PredType& type) {
    check_dataset_is_sound(dataset);
    std::vector<T> values(element_count(dataset.getSpace()));
    if (!values.empty()) {
        read_every_element(dataset, type, values.data());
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
    array2d<T> matrix =
        read_writes_every_element(dataset) ? array2d<T>::uninitialized(rows, cols) : array2d<T>(rows, cols, T{});
    read_every_element(dataset, memory_type, matrix.data());
    return matrix;
}

}  // namespace veltrix
