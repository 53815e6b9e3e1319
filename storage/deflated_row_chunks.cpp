// Deflated chunks of whole rows of a 2-D dataset: compressed and inflated on many threads, moved by HDF5 on the calling thread.
#include "storage/deflated_row_chunks.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "storage/hdf5_helpers.h"

namespace veltrix {

namespace {

// The level of every deflated dataset of both formats.
constexpr int deflate_level = 3;
// Raw chunk bytes compressed per batch, and stored bytes read per batch. Two
// batches are in flight at a time: one moved by HDF5 on the calling thread
// while the other team members compress or inflate the other. Each batch ends
// with the team together, so it holds many chunks per thread: the last round
// of a batch leaves threads idle.
constexpr std::uint64_t write_batch_bytes = std::uint64_t{32} << 20;
constexpr std::uint64_t read_batch_bytes = std::uint64_t{64} << 20;
// Batches that a row stream gathers before it writes them, so that its writes
// overlap the compression of the next batch.
constexpr std::uint64_t stream_batches = 2;

std::uint64_t chunk_count(const row_chunk_layout& layout, std::uint64_t rows) {
    return rows / layout.chunk_rows + (rows % layout.chunk_rows != 0 ? 1 : 0);
}

// Phases 0 .. phases - 1, each ending with all threads together: in phase p the
// calling thread runs serial(p) (the HDF5 calls) while the team shares out the
// chunks [first, last) of items(p), one at a time so that a thread that the
// machine's other load holds up delays one chunk only; the calling thread joins
// in once its part is done. Neither part may throw.
template <typename Serial, typename Items, typename Item>
void overlapped_phases(std::uint64_t phases, bool parallel, Serial serial, Items items, Item item) {
#pragma omp parallel if (parallel)
    for (std::uint64_t p = 0; p < phases; ++p) {
#pragma omp master
        serial(p);
        const std::pair<std::uint64_t, std::uint64_t> range = items(p);
        const auto first = static_cast<std::int64_t>(range.first);
        const auto last = static_cast<std::int64_t>(range.second);
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t c = first; c < last; ++c) {
            item(static_cast<std::uint64_t>(c));
        }
    }
}

// Compresses the chunks of rows [first_row, first_row + count) and writes
// them; `compressed` holds two batches of output, kept by the caller for reuse.
void write_chunks(const H5::DataSet& dataset, const row_chunk_layout& layout, const unsigned char* rows,
                  std::uint64_t first_row, std::uint64_t count, default_init_vector<unsigned char>& compressed) {
    if (count == 0) {
        return;
    }
    const std::uint64_t chunk_bytes = checked_product(layout.chunk_rows, layout.row_bytes);
    const std::uint64_t bound = compressBound(chunk_bytes);
    const std::uint64_t n_chunks = chunk_count(layout, count);
    const std::uint64_t per_batch = std::min(n_chunks, std::max<std::uint64_t>(1, write_batch_bytes / chunk_bytes));
    const std::uint64_t n_batches = n_chunks / per_batch + (n_chunks % per_batch != 0 ? 1 : 0);
    const std::uint64_t halves = n_batches > 1 ? 2 : 1;
    compressed.resize(checked_product(checked_product(halves, per_batch), bound));

    // A last chunk cut by the dataset's end is compressed from a copy whose
    // rows past the end are zero, as HDF5's fill value leaves them.
    std::vector<unsigned char> edge;
    const std::uint64_t edge_rows = count % layout.chunk_rows;
    if (edge_rows != 0) {
        edge.assign(chunk_bytes, 0);
        const unsigned char* last = rows + (n_chunks - 1) * chunk_bytes;
        std::copy(last, last + edge_rows * layout.row_bytes, edge.begin());
    }
    const auto slot = [&](std::uint64_t c) {  // chunk c's output: its batch's half, its place in the batch
        return compressed.data() + ((c / per_batch) % halves * per_batch + c % per_batch) * bound;
    };

    std::vector<uLongf> sizes(n_chunks);
    std::vector<int> results(n_chunks, Z_OK);
    std::uint64_t written = 0;  // chunks in the file; the first one not written failed, if any is left
    const hid_t id = dataset.getId();
    overlapped_phases(
        n_batches + 1, n_chunks > 1,
        [&](std::uint64_t p) {  // phase p writes batch p - 1
            if (p == 0 || written != (p - 1) * per_batch) {
                return;
            }
            for (std::uint64_t c = written; c < std::min(n_chunks, p * per_batch); ++c) {
                const hsize_t offset[2] = {first_row + c * layout.chunk_rows, 0};
                if (results[c] != Z_OK || H5Dwrite_chunk(id, H5P_DEFAULT, 0, offset, sizes[c], slot(c)) < 0) {
                    return;
                }
                written = c + 1;
            }
        },
        [&](std::uint64_t p) {  // and compresses batch p
            return std::make_pair(std::min(n_chunks, p * per_batch), std::min(n_chunks, (p + 1) * per_batch));
        },
        [&](std::uint64_t c) {
            const unsigned char* source = c + 1 == n_chunks && !edge.empty() ? edge.data() : rows + c * chunk_bytes;
            uLongf size = bound;
            results[c] = compress2(slot(c), &size, source, chunk_bytes, deflate_level);
            sizes[c] = size;
        });
    if (written == n_chunks) {
        return;
    }
    if (results[written] == Z_MEM_ERROR) {
        throw std::bad_alloc();
    }
    if (results[written] != Z_OK) {
        throw H5::DataSetIException("write_deflated_rows", "deflate failed for " + dataset.getObjName());
    }
    throw H5::DataSetIException("write_deflated_rows", "H5Dwrite_chunk failed");
}

enum class chunk_outcome : unsigned char { complete, longer, corrupt, no_memory };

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
        stream_batches * std::max<std::uint64_t>(1, write_batch_bytes / std::max<std::uint64_t>(1, chunk_bytes));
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
    // A stored chunk is never larger than zlib's bound for its bytes, nor than the file.
    hsize_t file_size = 0;
    const hid_t file = H5Iget_file_id(dataset.getId());
    if (file < 0) {
        return std::nullopt;
    }
    const herr_t sized = H5Fget_filesize(file, &file_size);
    H5Fclose(file);
    if (sized < 0) {
        return std::nullopt;
    }
    const std::uint64_t largest = std::min<std::uint64_t>({compressBound(chunk_bytes), file_size, UINT_MAX});
    const std::uint64_t n_chunks = chunk_count(plan.layout, rows);
    for (std::uint64_t c = 0; c < n_chunks; ++c) {
        const hsize_t offset[2] = {c * chunk[0], 0};
        hsize_t size = 0;
        if (H5Dget_chunk_storage_size(dataset.getId(), offset, &size) < 0 || size == 0 || size > largest) {
            return std::nullopt;
        }
        plan.stored_sizes.push_back(size);
    }
    return plan;
}

