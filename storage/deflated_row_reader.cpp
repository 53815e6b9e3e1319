// Whole datasets read from HDF5: chunks of whole rows with deflate inflated on many threads, any other layout by HDF5.
#include "storage/deflated_row_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "signal/default_init_vector.h"
#include "signal/per_thread_scratch.h"
#include "signal/thread_availability.h"
#include "storage/file_extent.h"

namespace veltrix {

namespace {

// HDF5 stores chunk sizes in 32 bits and never makes a larger chunk.
constexpr std::uint64_t largest_chunk_bytes = UINT32_MAX;
// The reader asks HDF5 where each chunk is stored, and every thread then reads
// its chunks with pread, for up to chunk_bytes / 64 chunks (at least 64, at
// most 8192); beyond, HDF5 reads the stored chunks on the calling thread (a
// tree search each), a batch at a time, while all threads inflate them.
// libhdf5 1.10 walks the chunk index from its start for each such question, so
// planning costs about 10 ns times chunks^2 (11 ms at 1024 chunks, 0.7 s at
// 8192), while reading through HDF5 costs 2-5 us more per chunk of a kilobyte
// and 0.1-0.2 ms more per chunk of a megabyte (measured with 1.10.8).
constexpr std::uint64_t planned_chunk_bytes_per_chunk = 64;
constexpr std::uint64_t planned_chunks_at_least = 64;
constexpr std::uint64_t planned_chunks_at_most = 8192;
// Stored bytes that one pread of the planned reads moves at most.
constexpr std::uint64_t read_piece_bytes = std::uint64_t{4} << 20;
// Stored bytes read by HDF5, or rows of another type converted by HDF5, per
// batch of chunks (a batch holds at least one chunk).
constexpr std::uint64_t batch_bytes = std::uint64_t{64} << 20;
// Bytes that one zlib call consumes or produces at most (its counts are 32-bit).
constexpr std::uint64_t zlib_step_bytes = std::uint64_t{1} << 30;

enum class chunk_state : unsigned char { stored, unwritten, complete, corrupt, outside, unreadable, no_memory };

// One chunk of a batch: where its stored bytes are (a file offset for planned
// reads, an offset into the batch's buffer otherwise) and what became of it.
struct stored_chunk {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::uint32_t filter_mask = 0;
    chunk_state state = chunk_state::stored;
    int error = 0;                  // errno of a failed pread
    std::uint64_t staging = 0;      // offset of its rows in the batch's staging buffer
};

// The dataset being read and the shape of its chunks.
struct row_chunks {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::uint64_t chunk_rows = 0;
    std::uint64_t count = 0;
    std::size_t stored_size = 0;  // bytes per element in the file
    std::size_t memory_size = 0;  // bytes per element read
    std::uint64_t chunk_bytes = 0;  // stored bytes of a whole chunk, inflated
    bool converts = false;          // stored type other than the memory type

