// Deflated chunks of whole rows of a 2-D dataset: compressed and inflated on many threads, moved by HDF5 on the calling thread.
#include "storage/deflated_row_chunks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <omp.h>

#include <unistd.h>
#include <zlib.h>

#include "signal/per_thread_scratch.h"
#include "signal/thread_availability.h"
#include "storage/hdf5_helpers.h"

namespace veltrix {

namespace {

// The level of every deflated dataset of both formats.
constexpr int deflate_level = 3;
// Raw chunk bytes whose compressed output may wait for its write at one time
// (at least two chunks).
constexpr std::uint64_t write_slots_bytes = std::uint64_t{64} << 20;
// Raw rows that a row stream gathers before it writes them (at least two
// chunks), so that the compression of one chunk overlaps the write of another.
constexpr std::uint64_t stream_buffer_bytes = std::uint64_t{64} << 20;

std::uint64_t chunk_count(const row_chunk_layout& layout, std::uint64_t rows) {
    return rows / layout.chunk_rows + (rows % layout.chunk_rows != 0 ? 1 : 0);
}

// Compresses the chunks of rows [first_row, first_row + count) and writes
// them in order; `compressed` holds the output slots, kept by the caller for
// reuse. The team takes the chunks one at a time, in order, each into the slot
// that the chunk `slots` places before it has left; the calling thread writes
// every chunk as soon as it and those before it are compressed, and compresses
// too while it waits. No barrier between chunks: a thread that the machine's
// other load holds up delays one chunk only.
void write_chunks(const H5::DataSet& dataset, const row_chunk_layout& layout, const unsigned char* rows,
                  std::uint64_t first_row, std::uint64_t count, default_init_vector<unsigned char>& compressed) {
    if (count == 0) {
        return;
    }
    const std::uint64_t chunk_bytes = checked_product(layout.chunk_rows, layout.row_bytes);
    const std::uint64_t bound = compressBound(chunk_bytes);
    const std::uint64_t n_chunks = chunk_count(layout, count);
    const std::uint64_t slots = std::min(n_chunks, std::max<std::uint64_t>(2, write_slots_bytes / chunk_bytes));
    compressed.resize(checked_product(slots, bound));

    // A last chunk cut by the dataset's end is compressed from a copy whose
    // rows past the end are zero, as HDF5's fill value leaves them.
    std::vector<unsigned char> edge;
    const std::uint64_t edge_rows = count % layout.chunk_rows;
    if (edge_rows != 0) {
        edge.assign(chunk_bytes, 0);
        const unsigned char* last = rows + (n_chunks - 1) * chunk_bytes;
        std::copy(last, last + edge_rows * layout.row_bytes, edge.begin());
    }
    const auto slot = [&](std::uint64_t c) { return compressed.data() + c % slots * bound; };

    std::vector<uLongf> sizes(n_chunks);
    std::vector<int> results(n_chunks, Z_OK);
    std::unique_ptr<std::atomic<bool>[]> compressed_flags(new std::atomic<bool>[n_chunks]);
    for (std::uint64_t c = 0; c < n_chunks; ++c) {
        compressed_flags[c].store(false, std::memory_order_relaxed);
    }
    std::atomic<std::uint64_t> next{0};     // the next chunk to compress
    std::atomic<std::uint64_t> written{0};  // chunks in the file; the first one not written failed, if any is left
    std::atomic<bool> stopped{false};       // a write failed: nothing more is written
    const hid_t id = dataset.getId();

    // Takes the next chunk if its slot is free and compresses it; false when there was none to take.
    const auto compress_next = [&]() {
        std::uint64_t c = next.load(std::memory_order_relaxed);
        if (c >= n_chunks || c >= written.load(std::memory_order_acquire) + slots ||
            !next.compare_exchange_strong(c, c + 1, std::memory_order_relaxed)) {
            return false;
        }
        const unsigned char* source = c + 1 == n_chunks && !edge.empty() ? edge.data() : rows + c * chunk_bytes;
        uLongf size = bound;
        results[c] = compress2(slot(c), &size, source, chunk_bytes, deflate_level);
        sizes[c] = size;
        compressed_flags[c].store(true, std::memory_order_release);
        return true;
    };
#pragma omp parallel if (n_chunks > 1 && threads_available())
    {
        if (omp_get_thread_num() == 0) {
            // The calling thread: the only one that calls HDF5.
            std::uint64_t w = 0;
            while (w < n_chunks && !stopped.load(std::memory_order_relaxed)) {
                if (compressed_flags[w].load(std::memory_order_acquire)) {
                    const hsize_t offset[2] = {first_row + w * layout.chunk_rows, 0};
                    if (results[w] != Z_OK || H5Dwrite_chunk(id, H5P_DEFAULT, 0, offset, sizes[w], slot(w)) < 0) {
                        stopped.store(true, std::memory_order_relaxed);
                        break;
                    }
                    written.store(++w, std::memory_order_release);
                } else if (!compress_next()) {
                    std::this_thread::yield();
                }
            }
        } else {
            while (!stopped.load(std::memory_order_relaxed) && next.load(std::memory_order_relaxed) < n_chunks) {
                if (!compress_next()) {
                    std::this_thread::yield();  // every slot taken: wait for a write
                }
            }
        }
    }
    const std::uint64_t done = written.load();
    if (done == n_chunks) {
        return;
    }
    if (results[done] == Z_MEM_ERROR) {
        throw std::bad_alloc();
    }
    if (results[done] != Z_OK) {
        throw H5::DataSetIException("write_deflated_rows", "deflate failed for " + dataset.getObjName());
    }
    throw H5::DataSetIException("write_deflated_rows", "H5Dwrite_chunk failed");
}

enum class chunk_outcome : unsigned char { complete, longer, corrupt, no_memory, unreadable };

// Reads `size` bytes at `offset` of the file; 0, or the errno of the failure
// (EIO for a file that ends before them).
int read_at(int descriptor, unsigned char* out, std::uint64_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t got = pread(descriptor, out, size, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (got == 0) {
            return EIO;
        }
        out += got;
        size -= static_cast<std::uint64_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return 0;
}

// Inflates the zlib stream of one chunk of `chunk_bytes` bytes: its first
// `wanted` bytes (the rows inside the dataset) into `out`, the rest into a
// small scratch buffer and dropped. The output never passes the chunk's size:
// a stream that would go on is `longer`. One that zlib refuses, that is cut
// short, or that ends before the wanted bytes is `corrupt` (HDF5's own read
// would fill the missing bytes from memory it never wrote); one that ends
// after them but before the chunk's end is complete, as HDF5 reads it too.
chunk_outcome inflate_chunk(const unsigned char* in, std::uint64_t in_size, unsigned char* out, std::uint64_t wanted,
                            std::uint64_t chunk_bytes) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return chunk_outcome::no_memory;
    }
    unsigned char scratch[4096];
    stream.next_in = const_cast<unsigned char*>(in);
    stream.avail_in = static_cast<uInt>(in_size);
    std::uint64_t produced = 0;
    int status = Z_OK;
    while (status == Z_OK && produced <= chunk_bytes) {
        if (produced < wanted) {
            stream.next_out = out + produced;
            stream.avail_out = static_cast<uInt>(wanted - produced);
        } else {
            // One byte more than the chunk holds shows a stream that goes on.
            stream.next_out = scratch;
            stream.avail_out = static_cast<uInt>(std::min<std::uint64_t>(sizeof scratch, chunk_bytes - produced + 1));
        }
        const uInt room = stream.avail_out;
        status = inflate(&stream, Z_NO_FLUSH);
        produced += room - stream.avail_out;
    }
    inflateEnd(&stream);
    if (status == Z_MEM_ERROR) {
        return chunk_outcome::no_memory;
    }
    if (produced > chunk_bytes) {
        return chunk_outcome::longer;
    }
    // Z_BUF_ERROR: no progress was possible, the input ended inside the stream.
    return status == Z_STREAM_END && produced >= wanted ? chunk_outcome::complete : chunk_outcome::corrupt;
}

}  // namespace

