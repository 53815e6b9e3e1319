// Whole datasets read from HDF5: chunks decoded by the module on many threads
// where it can undo the filters, any other layout read by HDF5.
#include "storage/dataset_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <omp.h>
#include <unistd.h>

#include "signal/default_init_vector.h"
#include "storage/checks/open_object.h"
#include "storage/exact_conversion.h"
#include "storage/file_extent.h"
#include "storage/hdf5/global_heap.h"
#include "storage/hdf5/layout_message.h"
#include "storage/hdf5_calls.h"

namespace veltrix {

namespace {

// HDF5 stores chunk sizes in 32 bits and never makes a larger chunk.
constexpr std::uint64_t largest_chunk_bytes = UINT32_MAX;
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
// Working memory of a read beside its output: the threads' decode buffers (two
// per thread, as many threads as fit, at least one), or the slab of stored
// values that HDF5 reads before the module converts them (at least one value).
constexpr std::uint64_t decode_budget_bytes = std::uint64_t{48} << 20;
constexpr std::uint64_t staging_budget_bytes = std::uint64_t{16} << 20;
// Chunks never written that one thread fills in one go.
constexpr std::uint64_t fill_run_chunks = 4096;
// Bytes that one pread moves at most (Linux moves at most 2 GiB - 4 KiB).
constexpr std::uint64_t pread_step_bytes = std::uint64_t{1} << 30;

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

// Chunks [first, last) of a decode: one stored chunk, or chunks never written.
struct work_item {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    stored_chunk* chunk = nullptr;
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

// Writes n copies of the element `value` (its bytes) from `out` on.
void fill_elements(unsigned char* out, std::uint64_t n, const std::vector<unsigned char>& value) {
    if (std::all_of(value.begin(), value.end(), [](unsigned char b) { return b == 0; })) {
        std::memset(out, 0, n * value.size());
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        std::memcpy(out + i * value.size(), value.data(), value.size());
    }
}

// Whether HDF5 reads the parts of a dataset never written to the file as its
// fill value: not when the fill time is "never" or the fill value undefined.
bool hdf5_fills_unwritten(const H5::DSetCreatPropList& creation) {
    const H5D_fill_value_t fill = creation.isFillValueDefined();
    return creation.getFillTime() != H5D_FILL_TIME_NEVER &&
           (fill == H5D_FILL_VALUE_DEFAULT || fill == H5D_FILL_VALUE_USER_DEFINED);
}

// Bytes of an element of `type` in a chunk: its size for a type of fixed size,
// a length and a global heap ID for a variable-length string, 0 otherwise.
std::size_t stored_element_size(const H5::DataSet& dataset, const H5::DataType& type, bool fixed_size) {
    if (fixed_size) {
        return type.getSize();
    }
    if (type.getClass() != H5T_STRING || !dataset.getStrType().isVariableStr()) {
        return 0;
    }
    const hid_t file = H5Iget_file_id(dataset.getId());
    const hid_t creation = file < 0 ? H5I_INVALID_HID : H5Fget_create_plist(file);
    std::size_t address_size = 0;
    std::size_t length_size = 0;
    const bool known = creation >= 0 && H5Pget_sizes(creation, &address_size, &length_size) >= 0;
    if (creation >= 0) {
        H5Pclose(creation);
    }
    if (file >= 0) {
        H5Fclose(file);
    }
    return known ? 4 + address_size + 4 : 0;
}

std::string chunk_name(const chunk_grid& grid, std::uint64_t c, const H5::DataSet& dataset) {
    std::string where = "chunk at row " + std::to_string(grid.first_row(c));
    if (grid.grid_cols > 1) {
        where += ", column " + std::to_string(grid.first_col(c));
    }
    return where + " of " + dataset.getObjName();
}

// A filter of a dataset's pipeline: its code and its name as shown in messages.
struct pipeline_filter {
    H5Z_filter_t id = 0;
    std::string name;
    std::string shown() const { return std::to_string(id) + " (" + name + ")"; }
};

// The filters of the pipeline, in their order.
std::vector<pipeline_filter> pipeline_filters(const H5::DSetCreatPropList& creation) {
    std::vector<pipeline_filter> filters;
    const int count = H5Pget_nfilters(creation.getId());
    for (int i = 0; i < count; ++i) {
        unsigned flags = 0;
        unsigned config = 0;
        std::size_t n_values = 0;
        char name[256] = {};
        const H5Z_filter_t id = H5Pget_filter2(creation.getId(), static_cast<unsigned>(i), &flags, &n_values,
                                               nullptr, sizeof name, name, &config);
        if (id < 0) {
            continue;
        }
        // The name comes from the file: only its printable characters are shown.
        pipeline_filter filter{id, {}};
        for (const char* c = name; *c != '\0' && filter.name.size() < 64; ++c) {
            if (*c >= 0x20 && *c < 0x7f) {
                filter.name += *c;
            }
        }
        if (filter.name.empty()) {
            filter.name = "unnamed";
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

// An HDF5 exception naming the first filter of the pipeline that this libhdf5
// cannot undo: HDF5 itself would only say that its read failed.
void check_filters_available(const H5::DataSet& dataset, const H5::DSetCreatPropList& creation) {
    for (const pipeline_filter& filter : pipeline_filters(creation)) {
        if (H5Zfilter_avail(filter.id) <= 0) {
            throw H5::DataSetIException("read_every_element", dataset.getObjName() + " needs filter " +
                                                                  filter.shown() +
                                                                  ", which neither the module nor this libhdf5 "
                                                                  "can undo");
        }
    }
}

// An HDF5 exception for a read by HDF5 that failed in the filters of
// `dataset`: HDF5 itself would only say that its read failed (libhdf5 1.14.5
// cannot undo the scale-offset filter of integers that use every bit of their type).
[[noreturn]] void refuse_failed_filters(const H5::DataSet& dataset, const H5::DSetCreatPropList& creation) {
    const std::vector<pipeline_filter> filters = pipeline_filters(creation);
    std::string named;
    for (const pipeline_filter& filter : filters) {
        named += (named.empty() ? "" : ", ") + filter.shown();
    }
    throw H5::DataSetIException("read_every_element", "HDF5 failed to undo filter" +
                                                          std::string(filters.size() > 1 ? "s " : " ") + named +
                                                          " of " + dataset.getObjName());
}

// ---------------------------------------------------------------------------- plan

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

// ---------------------------------------------------------------------------- fetch

// Reads the stored bytes of `chunk` from the file into `out`, or copies them where HDF5 read them.
void fetch_chunk(int descriptor, stored_chunk& chunk, unsigned char* out) {
    if (chunk.bytes != nullptr) {
        std::memcpy(out, chunk.bytes, chunk.size);
        return;
    }
    std::uint64_t done = 0;
    while (done < chunk.size) {
        const ssize_t got = pread(descriptor, out + done, std::min(chunk.size - done, pread_step_bytes),
                                  static_cast<off_t>(chunk.file_offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            chunk.error = errno;
            chunk.state = chunk_state::unreadable;
            return;
        }
        if (got == 0) {
            chunk.state = chunk_state::cut_short;
            return;
        }
        done += static_cast<std::uint64_t>(got);
    }
}

// ---------------------------------------------------------------------------- decode

// Everything the threads of one window's decode share.
struct decode_setup {
    const chunk_grid* grid = nullptr;
    const chunk_pipeline* pipeline = nullptr;
    const std::vector<unsigned char>* fill = nullptr;
    bool partial_chunks_unfiltered = false;
    int descriptor = -1;
    unsigned char* out = nullptr;      // null: the chunks are only checked
    const exact_conversion* conversion = nullptr;  // when the grid converts
    std::uint64_t capacity = 0;        // bytes of each of a thread's two buffers
    unsigned char* buffers = nullptr;  // two of `capacity` per thread
    zlib_decompressors* inflaters = nullptr;
};

// Copies `rows` rows of `row_bytes` bytes, each `from_stride` bytes after the
// last in `from` and `to_stride` bytes in `to`.
void copy_rows(const unsigned char* from, std::uint64_t from_stride, unsigned char* to, std::uint64_t to_stride,
               std::uint64_t rows, std::uint64_t row_bytes) {
    for (std::uint64_t r = 0; r < rows; ++r) {
        std::memcpy(to + r * to_stride, from + r * from_stride, row_bytes);
    }
}

// Copies the part of a decoded chunk inside the dataset to `to`, `stride` bytes between its rows.
void place_rows(const chunk_grid& grid, std::uint64_t c, const unsigned char* decoded, unsigned char* to,
                std::uint64_t stride) {
    copy_rows(decoded, grid.chunk_cols * grid.stored_size, to, stride, grid.valid_rows(c),
              grid.valid_cols(c) * grid.stored_size);
}

// Converts the part of a decoded chunk inside the dataset into its place in
// the output, up to the first value that the memory type cannot hold.
refusal convert_rows(const chunk_grid& grid, std::uint64_t c, const exact_conversion& conversion,
                     const unsigned char* decoded, unsigned char* out) {
    unsigned char* to = out + grid.output_offset(c);
    for (std::uint64_t r = 0; r < grid.valid_rows(c); ++r) {
        const refusal why = conversion.convert(decoded + r * grid.chunk_cols * grid.stored_size, grid.valid_cols(c),
                                               to + r * grid.row_bytes());
        if (why != refusal::none) {
            return why;
        }
    }
    return refusal::none;
}

void fill_unwritten(const decode_setup& s, const work_item& item) {
    const chunk_grid& grid = *s.grid;
    for (std::uint64_t c = item.first; c < item.last; ++c) {
        unsigned char* at = s.out + grid.output_offset(c);
        if (grid.valid_cols(c) == grid.cols) {
            fill_elements(at, grid.valid_rows(c) * grid.cols, *s.fill);
            continue;
        }
        for (std::uint64_t r = 0; r < grid.valid_rows(c); ++r) {
            fill_elements(at + r * grid.row_bytes(), grid.valid_cols(c), *s.fill);
        }
    }
}

// Fetches and decodes one stored chunk on the calling thread, and puts its
// elements in place in the output, converted where the types differ.
void decode_stored(const decode_setup& s, stored_chunk& chunk) {
    const chunk_grid& grid = *s.grid;
    const std::uint64_t c = chunk.index;
    const auto thread = static_cast<std::uint64_t>(omp_get_thread_num());
    const decode_buffers buffers{s.buffers + 2 * thread * s.capacity, s.buffers + (2 * thread + 1) * s.capacity,
                                 s.capacity};
    unsigned char* direct = s.out != nullptr && grid.lies_whole_in_output(c) ? s.out + grid.output_offset(c) : nullptr;
    // An edge chunk of a dataset that leaves them unfiltered is stored as it is.
    const unsigned mask = s.partial_chunks_unfiltered && grid.partial(c) ? ~0u : chunk.filter_mask;
    const unsigned char* decoded = nullptr;
    if (s.pipeline->stored_as_is(mask)) {
        if (chunk.size != grid.chunk_bytes) {
            chunk.state = chunk_state::corrupt;
            return;
        }
        unsigned char* into = direct != nullptr ? direct : buffers.first;
        fetch_chunk(s.descriptor, chunk, into);
        decoded = into;
    } else {
        fetch_chunk(s.descriptor, chunk, buffers.first);
        if (chunk.state == chunk_state::stored) {
            chunk.state = decode_chunk(*s.pipeline, mask, chunk.size, grid.chunk_bytes, buffers, direct,
                                       *s.inflaters, decoded);
        }
    }
    if (chunk.state == chunk_state::stored) {
        chunk.state = chunk_state::complete;
    }
    if (chunk.state != chunk_state::complete || s.out == nullptr || direct != nullptr) {
        return;
    }
    if (grid.converts) {
        chunk.refused = convert_rows(grid, c, *s.conversion, decoded, s.out);
    } else {
        place_rows(grid, c, decoded, s.out + grid.output_offset(c), grid.row_bytes());
    }
}

// Raises the error of a chunk that did not decode; a file cut short while it
// was read is reported as such, whichever chunk met its end.
[[noreturn]] void report(const H5::DataSet& dataset, const chunk_grid& grid, const stored_chunk& chunk,
                         const std::string& failure) {
    check_file_extent(dataset);
    const std::string name = chunk_name(grid, chunk.index, dataset);
    switch (chunk.state) {
        case chunk_state::corrupt:
            throw H5::DataSetIException("read_every_element", "corrupt compressed " + name);
        case chunk_state::outside:
            throw H5::DataSetIException("read_every_element", "the " + name + " lies outside the file");
        case chunk_state::cut_short:
            throw H5::DataSetIException("read_every_element", "the file ends inside the " + name);
        case chunk_state::no_memory:
            throw std::bad_alloc();
        default:
            throw H5::DataSetIException("read_every_element", "cannot read the " + name + ": " +
                                                                  (chunk.error != 0 ? std::strerror(chunk.error)
                                                                                    : failure));
    }
}

// The window's stored chunks and the runs of chunks never written between them.
std::vector<work_item> work_items(chunk_window& window) {
    std::vector<work_item> items;
    std::uint64_t next = window.first;
    auto add_unwritten = [&](std::uint64_t end) {
        for (; next < end; next = std::min(end, next + fill_run_chunks)) {
            items.push_back(work_item{next, std::min(end, next + fill_run_chunks), nullptr});
        }
    };
    for (stored_chunk& chunk : window.chunks) {
        add_unwritten(chunk.index);
        items.push_back(work_item{chunk.index, chunk.index + 1, &chunk});
        next = chunk.index + 1;
    }
    add_unwritten(window.last);
    return items;
}

// What chunks never written read as, in the memory type: the fill value, or
// zero where HDF5 writes nothing there. A fill value that the memory type
// cannot hold is refused where a chunk reads it.
struct unwritten_value {
    std::vector<unsigned char> bytes;
    refusal refused = refusal::none;
};

// An HDF5 exception for a value of the dataset that the memory type cannot
// hold; a file cut short while it was read is reported as such instead.
[[noreturn]] void refuse(const H5::DataSet& dataset, const std::string& what, refusal why,
                         const H5::DataType& memory_type) {
    check_file_extent(dataset);
    throw H5::DataSetIException("read_every_element",
                                what + refusal_text(why, dataset.getObjName(), numeric_type_name(memory_type.getId())));
}

// Decodes one window's chunks on many threads, converting them where the
// types differ, and reports the first chunk in row order that failed.
void decode_window(const H5::DataSet& dataset, const dataset_storage& storage, const file_extent& file,
                   const chunk_grid& grid, const unwritten_value& unwritten, const H5::DataType* memory_type,
                   const exact_conversion* conversion, chunk_window& window, unsigned char* out) {
    const chunk_pipeline& pipeline = *storage.filters;
    std::uint64_t largest_stored = 0;
    for (const stored_chunk& c : window.chunks) {
        if (c.state == chunk_state::stored) {
            largest_stored = std::max(largest_stored, c.size);
        }
    }
    decode_setup s;
    s.grid = &grid;
    s.pipeline = &pipeline;
    s.fill = &unwritten.bytes;
    s.partial_chunks_unfiltered = storage.partial_chunks_unfiltered;
    s.descriptor = file.descriptor;
    s.out = out;
    s.conversion = conversion;
    s.capacity = std::max(largest_stored, pipeline.largest_step_bytes(grid.chunk_bytes));
    const std::vector<work_item> items = work_items(window);
    // Fewer chunks in flight when they are large, no more threads than items;
    // the buffers' pages are first touched by the threads that use them.
    const int threads = std::min(codec_threads(items.size()),
                                 static_cast<int>(std::max<std::uint64_t>(1, decode_budget_bytes / (2 * s.capacity))));
    default_init_vector<unsigned char> buffers(checked_product(checked_product(2, s.capacity),
                                                               static_cast<std::uint64_t>(threads)));
    s.buffers = buffers.data();
    zlib_decompressors inflaters(threads);
    s.inflaters = &inflaters;

    // One item at a time, so that a thread that the machine's other load
    // holds up delays one chunk only.
    const auto n = static_cast<std::int64_t>(items.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (n > 1)
    for (std::int64_t i = 0; i < n; ++i) {
        const work_item& item = items[static_cast<std::size_t>(i)];
        if (item.chunk == nullptr) {
            if (s.out != nullptr) {
                fill_unwritten(s, item);
            }
        } else if (item.chunk->state == chunk_state::stored) {
            decode_stored(s, *item.chunk);
        }
    }
    for (const work_item& item : items) {
        if (item.chunk == nullptr) {
            if (out != nullptr && unwritten.refused != refusal::none) {
                refuse(dataset, "the fill value of " + dataset.getObjName() + ": ", unwritten.refused, *memory_type);
            }
        } else if (item.chunk->state != chunk_state::complete) {
            report(dataset, grid, *item.chunk, window.failure);
        } else if (item.chunk->refused != refusal::none) {
            refuse(dataset, "", item.chunk->refused, *memory_type);
        }
    }
}

// Reads every chunk of a dataset whose chunks the module decodes: plan, fetch,
// decode and convert; without a memory type, the stored elements, or with no
// output either, only checks them.
void read_chunks(const H5::DataSet& dataset, const dataset_storage& storage, const file_extent& file,
                 const H5::DataType* memory_type, const exact_conversion* conversion, unsigned char* out) {
    chunk_grid grid;
    grid.rank = storage.rank;
    grid.rows = storage.dims[0];
    grid.cols = storage.dims[1];
    if (grid.rows == 0 || grid.cols == 0) {
        return;
    }
    if (file.descriptor < 0) {
        throw H5::DataSetIException("read_every_element", "the file has no descriptor to read its chunks from");
    }
    grid.chunk_rows = storage.chunk[0];
    grid.chunk_cols = storage.chunk[1];
    grid.grid_cols = grid.cols / grid.chunk_cols + (grid.cols % grid.chunk_cols != 0 ? 1 : 0);
    grid.count = (grid.rows / grid.chunk_rows + (grid.rows % grid.chunk_rows != 0 ? 1 : 0)) * grid.grid_cols;
    grid.stored_size = storage.stored_element_size;
    grid.array_row_chunks = storage.array_row_chunks;
    if (memory_type != nullptr) {
        grid.memory_size = memory_type->getSize();
        grid.converts = conversion != nullptr;
    } else if (out != nullptr) {
        grid.memory_size = grid.stored_size;  // the stored elements themselves
    }
    std::uint64_t chunk_elements = 0;
    if (__builtin_mul_overflow(grid.chunk_rows, grid.chunk_cols, &chunk_elements) ||
        __builtin_mul_overflow(chunk_elements, grid.stored_size, &grid.chunk_bytes) ||
        grid.chunk_bytes > largest_chunk_bytes) {
        throw H5::DataSetIException("read_every_element", "chunk beyond 4 GiB in " + dataset.getObjName());
    }
    unwritten_value unwritten;
    unwritten.bytes.assign(grid.memory_size, 0);
    if (memory_type != nullptr && storage.hdf5_fills_unwritten) {
        const H5::DataType stored_type = dataset.getDataType();
        if (grid.converts) {
            std::vector<unsigned char> stored(grid.stored_size);
            storage.creation.getFillValue(stored_type, stored.data());
            unwritten.refused = conversion->convert(stored.data(), 1, unwritten.bytes.data());
        } else {
            storage.creation.getFillValue(stored_type, unwritten.bytes.data());
        }
    }

    chunk_window window;
    if (plan_whole_grid(dataset, grid, file, window)) {
        decode_window(dataset, storage, file, grid, unwritten, memory_type, conversion, window, out);
        return;
    }
    for (std::uint64_t first = 0; first < grid.count; first = window.last) {
        plan_window(dataset, grid, file, first, window);
        decode_window(dataset, storage, file, grid, unwritten, memory_type, conversion, window, out);
    }
}

// The module's conversion of values of the number type `from` into
// `memory_type`; an HDF5 exception when either is no number.
exact_conversion conversion_between(const H5::DataSet& dataset, const H5::DataType& from,
                                    const H5::DataType& memory_type) {
    const std::optional<number_type> stored = number_type_of(from.getId());
    const std::optional<number_type> memory = number_type_of(memory_type.getId());
    if (!stored || !memory) {
        throw H5::DataSetIException("read_every_element",
                                    "no conversion from the stored type of " + dataset.getObjName());
    }
    return exact_conversion(*stored, *memory);
}

// HDF5 reads the stored values of a dataset that the module does not decode
// in their type with this machine's byte order: straight into `out` when that
// is the memory type, otherwise a slab of at most the staging budget at a time
// (one value at least), which the module converts into its place in `out`. A
// slab spans part of one dimension, one index of each dimension before it and
// all of every dimension after it; where the dataset is chunked it ends on a
// chunk boundary if it can, so that HDF5 decodes each chunk once whatever its
// chunk cache holds.
void read_converted(const H5::DataSet& dataset, const dataset_storage& storage, const H5::DataType& stored_type,
                    const H5::DataType& memory_type, unsigned char* out) {
    const H5::DataType native = in_native_order(stored_type);
    if (native == memory_type) {
        dataset.read(out, memory_type);  // bytes swapped at most
        return;
    }
    const exact_conversion conversion = conversion_between(dataset, native, memory_type);
    H5::DataSpace space = dataset.getSpace();
    const std::uint64_t n = element_count(space);
    const int rank = space.getSimpleExtentNdims();
    if (n == 0) {
        return;
    }
    const std::uint64_t budget = std::max<std::uint64_t>(1, staging_budget_bytes / conversion.stored_size());
    auto convert = [&](const unsigned char* staging, std::uint64_t values) {
        const refusal why = conversion.convert(staging, values, out);
        if (why != refusal::none) {
            refuse(dataset, "", why, memory_type);
        }
        out += values * conversion.memory_size();
    };
    if (rank == 0) {  // a scalar
        default_init_vector<unsigned char> staging(conversion.stored_size());
        dataset.read(staging.data(), native);
        convert(staging.data(), 1);
        return;
    }
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
    space.getSimpleExtentDims(dims.data());
    std::size_t d = dims.size() - 1;  // the dimension that the slabs span part of
    std::uint64_t inner = 1;          // values of one index of dimension d
    while (d > 0 && dims[d] <= budget / inner) {
        inner *= dims[d];
        --d;
    }
    std::uint64_t step = std::min<std::uint64_t>(dims[d], std::max<std::uint64_t>(1, budget / inner));
    if (storage.layout == H5D_CHUNKED) {
        std::vector<hsize_t> chunk(dims.size());
        if (storage.creation.getChunk(rank, chunk.data()) == rank && chunk[d] != 0 && chunk[d] <= step) {
            step -= step % chunk[d];
        }
    }
    default_init_vector<unsigned char> staging(checked_product(step * inner, conversion.stored_size()));
    std::vector<hsize_t> start(dims.size(), 0);
    std::vector<hsize_t> count(dims);
    std::fill(count.begin(), count.begin() + static_cast<std::ptrdiff_t>(d), 1);
    for (;;) {
        for (start[d] = 0; start[d] < dims[d]; start[d] += step) {
            count[d] = std::min<std::uint64_t>(step, dims[d] - start[d]);
            const hsize_t values = count[d] * inner;
            space.selectHyperslab(H5S_SELECT_SET, count.data(), start.data());
            dataset.read(staging.data(), native, H5::DataSpace(1, &values), space);
            convert(staging.data(), values);
        }
        // The next index of the dimensions before d, in row order.
        std::size_t k = d;
        while (k > 0 && ++start[k - 1] == dims[k - 1]) {
            start[--k] = 0;
        }
        if (k == 0) {
            return;
        }
    }
}

// Every heap reference of a variable-length string dataset, checked against
// the object it names before HDF5 follows it. The references are read from
// the decoded chunks, the compact data or the contiguous bytes.
void check_string_references(const H5::DataSet& dataset, const dataset_storage& storage, const file_extent& file) {
    const std::uint64_t count = element_count(dataset.getSpace());
    const std::string name = dataset.getObjName();
    const std::optional<structure_reader> reader = structure_reader_of(dataset);
    if (count == 0) {
        return;
    }
    if (!reader) {
        throw H5::DataSetIException("read_every_element", "the strings of " + name + " cannot be checked");
    }
    const std::size_t size = heap_reference_size(*reader);
    std::vector<unsigned char> stored;
    std::string fault;
    std::uint64_t element = 0;
    try {
        if (storage.chunks_decodable()) {
            stored.resize(checked_product(count, size));
            read_chunks(dataset, storage, file, nullptr, nullptr, stored.data());
        } else if (storage.layout == H5D_CONTIGUOUS || storage.layout == H5D_COMPACT) {
            stored_layout layout = read_layout(*reader, object_header_address(dataset));
            if (layout.layout_class == 0) {
                stored = std::move(layout.compact);
            } else if (layout.address != undefined_address) {
                reader->read(layout.address, checked_product(count, size), stored, "its contiguous data");
            }
            if (!stored.empty() && stored.size() < checked_product(count, size)) {
                throw structure_fault("its compact data is cut short");
            }
        } else {
            throw structure_fault("the module does not decode its chunks");
        }
        global_heap heap(*reader);
        for (; element < count && !stored.empty() && fault.empty(); ++element) {
            fault = heap.problem(decode_heap_reference(*reader, stored.data() + element * size)).value_or("");
        }
    } catch (const structure_fault& e) {
        throw H5::DataSetIException("read_every_element", "the strings of " + name + " cannot be checked: " + e.what());
    }
    if (!fault.empty()) {
        throw H5::DataSetIException("read_every_element",
                                    "element " + std::to_string(element - 1) + " of " + name + " " + fault);
    }
}

}  // namespace

dataset_storage describe_storage(const H5::DataSet& dataset) {
    dataset_storage s(dataset.getCreatePlist());
    s.layout = s.creation.getLayout();
    const H5::DataSpace space = dataset.getSpace();
    s.rank = space.getSimpleExtentNdims();
    const H5::DataType type = dataset.getDataType();
    s.fixed_size = H5Tdetect_class(type.getId(), H5T_VLEN) == 0 && H5Tdetect_class(type.getId(), H5T_REFERENCE) == 0 &&
                   !(type.getClass() == H5T_STRING && dataset.getStrType().isVariableStr());
    s.hdf5_fills_unwritten = hdf5_fills_unwritten(s.creation);
    if (s.layout != H5D_CHUNKED || s.rank < 1) {
        return s;
    }
    // The rule HDF5 applies when it creates a chunked dataset, which its
    // reader trusts: no empty chunk extent, none beyond a fixed maximum of a
    // non-empty dimension.
    std::vector<hsize_t> dims(static_cast<std::size_t>(s.rank));
    std::vector<hsize_t> max_dims(static_cast<std::size_t>(s.rank));
    std::vector<hsize_t> chunk(static_cast<std::size_t>(s.rank));
    space.getSimpleExtentDims(dims.data(), max_dims.data());
    bool fits = s.creation.getChunk(s.rank, chunk.data()) == s.rank;
    for (int d = 0; fits && d < s.rank; ++d) {
        fits = chunk[d] != 0 && (dims[d] == 0 || max_dims[d] == H5S_UNLIMITED || chunk[d] <= max_dims[d]);
    }
    if (!fits) {
        throw H5::DataSetIException("describe_storage", "chunk beyond its dataset in " + dataset.getObjName());
    }
    if (s.rank > 2) {
        return s;
    }
    for (int d = 0; d < s.rank; ++d) {
        s.dims[d] = dims[static_cast<std::size_t>(d)];
        s.chunk[d] = chunk[static_cast<std::size_t>(d)];
    }
    H5D_chunk_index_t index = H5D_CHUNK_IDX_NTYPES;
    if (s.rank == 2 && max_dims[0] != H5S_UNLIMITED && max_dims[1] == H5S_UNLIMITED &&
        H5Dget_chunk_index_type(dataset.getId(), &index) >= 0 && index == H5D_CHUNK_IDX_EARRAY) {
        s.array_row_chunks = max_dims[0] / chunk[0] + (max_dims[0] % chunk[0] != 0 ? 1 : 0);
    }
    s.filters = decodable_pipeline(s.creation);
    s.stored_element_size = stored_element_size(dataset, type, s.fixed_size);
    unsigned options = 0;
    s.partial_chunks_unfiltered =
        H5Pget_chunk_opts(s.creation.getId(), &options) >= 0 && (options & H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) != 0;
    return s;
}

void read_every_element(const H5::DataSet& dataset, const dataset_storage& storage, const H5::DataType& memory_type,
                        void* out) {
    const file_extent file = check_file_extent(dataset);
    const H5::DataType stored_type = dataset.getDataType();
    std::optional<exact_conversion> conversion;
    if (!(stored_type == memory_type)) {
        conversion = conversion_between(dataset, stored_type, memory_type);
    }
    auto* bytes = static_cast<unsigned char*>(out);
    if (storage.read_by_module()) {
        read_chunks(dataset, storage, file, &memory_type, conversion ? &*conversion : nullptr, bytes);
    } else {
        if (!storage.chunks_decodable()) {
            check_filters_available(dataset, storage.creation);
        }
        if (dataset.getTypeClass() == H5T_STRING && dataset.getStrType().isVariableStr()) {
            check_string_references(dataset, storage, file);
        } else if (storage.chunks_decodable()) {
            read_chunks(dataset, storage, file, nullptr, nullptr, nullptr);
        }
        try {
            if (conversion) {
                read_converted(dataset, storage, stored_type, memory_type, bytes);
            } else {
                dataset.read(out, memory_type);
            }
        } catch (const H5::Exception&) {
            const bool filters_failed = hdf5_pipeline_failed();  // before another call clears HDF5's stack
            check_file_extent(dataset);
            if (filters_failed) {
                refuse_failed_filters(dataset, storage.creation);
            }
            throw;
        }
    }
    // A file cut while it was read: HDF5 reads zeros past its end.
    check_file_extent(dataset);
}

void read_every_element(const H5::DataSet& dataset, const H5::DataType& memory_type, void* out) {
    read_every_element(dataset, describe_storage(dataset), memory_type, out);
}

}  // namespace veltrix