    std::uint64_t first_row(std::uint64_t c) const { return c * chunk_rows; }
    std::uint64_t valid_rows(std::uint64_t c) const { return std::min(chunk_rows, rows - first_row(c)); }
    std::uint64_t staging_bytes(std::uint64_t c) const {
        return valid_rows(c) * cols * std::max(stored_size, memory_size);
    }
};

// Reads `size` bytes at `offset` of the file; 0, or the errno of the failure
// (EIO for a file that ends before them).
int read_at(int descriptor, unsigned char* out, std::uint64_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t got = pread(descriptor, out, std::min(size, zlib_step_bytes), static_cast<off_t>(offset));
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

// The stored bytes of one chunk, handed out piece by piece: whole from memory,
// or read from the file into the calling thread's buffer.
class stored_bytes {
public:
    stored_bytes(const unsigned char* bytes, std::uint64_t size) : memory_(bytes), size_(size) {}
    stored_bytes(int descriptor, std::uint64_t offset, std::uint64_t size, unsigned char* buffer,
                 std::uint64_t buffer_size)
        : descriptor_(descriptor), offset_(offset), size_(size), buffer_(buffer), buffer_size_(buffer_size) {}

    // The next piece; false once every byte was handed out, or when a read failed (error() != 0).
    bool next(const unsigned char*& piece, std::uint64_t& length) {
        if (done_ == size_ || error_ != 0) {
            return false;
        }
        if (memory_ != nullptr) {
            piece = memory_ + done_;
            length = size_ - done_;
        } else {
            length = std::min(buffer_size_, size_ - done_);
            error_ = read_at(descriptor_, buffer_, length, offset_ + done_);
            if (error_ != 0) {
                return false;
            }
            piece = buffer_;
        }
        done_ += length;
        return true;
    }

    // Copies the first n bytes to `out`; false when a read failed.
    bool copy_prefix(unsigned char* out, std::uint64_t n) {
        if (memory_ != nullptr) {
            std::memcpy(out, memory_, n);
            return true;
        }
        error_ = read_at(descriptor_, out, n, offset_);
        return error_ == 0;
    }

    int error() const { return error_; }

private:
    const unsigned char* memory_ = nullptr;
    int descriptor_ = -1;
    std::uint64_t offset_ = 0;
    std::uint64_t size_ = 0;
    unsigned char* buffer_ = nullptr;
    std::uint64_t buffer_size_ = 0;
    std::uint64_t done_ = 0;
    int error_ = 0;
};

// Inflates the zlib stream of one chunk of `chunk_bytes` bytes: its first
// `wanted` bytes (the rows inside the dataset) into `out`, the rest into a
// small spill buffer and dropped. A stream must end after exactly the chunk's
// bytes; output stops one byte past them, so a stream that goes on (a
// decompression bomb among them) costs no more than a sound one.
chunk_state inflate_chunk(stored_bytes& in, unsigned char* out, std::uint64_t wanted, std::uint64_t chunk_bytes) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return chunk_state::no_memory;
    }
    unsigned char spill[4096];
    const unsigned char* piece = nullptr;
    std::uint64_t piece_left = 0;
    std::uint64_t produced = 0;
    int status = Z_OK;
    while (produced <= chunk_bytes) {
        if (stream.avail_in == 0) {
            if (piece_left == 0 && !in.next(piece, piece_left)) {
                break;  // the stored bytes end inside the stream
            }
            const std::uint64_t take = std::min(piece_left, zlib_step_bytes);
            stream.next_in = const_cast<unsigned char*>(piece);
            stream.avail_in = static_cast<uInt>(take);
            piece += take;
            piece_left -= take;
        }
        std::uint64_t room = 0;
        if (produced < wanted) {
            stream.next_out = out + produced;
            room = std::min(wanted - produced, zlib_step_bytes);
        } else {
            stream.next_out = spill;
            room = std::min<std::uint64_t>(sizeof spill, chunk_bytes - produced + 1);
        }
        stream.avail_out = static_cast<uInt>(room);
        status = inflate(&stream, Z_NO_FLUSH);
        produced += room - stream.avail_out;
        if (status != Z_OK) {
            break;
        }
    }
    inflateEnd(&stream);
    if (in.error() != 0) {
        return chunk_state::unreadable;
    }
    if (status == Z_MEM_ERROR) {
        return chunk_state::no_memory;
    }
    return status == Z_STREAM_END && produced == chunk_bytes ? chunk_state::complete : chunk_state::corrupt;
}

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
bool hdf5_fills_unwritten(const H5::DataSet& dataset) {
    const H5::DSetCreatPropList properties = dataset.getCreatePlist();
    const H5D_fill_value_t fill = properties.isFillValueDefined();
    return properties.getFillTime() != H5D_FILL_TIME_NEVER &&
           (fill == H5D_FILL_VALUE_DEFAULT || fill == H5D_FILL_VALUE_USER_DEFINED);
}

std::string chunk_name(const row_chunks& chunks, std::uint64_t c, const H5::DataSet& dataset) {
    return "chunk at row " + std::to_string(chunks.first_row(c)) + " of " + dataset.getObjName();
}

// Where HDF5 stores each chunk, asked chunk by chunk; nothing when a question
// fails (the batches of HDF5 reads then report what is wrong).
bool plan_chunks(const H5::DataSet& dataset, const row_chunks& chunks, const file_extent& file,
                 std::vector<stored_chunk>& out) {
    const hdf5_error_printing_paused quiet;
    out.assign(chunks.count, stored_chunk{});
    for (std::uint64_t c = 0; c < chunks.count; ++c) {
        const hsize_t offset[2] = {chunks.first_row(c), 0};
        unsigned mask = 0;
        haddr_t address = HADDR_UNDEF;
        hsize_t size = 0;
        if (H5Dget_chunk_info_by_coord(dataset.getId(), offset, &mask, &address, &size) < 0) {
            return false;
        }
        stored_chunk& chunk = out[c];
        if (address == HADDR_UNDEF) {
            chunk.state = chunk_state::unwritten;
        } else if (size > file.end_of_allocation || address > file.end_of_allocation - size) {
            chunk.state = chunk_state::outside;
        }
        chunk.address = address;
        chunk.size = size;
        chunk.filter_mask = mask;
    }
    return true;
}

// Reads the stored bytes of chunks [first, ...) through HDF5 into `buffer`, as
// many as fit in one batch (at least one), and returns the end of the batch.
// A chunk whose bytes cannot be had ends the batch, marked unreadable with
// HDF5's text in `failure`.
std::uint64_t fetch_batch(const H5::DataSet& dataset, const row_chunks& chunks, const file_extent& file,
                          std::uint64_t first, std::vector<stored_chunk>& batch,
                          default_init_vector<unsigned char>& buffer, std::string& failure) {
    batch.clear();
    buffer.clear();
    buffer.reserve(batch_bytes);  // no page is touched before a chunk is read into it
    std::uint64_t staging = 0;
    std::uint64_t c = first;
    for (; c < chunks.count; ++c) {
        const hsize_t offset[2] = {chunks.first_row(c), 0};
        hsize_t size = 0;
        bool known = true;
        {
            const hdf5_error_printing_paused quiet;
            if (H5Dget_chunk_storage_size(dataset.getId(), offset, &size) < 0) {
                // libhdf5 1.10 fails this way for a chunk never written; later versions report 0.
                failure = innermost_hdf5_error();
                known = failure == "chunk storage is not allocated";
                size = 0;
            }
        }
        const std::uint64_t need = chunks.converts ? chunks.staging_bytes(c) : 0;
        if (!batch.empty() && (buffer.size() + size > batch_bytes || staging + need > batch_bytes)) {
            break;
        }
        stored_chunk chunk;
        chunk.staging = staging;
        staging += need;
        if (!known) {
            chunk.state = chunk_state::unreadable;
        } else if (size == 0) {
            chunk.state = chunk_state::unwritten;
        } else if (size > file.end_of_allocation) {
            chunk.state = chunk_state::outside;
        } else {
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
        batch.push_back(chunk);
        if (chunk.state == chunk_state::unreadable) {
            return c + 1;
        }
    }
    return c;
}

// Takes the chunks of a batch whose rows need no HDF5 call: every planned chunk,
// or as many as fit in one batch of converted rows.
std::uint64_t planned_batch_end(const row_chunks& chunks, std::uint64_t first) {
    if (!chunks.converts) {
        return chunks.count;
    }
    std::uint64_t staging = 0;
    std::uint64_t c = first;
    for (; c < chunks.count && (c == first || staging + chunks.staging_bytes(c) <= batch_bytes); ++c) {
        staging += chunks.staging_bytes(c);
    }
    return c;
}

}  // namespace

bool has_deflated_row_layout(const H5::DataSet& dataset) {
    const H5::DataSpace space = dataset.getSpace();
    const int rank = space.getSimpleExtentNdims();
    hsize_t dims[2] = {0, 0};
    if (rank < 1 || rank > 2) {
        return false;
    }
    space.getSimpleExtentDims(dims);
    const H5::DSetCreatPropList creation = dataset.getCreatePlist();
    const hid_t properties = creation.getId();
    hsize_t chunk[2] = {0, 0};
    if (H5Pget_layout(properties) != H5D_CHUNKED || H5Pget_chunk(properties, 2, chunk) != rank || chunk[0] == 0 ||
        (rank == 2 && chunk[1] != dims[1])) {
        return false;
    }
    unsigned flags = 0;
    unsigned config = 0;
    unsigned values[8] = {};
    std::size_t n_values = 8;
    if (H5Pget_nfilters(properties) != 1 ||
        H5Pget_filter2(properties, 0, &flags, &n_values, values, 0, nullptr, &config) != H5Z_FILTER_DEFLATE) {
        return false;
    }
    // Elements that point elsewhere in the file (variable-length data, references) only HDF5 can convert.
    const H5::DataType type = dataset.getDataType();
    return H5Tdetect_class(type.getId(), H5T_VLEN) == 0 && H5Tdetect_class(type.getId(), H5T_REFERENCE) == 0 &&
           !(type.getClass() == H5T_STRING && dataset.getStrType().isVariableStr());
}

bool read_writes_every_element(const H5::DataSet& dataset) {
    return has_deflated_row_layout(dataset) || hdf5_fills_unwritten(dataset);
}

void read_every_element(const H5::DataSet& dataset, const H5::DataType& memory_type, void* out) {
    const file_extent file = check_file_extent(dataset);
    if (!has_deflated_row_layout(dataset)) {
        dataset.read(out, memory_type);
        return;
    }
    // A 1-D dataset is read as rows of one element.
    const H5::DataSpace space = dataset.getSpace();
    hsize_t dims[2] = {0, 1};
    space.getSimpleExtentDims(dims);
    const std::uint64_t rows = dims[0];
    const std::uint64_t cols = dims[1];
    if (rows == 0 || cols == 0) {
        return;
    }
    const H5::DSetCreatPropList creation = dataset.getCreatePlist();
    hsize_t chunk_dims[2] = {0, 0};
    creation.getChunk(2, chunk_dims);
    const H5::DataType stored_type = dataset.getDataType();

    row_chunks chunks;
    chunks.rows = rows;
    chunks.cols = cols;
    chunks.chunk_rows = chunk_dims[0];
    chunks.count = rows / chunks.chunk_rows + (rows % chunks.chunk_rows != 0 ? 1 : 0);
    chunks.stored_size = stored_type.getSize();
    chunks.memory_size = memory_type.getSize();
    chunks.converts = !(stored_type == memory_type);
    if (__builtin_mul_overflow(chunks.chunk_rows, cols, &chunks.chunk_bytes) ||
        __builtin_mul_overflow(chunks.chunk_bytes, chunks.stored_size, &chunks.chunk_bytes) ||
        chunks.chunk_bytes > largest_chunk_bytes) {
        throw H5::DataSetIException("read_every_element", "chunk beyond 4 GiB in " + dataset.getObjName());
    }
    const std::uint64_t stored_row_bytes = cols * chunks.stored_size;
    const std::uint64_t memory_row_bytes = cols * chunks.memory_size;
    if (chunks.converts) {
        const hdf5_error_printing_paused quiet;
        H5T_cdata_t* conversion = nullptr;
        if (H5Tfind(stored_type.getId(), memory_type.getId(), &conversion) == nullptr) {
            throw H5::DataSetIException("read_every_element",
                                        "no conversion from the stored type of " + dataset.getObjName());
        }
    }
    // Chunks never written read as the fill value, or stay zero where HDF5 writes nothing there.
    std::vector<unsigned char> fill(chunks.memory_size, 0);
    if (hdf5_fills_unwritten(dataset)) {
        creation.getFillValue(memory_type, fill.data());
    }

    const std::uint64_t plan_limit = std::clamp(chunks.chunk_bytes / planned_chunk_bytes_per_chunk,
                                                planned_chunks_at_least, planned_chunks_at_most);
    std::vector<stored_chunk> planned_chunks;
    const bool planned = file.descriptor >= 0 && file.user_block == 0 && chunks.count <= plan_limit &&
                         plan_chunks(dataset, chunks, file, planned_chunks);
    // Each planned read goes through its thread's own buffer, used again for every piece.
    std::uint64_t piece = 1;
    for (const stored_chunk& c : planned_chunks) {
        if (c.state == chunk_state::stored && (c.filter_mask & 1u) == 0) {
            piece = std::max(piece, std::min(c.size, read_piece_bytes));
        }
    }
    per_thread_scratch<unsigned char> pieces(planned ? piece : 1);
    default_init_vector<unsigned char> fetched;  // stored bytes of a batch read by HDF5
    default_init_vector<unsigned char> staging;  // stored rows of a batch before HDF5 converts them
    std::vector<stored_chunk> batch;             // the chunks of a batch read by HDF5
    std::string failure;

    auto* rows_out = static_cast<unsigned char*>(out);
    for (std::uint64_t first = 0; first < chunks.count;) {
        std::uint64_t last = 0;
        stored_chunk* records = nullptr;
        if (planned) {
            last = planned_batch_end(chunks, first);
            records = planned_chunks.data() + first;
            std::uint64_t offset = 0;
            for (std::uint64_t c = first; c < last && chunks.converts; ++c) {
                records[c - first].staging = offset;
                offset += chunks.staging_bytes(c);
            }
        } else {
            last = fetch_batch(dataset, chunks, file, first, batch, fetched, failure);
            records = batch.data();
        }
        if (chunks.converts) {
            const stored_chunk& end = records[last - 1 - first];
            staging.clear();  // nothing of the last batch is kept
            staging.resize(end.staging + chunks.staging_bytes(last - 1));
        }

        // Chunks one at a time, so that a thread that the machine's other load
        // holds up delays one chunk only.
        const auto n = static_cast<std::int64_t>(last - first);
#pragma omp parallel for schedule(dynamic, 1) if (n > 1 && threads_available())
        for (std::int64_t i = 0; i < n; ++i) {
            const std::uint64_t c = first + static_cast<std::uint64_t>(i);
            stored_chunk& chunk = records[i];
            const std::uint64_t valid_rows = chunks.valid_rows(c);
            if (chunk.state == chunk_state::unwritten) {
                fill_elements(rows_out + chunks.first_row(c) * memory_row_bytes, valid_rows * cols, fill);
                continue;
            }
            if (chunk.state != chunk_state::stored) {
                continue;
            }
            unsigned char* dest = chunks.converts ? staging.data() + chunk.staging
                                                  : rows_out + chunks.first_row(c) * memory_row_bytes;
            stored_bytes input = planned
                                     ? stored_bytes(file.descriptor, chunk.address, chunk.size, pieces.local(), piece)
                                     : stored_bytes(fetched.data() + chunk.address, chunk.size);
            const std::uint64_t wanted = valid_rows * stored_row_bytes;
            if ((chunk.filter_mask & 1u) != 0) {
                // The filter was skipped: the chunk is stored as it is, whole.
                chunk.state = chunk.size != chunks.chunk_bytes ? chunk_state::corrupt
                              : input.copy_prefix(dest, wanted)  ? chunk_state::complete
                                                                 : chunk_state::unreadable;
            } else {
                chunk.state = inflate_chunk(input, dest, wanted, chunks.chunk_bytes);
            }
            chunk.error = input.error();
        }

        for (std::uint64_t c = first; c < last; ++c) {
            const stored_chunk& chunk = records[c - first];
            switch (chunk.state) {
                case chunk_state::stored:
                case chunk_state::unwritten:
                    break;
                case chunk_state::complete:
                    if (chunks.converts) {
                        unsigned char* rows_in = staging.data() + chunk.staging;
                        const std::uint64_t n_values = chunks.valid_rows(c) * cols;
                        if (H5Tconvert(stored_type.getId(), memory_type.getId(), n_values, rows_in, nullptr,
                                       H5P_DEFAULT) < 0) {
                            throw H5::DataSetIException("read_every_element",
                                                        "cannot convert the " + chunk_name(chunks, c, dataset));
                        }
                        std::memcpy(rows_out + chunks.first_row(c) * memory_row_bytes, rows_in,
                                    n_values * chunks.memory_size);
                    }
                    break;
                case chunk_state::no_memory:
                    throw std::bad_alloc();
                case chunk_state::corrupt:
                    throw H5::DataSetIException("read_every_element", "corrupt compressed " +
                                                                          chunk_name(chunks, c, dataset));
                case chunk_state::outside:
                    throw H5::DataSetIException("read_every_element",
                                                "the " + chunk_name(chunks, c, dataset) + " lies outside the file");
                case chunk_state::unreadable:
                    throw H5::DataSetIException("read_every_element",
                                                "cannot read the " + chunk_name(chunks, c, dataset) + ": " +
                                                    (chunk.error != 0 ? std::strerror(chunk.error) : failure));
            }
        }
        first = last;
    }
}

}  // namespace veltrix
