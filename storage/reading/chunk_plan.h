// Where the stored chunks of a dataset lie, planned a window of chunks at a
// time: the whole grid from HDF5's listing of its index where that is cheap
// and sound, otherwise each chunk looked up by its place.
#pragma once

#include <cstdint>

#include <H5Cpp.h>

#include "storage/reading/chunk_grid.h"
#include "storage/reading/file_extent.h"

namespace veltrix {

// The whole grid as one window, from the index: false when HDF5 does not list
// the chunks (too many for libhdf5 1.10 to list cheaply, or a question that
// fails), or lists one that is no chunk of the grid within the extent, or one
// twice; the chunks are then looked up by plan_window.
bool plan_whole_grid(const H5::DataSet& dataset, const chunk_grid& grid, const file_extent& file,
                     chunk_window& window);

// The window of chunks from `first` on, each looked up by its place and its
// stored bytes read by HDF5, until the window's budget of bytes is spent (one
// chunk at least). A chunk that the lookups do not show sound is described by
// the index and ends the window, with HDF5's text in `failure` where it
// cannot be read.
void plan_window(const H5::DataSet& dataset, const chunk_grid& grid, const file_extent& file, std::uint64_t first,
                 chunk_window& window);

}  // namespace veltrix
