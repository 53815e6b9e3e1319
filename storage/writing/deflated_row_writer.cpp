// Deflated chunks of whole rows of a 2-D dataset: compressed on many threads, written by HDF5 on the calling thread.
#include "storage/writing/deflated_row_writer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <omp.h>

#include "storage/dataset_sizes.h"
#include "storage/deflate_codec.h"

namespace veltrix {

namespace {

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
// other load holds up delays one chunk only. Threads that find nothing to do
// (every slot waiting for slow storage) sleep instead of spinning.
void write_chunks(const H5::DataSet& dataset, const row_chunk_layout& layout, const unsigned char* rows,
                  std::uint64_t first_row, std::uint64_t count, default_init_vector<unsigned char>& compressed) {
    if (count == 0) {
        return;
    }
    const std::uint64_t chunk_bytes = checked_product(layout.chunk_rows, layout.row_bytes);
    const std::uint64_t bound = zlib_stream_bound(chunk_bytes);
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

    std::vector<std::size_t> sizes(n_chunks, 0);  // 0: the stream did not fit its slot
    const int threads = codec_threads(n_chunks);
    zlib_compressors compressors(threads);
    const hid_t id = dataset.getId();

    // The team's state, under one lock; a thread with nothing to do sleeps on
    // `changed` until a chunk is compressed or written, or the writes stop.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<unsigned char> compressed_flags(n_chunks, 0);
    std::uint64_t next = 0;     // the next chunk to compress
    std::uint64_t written = 0;  // chunks in the file; the first one not written failed, if any is left
    bool stopped = false;       // a write failed: nothing more is written
    // Whether a chunk can be taken: one is left and its slot has been written out.
    const auto can_take = [&]() { return next < n_chunks && next < written + slots; };
    // Compresses chunk c, taken under the lock, which is held again on return.
    const auto compress = [&](std::unique_lock<std::mutex>& held, std::uint64_t c) {
        held.unlock();
        const unsigned char* source = c + 1 == n_chunks && !edge.empty() ? edge.data() : rows + c * chunk_bytes;
        sizes[c] = compressors.compress(source, chunk_bytes, slot(c), bound);
        held.lock();
        compressed_flags[c] = 1;
        changed.notify_all();
    };
#pragma omp parallel num_threads(threads) if (n_chunks > 1)
    {
        std::unique_lock<std::mutex> held(lock);
        if (omp_get_thread_num() == 0) {
            // The calling thread: the only one that calls HDF5. It compresses
            // too while the chunk it is to write next is not ready.
            for (std::uint64_t w = 0; w < n_chunks;) {
                if (compressed_flags[w] == 0) {
                    if (can_take()) {
                        compress(held, next++);
                    } else {
                        changed.wait(held, [&]() { return compressed_flags[w] != 0; });
                    }
                    continue;
                }
                held.unlock();
                const hsize_t offset[2] = {first_row + w * layout.chunk_rows, 0};
                const bool failed = sizes[w] == 0 || H5Dwrite_chunk(id, H5P_DEFAULT, 0, offset, sizes[w], slot(w)) < 0;
                held.lock();
                if (failed) {
                    stopped = true;
                    changed.notify_all();
                    break;
                }
                written = ++w;
                changed.notify_all();
            }
        } else {
            for (;;) {
                changed.wait(held, [&]() { return stopped || next >= n_chunks || can_take(); });
                if (stopped || next >= n_chunks) {
                    break;
                }
                compress(held, next++);
            }
        }
    }
    const std::uint64_t done = written;
    if (done == n_chunks) {
        return;
    }
    if (sizes[done] == 0) {
        throw H5::DataSetIException("write_deflated_rows", "deflate failed for " + dataset.getObjName());
    }
    throw H5::DataSetIException("write_deflated_rows", "H5Dwrite_chunk failed");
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

}  // namespace veltrix
