// Whole datasets read from HDF5: chunks decoded by the module on many threads
// where it can undo the filters, any other layout read by HDF5.
#include "storage/dataset_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "signal/default_init_vector.h"
#include "signal/per_thread_scratch.h"
#include "storage/file_extent.h"

namespace veltrix {

namespace {

// HDF5 stores chunk sizes in 32 bits and never makes a larger chunk.
constexpr std::uint64_t largest_chunk_bytes = UINT32_MAX;
// For up to chunk_bytes / 64 stored chunks (at least 64, at most 8192) the
// reader asks HDF5 where each stored chunk lies (the plan), and every thread
// then reads its chunks with pread, or, in a file with a user block, HDF5 reads
// them on the calling thread a batch at a time while all threads decode them.
// Beyond, HDF5 is asked chunk by chunk (a tree search each) whether it is
// stored, and reads it. libhdf5 1.10 walks the chunk index from its start for
// each stored chunk it describes, so planning costs about 10 ns times chunks^2
// (11 ms at 1024 chunks, 0.7 s at 8192), while reading through HDF5 costs 2-5
// us more per chunk of a kilobyte and 0.1-0.2 ms more per chunk of a megabyte
// (measured with 1.10.8). Chunks never written cost nothing in a plan.
constexpr std::uint64_t planned_chunk_bytes_per_chunk = 64;
constexpr std::uint64_t planned_chunks_at_least = 64;
constexpr std::uint64_t planned_chunks_at_most = 8192;
// Stored bytes that one pread moves at most.
constexpr std::uint64_t read_piece_bytes = std::uint64_t{4} << 20;
// Stored bytes read by HDF5, or elements of another type converted by HDF5,
// per batch of chunks (a batch holds at least one chunk), and chunks per batch
// of HDF5 reads, so that chunks never written cost no memory.
constexpr std::uint64_t batch_bytes = std::uint64_t{64} << 20;
constexpr std::uint64_t batch_chunks = std::uint64_t{1} << 16;
// Chunks never written that one thread fills in one go.
constexpr std::uint64_t fill_run_chunks = 4096;

// A stored chunk: where its bytes are (a file offset for reads from the
// descriptor, an offset into the batch's buffer otherwise) and what became of it.
struct stored_chunk {
    std::uint64_t index = 0;  // in row order of the chunk grid
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::uint32_t filter_mask = 0;
    chunk_state state = chunk_state::stored;
    int error = 0;              // errno of a failed pread
    std::uint64_t staging = 0;  // offset of its elements in the batch's staging buffer
};

// Chunks [first, last) of a read: one stored chunk, or chunks never written.
struct work_item {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    stored_chunk* chunk = nullptr;
};

// The dataset being read as a grid of chunks, and where each chunk's elements go.
struct chunk_grid {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::uint64_t chunk_rows = 0;
    std::uint64_t chunk_cols = 0;
    std::uint64_t grid_cols = 0;  // chunks across a row of the dataset
    std::uint64_t count = 0;
    std::size_t stored_size = 0;  // bytes per element in the file
    std::size_t memory_size = 0;  // bytes per element read; 0 when the chunks are only checked
    std::uint64_t chunk_bytes = 0;
    bool converts = false;  // stored type other than the memory type

