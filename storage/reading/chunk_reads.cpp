// The module's own read of a chunked dataset: plan, fetch, decode, convert.
#include "storage/reading/chunk_reads.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <omp.h>
#include <unistd.h>

#include "signal/default_init_vector.h"
#include "storage/dataset_sizes.h"
#include "storage/reading/chunk_plan.h"

namespace veltrix {

namespace {

// Working memory of a read beside its output: the threads' decode buffers (two
// per thread, as many threads as fit, at least one).
constexpr std::uint64_t decode_budget_bytes = std::uint64_t{48} << 20;
// Chunks never written that one thread fills in one go.
constexpr std::uint64_t fill_run_chunks = 4096;
// Bytes that one pread moves at most (Linux moves at most 2 GiB - 4 KiB).
constexpr std::uint64_t pread_step_bytes = std::uint64_t{1} << 30;

// Chunks [first, last) of a decode: one stored chunk, or chunks never written.
struct work_item {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    stored_chunk* chunk = nullptr;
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

// Throws the error of a chunk that did not decode; a file cut short while it
// was read is reported as such, whichever chunk met its end.
[[noreturn]] void throw_chunk_failure(const H5::DataSet& dataset, const chunk_grid& grid, const stored_chunk& chunk,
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
                throw_unheld_value(dataset, "the fill value of " + dataset.getObjName() + ": ", unwritten.refused, *memory_type);
            }
        } else if (item.chunk->state != chunk_state::complete) {
            throw_chunk_failure(dataset, grid, *item.chunk, window.failure);
        } else if (item.chunk->refused != refusal::none) {
            throw_unheld_value(dataset, "", item.chunk->refused, *memory_type);
        }
    }
}

}  // namespace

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

}  // namespace veltrix
