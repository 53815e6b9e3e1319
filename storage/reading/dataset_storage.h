// How a dataset is stored, from its creation properties: what decides who
// reads it, the module or HDF5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <H5Cpp.h>

#include "storage/reading/chunk_pipeline.h"

namespace veltrix {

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

}  // namespace veltrix
