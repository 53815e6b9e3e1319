// Deflated chunks of whole rows of a 2-D dataset: compressed on many threads, written by HDF5 on the calling thread.
#pragma once

#include <cstdint>
#include <vector>

#include <H5Cpp.h>

#include "signal/default_init_vector.h"
#include "storage/dataset_sizes.h"

namespace veltrix {

// A 2-D dataset whose chunks hold `chunk_rows` whole rows of `row_bytes` bytes.
struct row_chunk_layout {
    std::uint64_t rows = 0;        // of the dataset
    std::uint64_t chunk_rows = 1;  // rows per chunk
    std::uint64_t row_bytes = 0;   // bytes per row
};

// Writes rows [first_row, first_row + count), held contiguously at `rows`, of a
// dataset created with that layout and deflate level 3 as its only filter. Each
// chunk is stored as HDF5's filter stores it, a zlib stream of the whole chunk
// (rows past the dataset's end zero, its fill value), made by libdeflate at
// level 3 on many threads, at most 64 MiB of
// chunks ahead of the writes; each is written, in order, with H5Dwrite_chunk as
// soon as it and those before it are compressed. `first_row`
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
    default_init_vector<unsigned char> compressed_;  // the write slots of compressed chunks
};

}  // namespace veltrix