    std::uint64_t first_row(std::uint64_t c) const { return c / grid_cols * chunk_rows; }
    std::uint64_t first_col(std::uint64_t c) const { return c % grid_cols * chunk_cols; }
    std::uint64_t valid_rows(std::uint64_t c) const { return std::min(chunk_rows, rows - first_row(c)); }
    std::uint64_t valid_cols(std::uint64_t c) const { return std::min(chunk_cols, cols - first_col(c)); }
    bool partial(std::uint64_t c) const { return valid_rows(c) < chunk_rows || valid_cols(c) < chunk_cols; }
    std::uint64_t staging_bytes(std::uint64_t c) const {
        return valid_rows(c) * valid_cols(c) * std::max(stored_size, memory_size);
    }
    // Offset in the output of the chunk's first element.
    std::uint64_t output_offset(std::uint64_t c) const { return (first_row(c) * cols + first_col(c)) * memory_size; }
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

// Turns HDF5's printing of its error stack off around a call whose failure is
// expected and looked at, not reported as it stands.
class hdf5_error_printing_paused {
public:
    hdf5_error_printing_paused() {
        H5Eget_auto2(H5E_DEFAULT, &function_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~hdf5_error_printing_paused() { H5Eset_auto2(H5E_DEFAULT, function_, data_); }
    hdf5_error_printing_paused(const hdf5_error_printing_paused&) = delete;
    hdf5_error_printing_paused& operator=(const hdf5_error_printing_paused&) = delete;

private:
    H5E_auto2_t function_ = nullptr;
    void* data_ = nullptr;
};

// The description of the innermost error on HDF5's stack, after a failed call.
std::string innermost_hdf5_error() {
    std::string text;
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_UPWARD,
        [](unsigned n, const H5E_error2_t* error, void* out) -> herr_t {
            if (n == 0 && error->desc != nullptr) {
                *static_cast<std::string*>(out) = error->desc;
            }
            return 0;
        },
        &text);
    return text.empty() ? "HDF5 call failed" : text;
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

[[noreturn]] void damaged_index(const H5::DataSet& dataset) {
    throw H5::DataSetIException("read_every_element", "damaged chunk index of " + dataset.getObjName());
}

// Where HDF5 stores each stored chunk, asked chunk by chunk, sorted in row
// order; nothing when there are more than `limit` or a question fails (the
// batches of HDF5 reads then report what is wrong).
bool plan_chunks(const H5::DataSet& dataset, const chunk_grid& grid, const file_extent& file, std::uint64_t limit,
                 std::vector<stored_chunk>& out) {
    const H5::DataSpace space = dataset.getSpace();
    const hdf5_error_printing_paused quiet;
    hsize_t n = 0;
    if (H5Dget_num_chunks(dataset.getId(), space.getId(), &n) < 0 || n > limit) {
        return false;
    }
    out.clear();
    out.reserve(n);
    for (hsize_t i = 0; i < n; ++i) {
        hsize_t offset[2] = {0, 0};
        unsigned mask = 0;
        haddr_t address = HADDR_UNDEF;
        hsize_t size = 0;
        if (H5Dget_chunk_info(dataset.getId(), space.getId(), i, offset, &mask, &address, &size) < 0) {
            return false;
        }
        if (address == HADDR_UNDEF || offset[0] >= grid.rows || offset[1] >= grid.cols) {
            continue;  // not a chunk of the dataset's extent
        }
        if (offset[0] % grid.chunk_rows != 0 || offset[1] % grid.chunk_cols != 0) {
            damaged_index(dataset);
        }
        stored_chunk chunk;
        chunk.index = offset[0] / grid.chunk_rows * grid.grid_cols + offset[1] / grid.chunk_cols;
        chunk.address = address;
        chunk.size = size;
        chunk.filter_mask = mask;
        if (size > file.end_of_allocation || address > file.end_of_allocation - size) {
            chunk.state = chunk_state::outside;
        }
        out.push_back(chunk);
    }
    std::sort(out.begin(), out.end(), [](const stored_chunk& a, const stored_chunk& b) { return a.index < b.index; });
    for (std::size_t i = 1; i < out.size(); ++i) {
        if (out[i].index == out[i - 1].index) {
            damaged_index(dataset);
        }
    }
    return true;
}

// The planned chunks and the runs of chunks never written between them.
std::vector<work_item> planned_items(const chunk_grid& grid, std::vector<stored_chunk>& chunks) {
    std::vector<work_item> items;
    std::uint64_t next = 0;
    auto add_unwritten = [&](std::uint64_t end) {
        for (; next < end; next = std::min(end, next + fill_run_chunks)) {
            items.push_back(work_item{next, std::min(end, next + fill_run_chunks), nullptr});
        }
    };
    for (stored_chunk& chunk : chunks) {
        add_unwritten(chunk.index);
        items.push_back(work_item{chunk.index, chunk.index + 1, &chunk});
        next = chunk.index + 1;
    }
    add_unwritten(grid.count);
    return items;
}

// Asks HDF5 chunk by chunk, from chunk `first` on, whether each chunk is stored
// and reads the stored bytes through HDF5 into `buffer`, as many chunks as fit
// in one batch (at least one); returns the end of the batch. A chunk whose
// bytes cannot be had ends the batch, marked unreadable with HDF5's text in
// `failure`.
std::uint64_t probe_batch(const H5::DataSet& dataset, const chunk_grid& grid, const file_extent& file,
                          std::uint64_t first, std::vector<stored_chunk>& chunks, std::vector<work_item>& items,
                          default_init_vector<unsigned char>& buffer, std::string& failure) {
    chunks.clear();
    chunks.reserve(std::min(batch_chunks, grid.count - first));  // no record moves while items point at them
    items.clear();
    buffer.clear();
    buffer.reserve(batch_bytes);  // no page is touched before a chunk is read into it
    std::uint64_t staging = 0;
    std::uint64_t c = first;
    for (; c < grid.count && c - first < batch_chunks; ++c) {
        const hsize_t offset[2] = {grid.first_row(c), grid.first_col(c)};
        hsize_t size = 0;
        stored_chunk chunk;
        chunk.index = c;
        bool zero_entry = false;  // stored with 0 bytes: corrupt, and the end of the batch
        {
            const hdf5_error_printing_paused quiet;
            if (H5Dget_chunk_storage_size(dataset.getId(), offset, &size) < 0) {
                // libhdf5 (1.10 and 1.14) fails this way for a chunk never written.
                failure = innermost_hdf5_error();
                chunk.state = failure == "chunk storage is not allocated" ? chunk_state::unwritten
                                                                           : chunk_state::unreadable;
                size = 0;
            } else if (size == 0) {
                // An index entry of 0 bytes, or a chunk never written where a version says 0 for it:
                // a read tells them apart.
                std::uint32_t mask = 0;
                unsigned char none = 0;
                if (H5Dread_chunk(dataset.getId(), H5P_DEFAULT, offset, &mask, &none) >= 0) {
                    zero_entry = true;
                } else {
                    failure = innermost_hdf5_error();
                    chunk.state = failure == "chunk address isn't defined" ? chunk_state::unwritten
                                                                           : chunk_state::unreadable;
                }
            }
        }
        const std::uint64_t need = grid.converts ? grid.staging_bytes(c) : 0;
        if (!items.empty() && (buffer.size() + size > batch_bytes || staging + need > batch_bytes)) {
            break;
        }
        if (chunk.state == chunk_state::unwritten) {
            if (!items.empty() && items.back().chunk == nullptr && items.back().last == c &&
                c - items.back().first < fill_run_chunks) {
                ++items.back().last;
            } else {
                items.push_back(work_item{c, c + 1, nullptr});
            }
            continue;
        }
        chunk.staging = staging;
        staging += need;
        if (chunk.state == chunk_state::stored && size > file.end_of_allocation) {
            chunk.state = chunk_state::outside;
        } else if (chunk.state == chunk_state::stored && size > 0) {
            chunk.address = buffer.size();
            chunk.size = size;
            buffer.resize(buffer.size() + size);
            std::uint32_t mask = 0;
            if (H5Dread_chunk(dataset.getId(), H5P_DEFAULT, offset, &mask, buffer.data() + chunk.address) < 0) {
                failure = innermost_hdf5_error();
                chunk.state = chunk_state::unreadable;
            }
            chunk.filter_mask = mask;
        }
        chunks.push_back(chunk);
        items.push_back(work_item{c, c + 1, &chunks.back()});
        if (chunk.state == chunk_state::unreadable || zero_entry) {
            return c + 1;
        }
    }
    return c;
}

// The items [first, ...) of planned chunks in one batch: all of them, or as
// many as fit in one batch of stored bytes read by HDF5 into `fetched` (when
// the chunks are not read from the file's descriptor) and of converted
// elements. A chunk that HDF5 cannot read ends the batch, marked unreadable
// with HDF5's text in `failure`.
std::size_t planned_batch_end(const H5::DataSet& dataset, const chunk_grid& grid, std::vector<work_item>& items,
                              std::size_t first, default_init_vector<unsigned char>* fetched, std::string& failure) {
    if (fetched == nullptr && !grid.converts) {
        return items.size();
    }
    if (fetched != nullptr) {
        fetched->clear();
        fetched->reserve(batch_bytes);  // no page is touched before a chunk is read into it
    }
    std::uint64_t staging = 0;
    std::size_t i = first;
    for (; i < items.size(); ++i) {
        stored_chunk* chunk = items[i].chunk;
        if (chunk == nullptr) {
            continue;
        }
        const std::uint64_t need = grid.converts ? grid.staging_bytes(chunk->index) : 0;
        const std::uint64_t bytes = fetched != nullptr && chunk->state == chunk_state::stored ? chunk->size : 0;
        if (i != first && (staging + need > batch_bytes || (bytes != 0 && fetched->size() + bytes > batch_bytes))) {
            break;
        }
        chunk->staging = staging;
        staging += need;
        if (bytes != 0) {
            const hsize_t offset[2] = {grid.first_row(chunk->index), grid.first_col(chunk->index)};
            chunk->address = fetched->size();
            fetched->resize(fetched->size() + bytes);
            std::uint32_t mask = 0;
            if (H5Dread_chunk(dataset.getId(), H5P_DEFAULT, offset, &mask, fetched->data() + chunk->address) < 0) {
                failure = innermost_hdf5_error();
                chunk->state = chunk_state::unreadable;
                return i + 1;
            }
        }
    }
    return i;
}

// Raises the error of a chunk that did not decode; a file cut short while it
// was read is reported as such, whichever chunk met its end.
[[noreturn]] void report(const H5::DataSet& dataset, const chunk_grid& grid, const stored_chunk& chunk,
                         const std::string& failure) {
    check_file_extent(dataset);
    const std::string name = chunk_name(grid, chunk.index, dataset);
    switch (chunk.state) {
        case chunk_state::no_memory:
            throw std::bad_alloc();
        case chunk_state::corrupt:
            throw H5::DataSetIException("read_every_element", "corrupt compressed " + name);
        case chunk_state::outside:
            throw H5::DataSetIException("read_every_element", "the " + name + " lies outside the file");
        case chunk_state::cut_short:
            throw H5::DataSetIException("read_every_element", "the file ends inside the " + name);
        default:
            throw H5::DataSetIException("read_every_element", "cannot read the " + name + ": " +
                                                                  (chunk.error != 0 ? std::strerror(chunk.error)
                                                                                    : failure));
    }
}

// Reads (or, without a memory type, only checks) every chunk of a dataset
// whose chunks the module decodes.
void read_chunks(const H5::DataSet& dataset, const dataset_storage& storage, const file_extent& file,
                 const H5::DataType* memory_type, unsigned char* out) {
    chunk_grid grid;
    grid.rows = storage.dims[0];
    grid.cols = storage.dims[1];
    if (grid.rows == 0 || grid.cols == 0) {
        return;
    }
    grid.chunk_rows = storage.chunk[0];
    grid.chunk_cols = storage.chunk[1];
    grid.grid_cols = grid.cols / grid.chunk_cols + (grid.cols % grid.chunk_cols != 0 ? 1 : 0);
    grid.count = (grid.rows / grid.chunk_rows + (grid.rows % grid.chunk_rows != 0 ? 1 : 0)) * grid.grid_cols;
    grid.stored_size = storage.stored_element_size;
    const H5::DataType stored_type = dataset.getDataType();
    if (memory_type != nullptr) {
        grid.memory_size = memory_type->getSize();
        grid.converts = !(stored_type == *memory_type);
    }
    std::uint64_t chunk_elements = 0;
    if (__builtin_mul_overflow(grid.chunk_rows, grid.chunk_cols, &chunk_elements) ||
        __builtin_mul_overflow(chunk_elements, grid.stored_size, &grid.chunk_bytes) ||
        grid.chunk_bytes > largest_chunk_bytes) {
        throw H5::DataSetIException("read_every_element", "chunk beyond 4 GiB in " + dataset.getObjName());
    }
    if (grid.converts) {
        const hdf5_error_printing_paused quiet;
        H5T_cdata_t* conversion = nullptr;
        if (H5Tfind(stored_type.getId(), memory_type->getId(), &conversion) == nullptr) {
            throw H5::DataSetIException("read_every_element",
                                        "no conversion from the stored type of " + dataset.getObjName());
        }
    }
    // Chunks never written read as the fill value, or stay zero where HDF5 writes nothing there.
    std::vector<unsigned char> fill(grid.memory_size, 0);
    if (memory_type != nullptr && storage.hdf5_fills_unwritten) {
        storage.creation.getFillValue(*memory_type, fill.data());
    }

    const std::uint64_t plan_limit = std::clamp(grid.chunk_bytes / planned_chunk_bytes_per_chunk,
                                                planned_chunks_at_least, planned_chunks_at_most);
    std::vector<stored_chunk> planned_chunks;
    const bool planned = plan_chunks(dataset, grid, file, plan_limit, planned_chunks);
    // HDF5's addresses are those of the file's descriptor only without a user block.
    const bool by_descriptor = planned && file.descriptor >= 0 && file.user_block == 0;
    // Each read from the descriptor goes through its thread's own buffer, used again for every piece.
    std::uint64_t piece = 1;
    for (const stored_chunk& c : planned_chunks) {
        if (c.state == chunk_state::stored) {
            piece = std::max(piece, std::min(c.size, read_piece_bytes));
        }
    }
    const std::uint64_t piece_bytes = by_descriptor ? piece : 0;
    per_thread_scratch<unsigned char> scratch(piece_bytes + chunk_spill_bytes);
    std::vector<work_item> items = planned ? planned_items(grid, planned_chunks) : std::vector<work_item>{};
    default_init_vector<unsigned char> fetched;  // stored bytes of a batch read by HDF5
    default_init_vector<unsigned char> staging;  // stored elements of a batch before HDF5 converts them
    std::vector<stored_chunk> batch;             // the stored chunks of a batch probed chunk by chunk
    std::string failure;
    const chunk_filters& filters = *storage.filters;

    const std::uint64_t row_bytes = grid.cols * grid.memory_size;
    for (std::uint64_t first = 0, next_item = 0; planned ? next_item < items.size() : first < grid.count;) {
        std::size_t item_first = 0;
        std::size_t item_last = 0;
        if (planned) {
            item_first = next_item;
            item_last = planned_batch_end(dataset, grid, items, item_first, by_descriptor ? nullptr : &fetched, failure);
            next_item = item_last;
        } else {
            first = probe_batch(dataset, grid, file, first, batch, items, fetched, failure);
            item_last = items.size();
        }
        if (!by_descriptor) {
            check_file_extent(dataset);  // HDF5 reads zeros past the end of a file cut short
        }
        if (grid.converts) {
            std::uint64_t need = 0;
            for (std::size_t i = item_first; i < item_last; ++i) {
                if (items[i].chunk != nullptr) {
                    need = std::max(need, items[i].chunk->staging + grid.staging_bytes(items[i].first));
                }
            }
            staging.clear();  // nothing of the last batch is kept
            staging.resize(need);
        }

        // One item at a time, so that a thread that the machine's other load
        // holds up delays one chunk only.
        const auto n = static_cast<std::int64_t>(item_last - item_first);
#pragma omp parallel for schedule(dynamic, 1) if (n > 1)
        for (std::int64_t i = 0; i < n; ++i) {
            const work_item& item = items[item_first + static_cast<std::size_t>(i)];
            if (item.chunk == nullptr) {
                for (std::uint64_t c = item.first; c < item.last && out != nullptr; ++c) {
                    unsigned char* at = out + grid.output_offset(c);
                    if (grid.valid_cols(c) == grid.cols) {
                        fill_elements(at, grid.valid_rows(c) * grid.cols, fill);
                        continue;
                    }
                    for (std::uint64_t r = 0; r < grid.valid_rows(c); ++r) {
                        fill_elements(at + r * row_bytes, grid.valid_cols(c), fill);
                    }
                }
                continue;
            }
            stored_chunk& chunk = *item.chunk;
            if (chunk.state != chunk_state::stored) {
                continue;
            }
            const std::uint64_t c = chunk.index;
            chunk_target target;
            target.valid_rows = grid.valid_rows(c);
            target.valid_row_bytes = grid.valid_cols(c) * grid.stored_size;
            target.chunk_row_bytes = grid.chunk_cols * grid.stored_size;
            target.chunk_bytes = grid.chunk_bytes;
            target.element_size = grid.stored_size;
            if (out == nullptr) {
                target.base = nullptr;
            } else if (grid.converts) {
                target.base = staging.data() + chunk.staging;
                target.row_stride = target.valid_row_bytes;
            } else {
                target.base = out + grid.output_offset(c);
                target.row_stride = row_bytes;
            }
            unsigned char* thread_scratch = scratch.local();
            stored_bytes input = by_descriptor ? stored_bytes(file.descriptor, chunk.address, chunk.size, thread_scratch,
                                                        piece_bytes)
                                         : stored_bytes(fetched.data() + chunk.address, chunk.size);
            // An edge chunk of a dataset that leaves them unfiltered is stored as it is.
            const unsigned mask = storage.partial_chunks_unfiltered && grid.partial(c) ? ~0u : chunk.filter_mask;
            chunk.state = decode_chunk(input, filters, mask, target, thread_scratch + piece_bytes);
            chunk.error = input.error();
        }

        for (std::size_t i = item_first; i < item_last; ++i) {
            const stored_chunk* chunk = items[i].chunk;
            if (chunk == nullptr) {
                continue;
            }
            if (chunk->state != chunk_state::complete) {
                report(dataset, grid, *chunk, failure);
            }
            if (grid.converts) {
                const std::uint64_t c = chunk->index;
                unsigned char* elements = staging.data() + chunk->staging;
                const std::uint64_t valid_cols = grid.valid_cols(c);
                const std::uint64_t n_values = grid.valid_rows(c) * valid_cols;
                if (H5Tconvert(stored_type.getId(), memory_type->getId(), n_values, elements, nullptr, H5P_DEFAULT) <
                    0) {
                    throw H5::DataSetIException("read_every_element", "cannot convert the " + chunk_name(grid, c, dataset));
                }
                unsigned char* at = out + grid.output_offset(c);
                const std::uint64_t valid_bytes = valid_cols * grid.memory_size;
                for (std::uint64_t r = 0; r < grid.valid_rows(c); ++r) {
                    std::memcpy(at + r * row_bytes, elements + r * valid_bytes, valid_bytes);
                }
            }
        }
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
    s.filters = decodable_filters(s.creation);
    s.stored_element_size = stored_element_size(dataset, type, s.fixed_size);
    unsigned options = 0;
    s.partial_chunks_unfiltered =
        H5Pget_chunk_opts(s.creation.getId(), &options) >= 0 && (options & H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) != 0;
    return s;
}

void read_every_element(const H5::DataSet& dataset, const dataset_storage& storage, const H5::DataType& memory_type,
                        void* out) {
    const file_extent file = check_file_extent(dataset);
    if (storage.read_by_module()) {
        read_chunks(dataset, storage, file, &memory_type, static_cast<unsigned char*>(out));
    } else {
        if (storage.chunks_decodable()) {
            read_chunks(dataset, storage, file, nullptr, nullptr);
        }
        try {
            dataset.read(out, memory_type);
        } catch (const H5::Exception&) {
            check_file_extent(dataset);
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
