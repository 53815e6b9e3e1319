// Deflated chunks of whole rows of a 2-D dataset: compressed and inflated on many threads, moved by HDF5 on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <H5Cpp.h>

#include "signal/array2d.h"
#include "signal/default_init_vector.h"
#include "storage/hdf5_helpers.h"

namespace veltrix {

// A 2-D dataset whose chunks hold `chunk_rows` whole rows of `row_bytes` bytes.
struct row_chunk_layout {
    std::uint64_t rows = 0;        // of the dataset
    std::uint64_t chunk_rows = 1;  // rows per chunk
    std::uint64_t row_bytes = 0;   // bytes per row
};

// Writes rows [first_row, first_row + count), held contiguously at `rows`, of a
// dataset created with that layout and deflate level 3 as its only filter. Each
// chunk is compressed as HDF5's filter compresses it (the whole chunk, rows past
// the dataset's end zero, its fill value), on many threads, a bounded batch at a
// time; the chunks are then written in order with H5Dwrite_chunk. `first_row`
// is a multiple of `chunk_rows`, and so is `count` unless the rows end the dataset.
void write_deflated_rows(const H5::DataSet& dataset, const row_chunk_layout& layout, const void* rows,
                         std::uint64_t first_row, std::uint64_t count);

// Rows that arrive in pieces (the converter's inputs, one after another),
// gathered in a buffer of a bounded number of whole chunks, so that the rows of
// consecutive pieces share chunks; each full buffer goes to the file.
class deflated_row_stream {
public:
    deflated_row_stream(const H5::DataSet& dataset, const row_chunk_layout& layout);
    // Where the next rows go; `room` is set to how many fit before the buffer
    // is full (at least 1 while the dataset has rows left).
    void* next_rows(std::uint64_t& room);
    // The next n rows have been filled.
    void advance(std::uint64_t n);
    // Writes the rows still buffered: call once the dataset's last row is in.
    void finish();

private:
    const H5::DataSet& dataset_;
    row_chunk_layout layout_;
    std::uint64_t written_rows_ = 0;   // rows in the file, a multiple of chunk_rows
    std::uint64_t buffered_rows_ = 0;  // rows in the buffer after them
    std::uint64_t buffer_rows_ = 0;    // capacity in rows, whole chunks
    default_init_vector<unsigned char> buffer_;
    default_init_vector<unsigned char> compressed_;  // the batch's compressed chunks
};

// How a dataset of this module's layout is read chunk by chunk: the dataset's
// layout, where each chunk is stored in the file and how, and the file's own
// descriptor, opened by HDF5 and kept open by the dataset.
struct deflated_read_plan {
    row_chunk_layout layout;
    std::vector<std::uint64_t> stored_sizes;
    std::vector<std::uint64_t> file_offsets;
    std::vector<std::uint32_t> filter_masks;
    int descriptor = -1;
};

// A plan when `dataset` (2-D, rows x cols, both non-zero) is chunked by whole
// rows, has deflate as its only filter, stores exactly `memory_type`, has the
// fill value 0 and every chunk stored, with sizes that a chunk can have, inside
// a file that HDF5 reads with its POSIX driver and without a user block (file
// offsets are then HDF5's addresses); otherwise nothing, and the dataset is read
// by HDF5's ordinary path.
std::optional<deflated_read_plan> plan_deflated_read(const H5::DataSet& dataset, const H5::PredType& memory_type,
                                                     std::uint64_t rows, std::uint64_t cols);

// Reads the whole dataset into `out` (rows * row_bytes bytes, unwritten): every
// thread reads stored chunks from the file's descriptor with pread (HDF5 makes
// no call meanwhile) and inflates them straight into their rows. A chunk whose
// stream inflates to more than its size sends the whole read through HDF5's
// ordinary path; a corrupt one, or one whose bytes end before its rows do, is
// an HDF5 exception naming the dataset, and so is a failed read.
void read_deflated_rows(const H5::DataSet& dataset, const H5::PredType& memory_type,
                        const deflated_read_plan& plan, void* out);

// The whole rows x cols dataset, checked first: this module's layout through
// read_deflated_rows, any other through HDF5's own read, into a buffer left
// unfilled when that read writes every element and zero-filled otherwise.
template <typename T>
array2d<T> read_row_matrix(const H5::DataSet& dataset, const H5::PredType& memory_type, std::uint64_t rows,
                           std::uint64_t cols) {
    check_dataset_is_sound(dataset);
    if (rows == 0 || cols == 0) {
        return array2d<T>(rows, cols);
    }
    if (const auto plan = plan_deflated_read(dataset, memory_type, rows, cols)) {
        auto matrix = array2d<T>::uninitialized(rows, cols);
        read_deflated_rows(dataset, memory_type, *plan, matrix.data());
        return matrix;
    }
    array2d<T> matrix =
        read_writes_every_element(dataset) ? array2d<T>::uninitialized(rows, cols) : array2d<T>(rows, cols, T{});
    dataset.read(matrix.data(), memory_type);
    return matrix;
}

}  // namespace veltrix