void write_deflated_rows(const H5::DataSet& dataset, const row_chunk_layout& layout, const void* rows,
                         std::uint64_t first_row, std::uint64_t count) {
    default_init_vector<unsigned char> compressed;
    write_chunks(dataset, layout, static_cast<const unsigned char*>(rows), first_row, count, compressed);
}

deflated_row_stream::deflated_row_stream(const H5::DataSet& dataset, const row_chunk_layout& layout)
    : dataset_(dataset), layout_(layout) {
    const std::uint64_t chunk_bytes = checked_product(layout.chunk_rows, layout.row_bytes);
    const std::uint64_t per_buffer =
        std::max<std::uint64_t>(2, stream_buffer_bytes / std::max<std::uint64_t>(1, chunk_bytes));
    buffer_rows_ = std::min(per_buffer, chunk_count(layout, layout.rows)) * layout.chunk_rows;
    buffer_.resize(checked_product(buffer_rows_, layout.row_bytes));
}

void* deflated_row_stream::next_rows(std::uint64_t& room) {
    room = std::min(buffer_rows_ - buffered_rows_, layout_.rows - written_rows_ - buffered_rows_);
    return buffer_.data() + buffered_rows_ * layout_.row_bytes;
}

void deflated_row_stream::advance(std::uint64_t n) {
    buffered_rows_ += n;
    if (buffered_rows_ == buffer_rows_) {
        finish();
    }
}

