// One stored chunk of a dataset decoded by the module itself: the shuffle,
// deflate and Fletcher-32 filters of HDF5's pipeline, in any order, undone in
// the reverse order of the pipeline, one checked buffer-to-buffer step each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <H5Cpp.h>

#include "storage/deflate_codec.h"

namespace veltrix {

// What became of one stored chunk of a read.
enum class chunk_state : unsigned char {
    stored,      // planned, not yet decoded
    complete,    // decoded, every check passed
    corrupt,     // a stream or size that is not the chunk's, or a wrong checksum
    outside,     // the index places it outside the file
    cut_short,   // the file ended before its bytes (cut while it was read)
    unreadable,  // a read of its bytes failed
    no_memory,   // a step that may grow beyond the buffers found no memory for its output
};

enum class chunk_filter_kind : unsigned char { shuffle, fletcher32, deflate };

struct chunk_filter {
    chunk_filter_kind kind = chunk_filter_kind::deflate;
    unsigned position = 0;                 // bit `position` of a chunk's filter mask skips it
    std::size_t shuffle_element_size = 0;  // the shuffle filter's own parameter; 0 when it has none,
                                           // which fails every chunk the filter is not skipped for
};

// The filters of a dataset, in the order a writer applies them.
struct chunk_pipeline {
    std::vector<chunk_filter> filters;

    bool active(const chunk_filter& f, unsigned filter_mask) const { return ((filter_mask >> f.position) & 1u) == 0; }
    // Whether a chunk with this mask is stored as it is, every filter skipped.
    bool stored_as_is(unsigned filter_mask) const;
    // The most bytes that any step of decoding a sound chunk of `chunk_bytes`
    // bytes produces (the chunk itself included).
    std::uint64_t largest_step_bytes(std::uint64_t chunk_bytes) const;
};

// The pipeline of the creation property list `creation` when it holds only
// shuffle, deflate and Fletcher-32 (each any number of times, in any order, or
// none at all); otherwise none: HDF5 reads such datasets itself.
std::optional<chunk_pipeline> decodable_pipeline(const H5::DSetCreatPropList& creation);

// The two working buffers of one thread, `capacity` bytes each; the stored
// chunk is read into `first`.
struct decode_buffers {
    unsigned char* first = nullptr;
    unsigned char* second = nullptr;
    std::uint64_t capacity = 0;
};

// Undoes the filters of `pipeline` that `filter_mask` does not skip on the
// `stored_size` bytes in buffers.first: every stream must inflate to exactly
// the bytes the step before it expects when they are known (always for the
// chunk itself), otherwise to at most the longest stream zlib writes of them
// (held beside the buffers when larger), every checksum must match, and what
// is left must be exactly `chunk_bytes`. The decoded chunk is written to `direct` (chunk_bytes bytes)
// when it is given and the last step writes a buffer; otherwise it stays in
// one of the buffers. `decoded` is set to where it is.
chunk_state decode_chunk(const chunk_pipeline& pipeline, unsigned filter_mask, std::uint64_t stored_size,
                         std::uint64_t chunk_bytes, const decode_buffers& buffers, unsigned char* direct,
                         zlib_decompressors& inflaters, const unsigned char*& decoded);

}  // namespace veltrix
