// A chunked dataset as the module reads it: a grid of chunks in row order,
// windows of them, and the stored chunks among them with what became of each.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <H5Cpp.h>

#include "signal/default_init_vector.h"
#include "storage/reading/chunk_pipeline.h"
#include "storage/reading/exact_conversion.h"

namespace veltrix {

// HDF5 stores chunk sizes in 32 bits and never makes a larger chunk.
constexpr std::uint64_t largest_chunk_bytes = UINT32_MAX;

// A stored chunk: where the index places it, and what became of it.
struct stored_chunk {
    std::uint64_t index = 0;        // in row order of the chunk grid
    std::uint64_t file_offset = 0;  // of its first byte in the file
    const unsigned char* bytes = nullptr;  // its stored bytes where HDF5 read them; null: read from the file
    std::uint64_t size = 0;         // stored bytes
    std::uint32_t filter_mask = 0;
    int error = 0;                  // errno of a failed pread
    chunk_state state = chunk_state::stored;
    refusal refused = refusal::none;  // a value the memory type cannot hold, in a decoded chunk
};

// Chunks [first, last) of the grid and the stored ones among them, in row order.
struct chunk_window {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::vector<stored_chunk> chunks;
    std::string failure;  // HDF5's text for a chunk it could not describe (the last one, unreadable)
    default_init_vector<unsigned char> bytes;  // the stored bytes of looked-up chunks, in row order
};

// The dataset being read as a grid of chunks, and where each chunk's elements go.
struct chunk_grid {
    int rank = 0;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::uint64_t chunk_rows = 0;
    std::uint64_t chunk_cols = 0;
    std::uint64_t grid_cols = 0;  // chunks across a row of the dataset
    std::uint64_t count = 0;
    std::size_t stored_size = 0;  // bytes per element in the file
    std::size_t memory_size = 0;  // bytes per element read; 0 when the chunks are only checked
    std::uint64_t chunk_bytes = 0;
    bool converts = false;  // stored type other than the memory type: the module converts
    std::uint64_t array_row_chunks = 0;  // dataset_storage::array_row_chunks

    std::uint64_t first_row(std::uint64_t c) const { return c / grid_cols * chunk_rows; }
    std::uint64_t first_col(std::uint64_t c) const { return c % grid_cols * chunk_cols; }
    std::uint64_t valid_rows(std::uint64_t c) const { return std::min(chunk_rows, rows - first_row(c)); }
    std::uint64_t valid_cols(std::uint64_t c) const { return std::min(chunk_cols, cols - first_col(c)); }
    bool partial(std::uint64_t c) const { return valid_rows(c) < chunk_rows || valid_cols(c) < chunk_cols; }
    // Whether the decoded chunk is the output's bytes where it lies: whole rows, none past the end.
    bool lies_whole_in_output(std::uint64_t c) const { return !converts && chunk_cols == cols && !partial(c); }
    std::uint64_t row_bytes() const { return cols * memory_size; }
    // Offset in the output of the chunk's first element.
    std::uint64_t output_offset(std::uint64_t c) const { return (first_row(c) * cols + first_col(c)) * memory_size; }
    // The chunk that the index lists at the element offset `offset`, or false
    // when that is no chunk of this grid within the dataset's extent. An
    // extensible array along the second dimension lists its entry k at row 0,
    // column k * chunk_cols (libhdf5 1.10.8 to 2.0; lookups by place are right):
    // entry k is the chunk at row k % n and column k / n of the grid of n rows
    // of chunks that the first dimension's maximum extent holds.
    bool listed_chunk(const hsize_t* offset, std::uint64_t& c) const {
        std::uint64_t row = offset[0];
        std::uint64_t col = rank == 2 ? offset[1] : 0;
        if (row % chunk_rows != 0 || col % chunk_cols != 0) {
            return false;
        }
        if (array_row_chunks != 0) {
            const std::uint64_t k = col / chunk_cols;
            if (row != 0 || __builtin_mul_overflow(k % array_row_chunks, chunk_rows, &row)) {
                return false;
            }
            col = k / array_row_chunks * chunk_cols;
        }
        if (row >= rows || col >= cols) {
            return false;
        }
        c = row / chunk_rows * grid_cols + col / chunk_cols;
        return true;
    }
};

// "chunk at row <r>[, column <c>] of <dataset>", for messages.
std::string chunk_name(const chunk_grid& grid, std::uint64_t c, const H5::DataSet& dataset);

}  // namespace veltrix