void deflated_row_stream::finish() {
    write_chunks(dataset_, layout_, buffer_.data(), written_rows_, buffered_rows_, compressed_);
    written_rows_ += buffered_rows_;
    buffered_rows_ = 0;
}

std::optional<deflated_read_plan> plan_deflated_read(const H5::DataSet& dataset, const H5::PredType& memory_type,
                                                     std::uint64_t rows, std::uint64_t cols) {
    const H5::DSetCreatPropList creation = dataset.getCreatePlist();
    const hid_t properties = creation.getId();
    hsize_t chunk[2] = {0, 0};
    if (H5Pget_layout(properties) != H5D_CHUNKED || H5Pget_chunk(properties, 2, chunk) != 2 || chunk[0] == 0 ||
        chunk[1] != cols) {
        return std::nullopt;
    }
    unsigned flags = 0;
    unsigned config = 0;
    unsigned values[8] = {};
    std::size_t n_values = 8;
    if (H5Pget_nfilters(properties) != 1 ||
        H5Pget_filter2(properties, 0, &flags, &n_values, values, 0, nullptr, &config) != H5Z_FILTER_DEFLATE) {
        return std::nullopt;
    }
    if (!(dataset.getDataType() == memory_type)) {
        return std::nullopt;
    }
    // Chunks are decoded whole, so a fill value only matters for unstored
    // chunks, which go the ordinary way anyway; other fill values do too.
    const std::size_t element_size = memory_type.getSize();
    H5D_fill_value_t fill = H5D_FILL_VALUE_ERROR;
    if (H5Pfill_value_defined(properties, &fill) < 0) {
        return std::nullopt;
    }
    if (fill == H5D_FILL_VALUE_USER_DEFINED) {
        std::vector<unsigned char> value(element_size);
        if (H5Pget_fill_value(properties, memory_type.getId(), value.data()) < 0 ||
            std::any_of(value.begin(), value.end(), [](unsigned char b) { return b != 0; })) {
            return std::nullopt;
        }
    } else if (fill != H5D_FILL_VALUE_DEFAULT) {
        return std::nullopt;
    }

    deflated_read_plan plan;
    plan.layout = row_chunk_layout{rows, chunk[0], 0};
    std::uint64_t chunk_bytes = 0;
    if (__builtin_mul_overflow(cols, element_size, &plan.layout.row_bytes) ||
        __builtin_mul_overflow(chunk[0], plan.layout.row_bytes, &chunk_bytes) || chunk_bytes > UINT_MAX) {
        return std::nullopt;  // beyond what HDF5 stores in one chunk, and what zlib counts
    }
    // The chunks are read from HDF5's own descriptor of the file: the POSIX driver,
    // whose offsets are HDF5's addresses when the file has no user block.
    const hid_t file = H5Iget_file_id(dataset.getId());
    if (file < 0) {
        return std::nullopt;
    }
    hsize_t file_size = 0;
    hsize_t user_block = 1;
    void* handle = nullptr;
    const hid_t access = H5Fget_access_plist(file);
    const hid_t creation_of_file = H5Fget_create_plist(file);
    const bool readable = access >= 0 && creation_of_file >= 0 && H5Pget_driver(access) == H5FD_SEC2 &&
                          H5Pget_userblock(creation_of_file, &user_block) >= 0 && user_block == 0 &&
                          H5Fget_filesize(file, &file_size) >= 0 &&
                          H5Fget_vfd_handle(file, access, &handle) >= 0 && handle != nullptr;
    if (access >= 0) {
        H5Pclose(access);
    }
    if (creation_of_file >= 0) {
        H5Pclose(creation_of_file);
    }
    H5Fclose(file);  // the dataset keeps the file, and so the descriptor, open
    if (!readable) {
        return std::nullopt;
    }
    plan.descriptor = *static_cast<const int*>(handle);

    // A stored chunk is never larger than zlib's bound for its bytes, and lies inside the file.
    const std::uint64_t largest = std::min<std::uint64_t>({compressBound(chunk_bytes), file_size, UINT_MAX});
    const std::uint64_t n_chunks = chunk_count(plan.layout, rows);
    plan.stored_sizes.reserve(n_chunks);
    plan.file_offsets.reserve(n_chunks);
    plan.filter_masks.reserve(n_chunks);
    for (std::uint64_t c = 0; c < n_chunks; ++c) {
        const hsize_t offset[2] = {c * chunk[0], 0};
        unsigned mask = 0;
        haddr_t address = HADDR_UNDEF;
        hsize_t size = 0;
        if (H5Dget_chunk_info_by_coord(dataset.getId(), offset, &mask, &address, &size) < 0 ||
            address == HADDR_UNDEF || size == 0 || size > largest || address > file_size - size) {
            return std::nullopt;
        }
        plan.stored_sizes.push_back(size);
        plan.file_offsets.push_back(address);
        plan.filter_masks.push_back(mask);
    }
    return plan;
}

