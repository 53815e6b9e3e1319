// Where the stored chunks of a dataset lie.
#include "storage/reading/chunk_plan.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "storage/hdf5_calls.h"

namespace veltrix {

namespace {

// Where the stored chunks lie. libhdf5 1.14 lists them all in one pass over
// the index (H5Dchunk_iter). libhdf5 1.10 lists them only by their rank in the
// index (H5Dget_chunk_info), and H5Dget_chunk_info_by_coord finds a chunk the
// same way: each call walks the index from its start (measured on 1.10.8: 13 ns
// a step of a version 1 B-tree, 80 of a fixed array, 125 of an extensible
// array), so that n calls cost about n^2 / 2 steps. H5Dget_chunk_storage_size
// and H5Dread_chunk find a chunk by its place, a search of the tree or a place
// in the array (0.7 and 2.3 us a chunk on 1.10.8, whatever the count), but HDF5
// reads the bytes on the calling thread, where a listed chunk is read by the
// thread that decodes it. The reader lists the chunks on 1.10 while the walks
// cost less than a lookup of every chunk of the grid and the serial read of the
// stored chunks; otherwise, or when the listing fails (a damaged index), it
// looks each chunk of the grid up by its place and has HDF5 read its bytes, a
// window of chunks at a time, and walks the index once only for a chunk that
// the lookups do not show sound, to tell what is wrong with it. Chunks never
// written cost one lookup each, and nothing where they are listed.
#if !H5_VERSION_GE(1, 14, 0)
constexpr double lookup_ns = 3000;           // a chunk's size, then its bytes
constexpr double looked_up_byte_ns = 0.25;   // HDF5's read and the copy to the decoding thread
double index_step_ns(H5D_chunk_index_t type) {
    switch (type) {
        case H5D_CHUNK_IDX_BTREE:
            return 13;
        case H5D_CHUNK_IDX_FARRAY:
            return 80;
        default:  // extensible arrays (125 ns), version 2 B-trees and any other
            return 125;
    }
}
#endif
constexpr std::uint64_t probed_window_chunks = std::uint64_t{1} << 16;
// Stored bytes that HDF5 reads for one window of looked-up chunks (at least one chunk).
constexpr std::uint64_t probed_window_bytes = std::uint64_t{16} << 20;
// Where a chunk lies in the file, from the address HDF5 reports: libhdf5
// reports addresses after the user block before 1.14.4, from the file's start since.
std::uint64_t file_offset_of(haddr_t address, const file_extent& file) {
    static const bool after_user_block = [] {
        unsigned major = 0, minor = 0, release = 0;
        H5get_libversion(&major, &minor, &release);
        return major == 1 && (minor < 14 || (minor == 14 && release < 4));
    }();
    return after_user_block ? address + file.user_block : address;
}

// A chunk the index lists: planned, unless HDF5 holds no bytes for it (false).
bool describe_chunk(const file_extent& file, std::uint64_t c, haddr_t address, hsize_t size, unsigned filter_mask,
                    stored_chunk& chunk) {
    if (address == HADDR_UNDEF) {
        return false;
    }
    chunk.index = c;
    chunk.size = size;
    chunk.filter_mask = filter_mask;
    chunk.file_offset = file_offset_of(address, file);
    if (size == 0) {
        chunk.state = chunk_state::corrupt;  // an index entry of no bytes
    } else if (chunk.file_offset > file.end_of_allocation || size > file.end_of_allocation - chunk.file_offset) {
        chunk.state = chunk_state::outside;
    }
    return true;
}

// Adds the chunk the index lists at `offset`; false when that is no chunk of
// the grid within the dataset's extent, which makes the listing untrusted.
bool add_listed_chunk(const chunk_grid& grid, const file_extent& file, const hsize_t* offset, haddr_t address,
                      hsize_t size, unsigned filter_mask, std::vector<stored_chunk>& out) {
    if (address == HADDR_UNDEF) {
        return true;  // HDF5 holds no bytes for it
    }
    std::uint64_t c = 0;
    if (!grid.listed_chunk(offset, c)) {
        return false;
    }
    stored_chunk chunk;
    describe_chunk(file, c, address, size, filter_mask, chunk);
    out.push_back(chunk);
    return true;
}

// Every stored chunk, from the index; false when HDF5 does not list them (too
// many for libhdf5 1.10, or a question that fails) or lists one that is no
// chunk of the grid within the extent, or one twice: the chunks are then
// looked up by their place, which tells which one, if any, is damaged.
#if H5_VERSION_GE(1, 14, 0)
struct listed_chunks {
    const chunk_grid* grid;
    const file_extent* file;
    std::vector<stored_chunk>* out;
    bool untrusted = false;
    bool no_memory = false;
};

// In one pass over the index.
bool list_chunks(const H5::DataSet& dataset, const chunk_grid& grid, const file_extent& file,
                 std::vector<stored_chunk>& out) {
    listed_chunks listed{&grid, &file, &out};
    const auto visit = [](const hsize_t* offset, unsigned filter_mask, haddr_t address, hsize_t size,
                          void* data) -> int {
        auto& l = *static_cast<listed_chunks*>(data);
        try {
            l.untrusted = !add_listed_chunk(*l.grid, *l.file, offset, address, size, filter_mask, *l.out);
        } catch (const std::bad_alloc&) {  // no exception crosses HDF5's frames
            l.no_memory = true;
        }
        return l.untrusted || l.no_memory ? H5_ITER_STOP : H5_ITER_CONT;
    };
    const hdf5_error_printing_paused quiet;
    const bool listed_all = H5Dchunk_iter(dataset.getId(), H5P_DEFAULT, visit, &listed) >= 0;
    if (listed.no_memory) {
        throw std::bad_alloc();
    }
    return listed_all && !listed.untrusted;
}
#else
// Asked for by their rank in the index, when the walks that costs are cheaper
// than a lookup of every chunk of the grid.
bool list_chunks(const H5::DataSet& dataset, const chunk_grid& grid, const file_extent& file,
                 std::vector<stored_chunk>& out) {
    const H5::DataSpace space = dataset.getSpace();
    const hdf5_error_printing_paused quiet;
    hsize_t n = 0;
    H5D_chunk_index_t index = H5D_CHUNK_IDX_NTYPES;
    if (H5Dget_num_chunks(dataset.getId(), space.getId(), &n) < 0 ||
        H5Dget_chunk_index_type(dataset.getId(), &index) < 0) {
        return false;
    }
    const auto stored = static_cast<double>(n);
    const double listing_ns = stored * (stored + 1) / 2 * index_step_ns(index);
    const double lookups_ns = static_cast<double>(grid.count) * lookup_ns +
                              stored * static_cast<double>(grid.chunk_bytes) * looked_up_byte_ns;
    if (listing_ns > lookups_ns) {
        return false;
    }
    out.reserve(n);
    for (hsize_t i = 0; i < n; ++i) {
        hsize_t offset[2] = {0, 0};
        unsigned mask = 0;
        haddr_t address = HADDR_UNDEF;
        hsize_t size = 0;
        if (H5Dget_chunk_info(dataset.getId(), space.getId(), i, offset, &mask, &address, &size) < 0 ||
            !add_listed_chunk(grid, file, offset, address, size, mask, out)) {
            return false;
        }
    }
    return true;
}
#endif

// Adds the chunk at `c` as the index alone describes it, after a lookup or a
// read of it that failed with HDF5's text `failure` or gave a size beyond the
// file. The index is walked for it: the window ends with it.
void add_described_chunk(const H5::DataSet& dataset, const chunk_grid& grid, const file_extent& file,
                         std::uint64_t c, const std::string& failure, chunk_window& window) {
    const hsize_t offset[2] = {grid.first_row(c), grid.first_col(c)};
    unsigned mask = 0;
    haddr_t address = HADDR_UNDEF;
    hsize_t size = 0;
    stored_chunk chunk;
    chunk.index = c;
    if (H5Dget_chunk_info_by_coord(dataset.getId(), offset, &mask, &address, &size) < 0) {
        window.failure = innermost_hdf5_error();
        chunk.state = chunk_state::unreadable;
    } else if (!describe_chunk(file, c, address, size, mask, chunk) || chunk.state == chunk_state::stored) {
        // Sound by its index entry, or not in it, but HDF5 cannot read it: neither can HDF5's own read.
        window.failure = failure;
        chunk.state = chunk_state::unreadable;
    }
    window.chunks.push_back(chunk);
    window.last = c + 1;
}

}  // namespace

// The whole grid as one window, from the index; false when list_chunks is.
bool plan_whole_grid(const H5::DataSet& dataset, const chunk_grid& grid, const file_extent& file,
                     chunk_window& window) {
    window.chunks.clear();
    if (!list_chunks(dataset, grid, file, window.chunks)) {
        return false;
    }
    std::sort(window.chunks.begin(), window.chunks.end(),
              [](const stored_chunk& a, const stored_chunk& b) { return a.index < b.index; });
    for (std::size_t i = 1; i < window.chunks.size(); ++i) {
        if (window.chunks[i].index == window.chunks[i - 1].index) {
            return false;
        }
    }
    window.first = 0;
    window.last = grid.count;
    return true;
}

// The window of chunks from `first` on, each looked up by its place and its
// stored bytes read by HDF5, until the window's budget of bytes is spent. A
// chunk that the lookups do not show sound is described by the index and ends
// the window.
void plan_window(const H5::DataSet& dataset, const chunk_grid& grid, const file_extent& file, std::uint64_t first,
                 chunk_window& window) {
    window.chunks.clear();
    window.failure.clear();
    window.bytes.clear();
    window.first = first;
    window.last = std::min(grid.count, first + probed_window_chunks);
    const hdf5_error_printing_paused quiet;
    for (std::uint64_t c = first; c < window.last; ++c) {
        const hsize_t offset[2] = {grid.first_row(c), grid.first_col(c)};
        hsize_t size = 0;
        std::uint32_t mask = 0;
        std::string failure;
        if (H5Dget_chunk_storage_size(dataset.getId(), offset, &size) < 0) {
            failure = innermost_hdf5_error();
            if (failure == "chunk storage is not allocated") {
                continue;  // never written: libhdf5 1.10 to 2.0 fail the lookup of one with this text
            }
        } else if (size == 0) {
            // An index entry of no bytes, or a chunk never written where a release says 0 for
            // it: a read of its bytes tells them apart.
            unsigned char none = 0;
            if (H5Dread_chunk(dataset.getId(), H5P_DEFAULT, offset, &mask, &none) >= 0) {
                stored_chunk chunk;
                chunk.index = c;
                chunk.state = chunk_state::corrupt;
                window.chunks.push_back(chunk);
                window.last = c + 1;
                break;
            }
            failure = innermost_hdf5_error();
            if (failure == "chunk address isn't defined") {
                continue;
            }
        } else if (size <= file.end_of_allocation) {
            if (!window.chunks.empty() && window.bytes.size() + size > probed_window_bytes) {
                window.last = c;
                break;
            }
            const std::size_t at = window.bytes.size();
            window.bytes.resize(at + size);
            if (H5Dread_chunk(dataset.getId(), H5P_DEFAULT, offset, &mask, window.bytes.data() + at) >= 0) {
                stored_chunk chunk;
                chunk.index = c;
                chunk.size = size;
                chunk.filter_mask = mask;
                window.chunks.push_back(chunk);
                continue;
            }
            failure = innermost_hdf5_error();
            window.bytes.resize(at);
        }
        add_described_chunk(dataset, grid, file, c, failure, window);
        break;
    }
    // Every chunk still to be decoded was read, in row order.
    const unsigned char* next = window.bytes.data();
    for (stored_chunk& chunk : window.chunks) {
        if (chunk.state == chunk_state::stored) {
            chunk.bytes = next;
            next += chunk.size;
        }
    }
}

}  // namespace veltrix