void read_deflated_rows(const H5::DataSet& dataset, const H5::PredType& memory_type,
                        const deflated_read_plan& plan, void* out) {
    const row_chunk_layout& layout = plan.layout;
    const std::uint64_t chunk_bytes = layout.chunk_rows * layout.row_bytes;  // checked by the plan
    const std::vector<std::uint64_t>& sizes = plan.stored_sizes;
    const std::uint64_t n_chunks = sizes.size();

    // Batches: consecutive chunks of at most the byte budget of stored bytes,
    // at least one; `starts` is each chunk's place in its batch's buffer.
    std::vector<std::uint64_t> batch_first{0};
    std::vector<std::uint64_t> starts(n_chunks);
    std::uint64_t largest = 0;
    for (std::uint64_t c = 0, bytes = 0; c < n_chunks; ++c) {
        if (c != batch_first.back() && bytes + sizes[c] > read_batch_bytes) {
            batch_first.push_back(c);
            bytes = 0;
        }
        starts[c] = bytes;
        bytes += sizes[c];
        largest = std::max(largest, bytes);
    }
    const std::uint64_t n_batches = batch_first.size();
    batch_first.push_back(n_chunks);
    default_init_vector<unsigned char> stored[2];
    for (std::uint64_t h = 0; h < std::min<std::uint64_t>(n_batches, 2); ++h) {
        stored[h].resize(largest);
    }

    std::vector<unsigned char*> sources(n_chunks);
    for (std::uint64_t b = 0; b < n_batches; ++b) {
        for (std::uint64_t c = batch_first[b]; c < batch_first[b + 1]; ++c) {
            sources[c] = stored[b % 2].data() + starts[c];
        }
    }

    auto* rows = static_cast<unsigned char*>(out);
    std::vector<std::uint32_t> masks(n_chunks, 0);
    std::vector<chunk_outcome> outcomes(n_chunks, chunk_outcome::complete);
    // End of the chunks read of each batch, set by the calling thread in the
    // batch's own phase and used by the team in the next one.
    std::vector<std::uint64_t> read_end(n_batches, 0);
    const hid_t id = dataset.getId();
    overlapped_phases(
        n_batches + 1, n_chunks > 1,
        [&](std::uint64_t p) {  // phase p reads batch p, unless a read has failed
            if (p == n_batches || (p > 0 && read_end[p - 1] != batch_first[p])) {
                return;
            }
            read_end[p] = batch_first[p];
            for (std::uint64_t c = batch_first[p]; c < batch_first[p + 1]; ++c) {
                const hsize_t offset[2] = {c * layout.chunk_rows, 0};
                if (H5Dread_chunk(id, H5P_DEFAULT, offset, &masks[c], sources[c]) < 0) {
                    return;
                }
                read_end[p] = c + 1;
            }
        },
        [&](std::uint64_t p) {  // and inflates what was read of batch p - 1
            return p == 0 ? std::make_pair(std::uint64_t{0}, std::uint64_t{0})
                          : std::make_pair(batch_first[p - 1], std::max(batch_first[p - 1], read_end[p - 1]));
        },
        [&](std::uint64_t c) {
            const std::uint64_t valid_rows = std::min(layout.chunk_rows, layout.rows - c * layout.chunk_rows);
            unsigned char* dest = rows + c * chunk_bytes;
            if ((masks[c] & 1u) != 0) {
                // The filter was skipped: the chunk is stored as it is. One too
                // short for its rows would make HDF5 read past its own buffer.
                if (sizes[c] >= valid_rows * layout.row_bytes) {
                    std::memcpy(dest, sources[c], valid_rows * layout.row_bytes);
                } else {
                    outcomes[c] = chunk_outcome::corrupt;
                }
            } else {
                outcomes[c] = inflate_chunk(sources[c], sizes[c], dest, valid_rows * layout.row_bytes, chunk_bytes);
            }
        });
    std::uint64_t read = n_chunks;  // the first chunk that could not be read, if any
    for (std::uint64_t b = 0; b < n_batches && read == n_chunks; ++b) {
        if (read_end[b] != batch_first[b + 1]) {
            read = std::max(read_end[b], batch_first[b]);
        }
    }
    for (std::uint64_t c = 0; c < n_chunks; ++c) {
        if (c == read) {
            throw H5::DataSetIException("read_deflated_rows", "H5Dread_chunk failed");
        }
        switch (outcomes[c]) {
            case chunk_outcome::complete:
                break;
            case chunk_outcome::no_memory:
                throw std::bad_alloc();
            case chunk_outcome::longer:
                dataset.read(out, memory_type);  // HDF5 inflates such a stream whole and keeps the chunk's bytes
                return;
            case chunk_outcome::corrupt:
                throw H5::DataSetIException("read_deflated_rows", "corrupt compressed chunk at row " +
                                                                      std::to_string(c * layout.chunk_rows) + " of " +
                                                                      dataset.getObjName());
        }
    }
}

}  // namespace veltrix