void read_deflated_rows(const H5::DataSet& dataset, const H5::PredType& memory_type,
                        const deflated_read_plan& plan, void* out) {
    const row_chunk_layout& layout = plan.layout;
    const std::uint64_t chunk_bytes = layout.chunk_rows * layout.row_bytes;  // checked by the plan
    const std::uint64_t n_chunks = plan.stored_sizes.size();
    const std::uint64_t largest = *std::max_element(plan.stored_sizes.begin(), plan.stored_sizes.end());
    // Each thread reads its chunks into its own buffer, used again for every chunk.
    per_thread_scratch<unsigned char> stored(largest);

    auto* rows = static_cast<unsigned char*>(out);
    std::vector<chunk_outcome> outcomes(n_chunks, chunk_outcome::complete);
    std::vector<int> read_errors(n_chunks, 0);
    // Chunks one at a time, so that a thread that the machine's other load holds
    // up delays one chunk only.
#pragma omp parallel for schedule(dynamic, 1) if (n_chunks > 1 && threads_available())
    for (std::uint64_t c = 0; c < n_chunks; ++c) {
        unsigned char* source = stored.local();
        const std::uint64_t size = plan.stored_sizes[c];
        read_errors[c] = read_at(plan.descriptor, source, size, plan.file_offsets[c]);
        if (read_errors[c] != 0) {
            outcomes[c] = chunk_outcome::unreadable;
            continue;
        }
        const std::uint64_t valid_rows = std::min(layout.chunk_rows, layout.rows - c * layout.chunk_rows);
        unsigned char* dest = rows + c * chunk_bytes;
        if ((plan.filter_masks[c] & 1u) != 0) {
            // The filter was skipped: the chunk is stored as it is. One too
            // short for its rows would make HDF5 read past its own buffer.
            if (size >= valid_rows * layout.row_bytes) {
                std::memcpy(dest, source, valid_rows * layout.row_bytes);
            } else {
                outcomes[c] = chunk_outcome::corrupt;
            }
        } else {
            outcomes[c] = inflate_chunk(source, size, dest, valid_rows * layout.row_bytes, chunk_bytes);
        }
    }
    for (std::uint64_t c = 0; c < n_chunks; ++c) {
        switch (outcomes[c]) {
            case chunk_outcome::complete:
                break;
            case chunk_outcome::no_memory:
                throw std::bad_alloc();
            case chunk_outcome::longer:
                dataset.read(out, memory_type);  // HDF5 inflates such a stream whole and keeps the chunk's bytes
                return;
            case chunk_outcome::unreadable:
                throw H5::DataSetIException("read_deflated_rows",
                                            "cannot read the chunk at row " + std::to_string(c * layout.chunk_rows) +
                                                " of " + dataset.getObjName() + ": " +
                                                std::strerror(read_errors[c]));
            case chunk_outcome::corrupt:
                throw H5::DataSetIException("read_deflated_rows", "corrupt compressed chunk at row " +
                                                                      std::to_string(c * layout.chunk_rows) + " of " +
                                                                      dataset.getObjName());
        }
    }
}

}  // namespace veltrix
