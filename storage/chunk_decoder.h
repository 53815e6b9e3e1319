// One stored chunk of a dataset, decoded by the module itself: the shuffle,
// deflate and Fletcher-32 filters of HDF5's pipeline undone and checked step by
// step, its elements written straight to where the chunk lies in the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <H5Cpp.h>

namespace veltrix {

// What became of one chunk of a read.
enum class chunk_state : unsigned char {
    stored,      // known to the index, not yet decoded
    unwritten,   // never written: the fill value
    complete,    // decoded, every check passed
    corrupt,     // a stream or size that is not the chunk's, or a wrong checksum
    outside,     // the index places it outside the file
    cut_short,   // the file ended before its bytes (cut while it was read)
    unreadable,  // a read of its bytes failed
    no_memory,
};

// The filters of a dataset's pipeline that the module undoes itself, by their
// positions in the pipeline (bit i of a chunk's filter mask skips filter i), or
// -1. Writing applies them in this order: shuffle, Fletcher-32 over the
// shuffled bytes, deflate, Fletcher-32 over the deflated stream.
struct chunk_filters {
    int shuffle = -1;
    std::size_t shuffle_element_size = 0;  // the filter's own parameter; 0 when it has none, which
                                           // fails every chunk the filter is not skipped for
    int inner_checksum = -1;
    int deflate = -1;
    int outer_checksum = -1;
};

// The filters of the creation property list `creation`, when the pipeline holds
// nothing else, each at most once in the order above; otherwise none.
std::optional<chunk_filters> decodable_filters(const H5::DSetCreatPropList& creation);

// HDF5's Fletcher-32 checksum, over bytes given in pieces of any length: 16-bit
// big-endian words, both sums folded after every 360 words.
class fletcher32 {
public:
    void update(const unsigned char* bytes, std::size_t n);
    std::uint32_t value() const;
    // Whether a stored checksum (4 bytes, little-endian) matches: HDF5 also
    // accepts the byte-swapped form that its versions before 1.6.3 wrote.
    bool matches(const unsigned char stored[4]) const;

private:
    void add_word(std::uint32_t word);

    std::uint32_t sum1_ = 0;
    std::uint32_t sum2_ = 0;
    unsigned block_words_ = 0;
    int pending_byte_ = -1;  // the first byte of a word split between pieces
};

// The stored bytes of one chunk, handed out piece by piece: whole from memory,
// or read from the file with pread into the calling thread's buffer. Only the
// first `payload` bytes are handed out; the rest (a checksum) is read apart.
class stored_bytes {
public:
    stored_bytes(const unsigned char* bytes, std::uint64_t size);
    stored_bytes(int descriptor, std::uint64_t offset, std::uint64_t size, unsigned char* buffer,
                 std::uint64_t buffer_size);

    std::uint64_t size() const { return size_; }
    void limit_payload(std::uint64_t payload) { payload_ = payload; }

    // The next piece of the payload; false once all of it was handed out, or
    // when a read failed (failed()).
    bool next(const unsigned char*& piece, std::uint64_t& length);
    // Copies the next n payload bytes to `out`; false when a read failed.
    bool read_into(unsigned char* out, std::uint64_t n);
    // Copies the n bytes at `from` (past the payload) to `out`.
    bool read_at(std::uint64_t from, unsigned char* out, std::uint64_t n);

    bool failed() const { return error_ != 0 || ended_; }
    bool ended() const { return ended_; }  // the file ended before the bytes
    int error() const { return error_; }   // errno of a failed pread

private:
    bool fetch(unsigned char* out, std::uint64_t n, std::uint64_t offset);

    bool in_memory_ = false;
    const unsigned char* memory_ = nullptr;
    int descriptor_ = -1;
    std::uint64_t offset_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t payload_ = 0;
    unsigned char* buffer_ = nullptr;
    std::uint64_t buffer_size_ = 0;
    std::uint64_t done_ = 0;
    int error_ = 0;
    bool ended_ = false;
};

// Where a chunk's elements go: the part of the chunk inside the dataset
// (`valid_rows` rows of `valid_row_bytes` bytes, from the chunk's first
// element) is written from `base` on, `row_stride` bytes between rows. A null
// `base` checks the chunk without keeping anything.
struct chunk_target {
    unsigned char* base = nullptr;
    std::uint64_t row_stride = 0;
    std::uint64_t valid_rows = 0;
    std::uint64_t valid_row_bytes = 0;
    std::uint64_t chunk_row_bytes = 0;  // a whole row of the chunk
    std::uint64_t chunk_bytes = 0;      // the whole chunk
    std::size_t element_size = 0;
};

// Bytes of the spill buffer that decode_chunk needs: what of the decoded
// stream has no place in the target passes through it.
constexpr std::size_t chunk_spill_bytes = std::size_t{64} << 10;

// Decodes one chunk through the filters of `filters` that `filter_mask` does
// not skip (all skipped: the chunk is stored as it is): every stream must end
// after exactly the bytes of the chunk (decoding stops one byte past them, so a
// stream that goes on costs no more than a sound one), a stored chunk without a
// stream must be exactly its size, every checksum must match. `spill` holds
// chunk_spill_bytes.
chunk_state decode_chunk(stored_bytes& in, const chunk_filters& filters, unsigned filter_mask,
                         const chunk_target& target, unsigned char* spill);

}  // namespace veltrix
