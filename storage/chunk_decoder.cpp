// One stored chunk of a dataset, decoded by the module itself: the shuffle,
// deflate and Fletcher-32 filters of HDF5's pipeline undone and checked step by
// step, its elements written straight to where the chunk lies in the output.
#include "storage/chunk_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>
#include <zlib.h>

namespace veltrix {

namespace {

// Bytes that one zlib call consumes or produces at most (its counts are 32-bit).
constexpr std::uint64_t zlib_step_bytes = std::uint64_t{1} << 30;

bool is_active(int position, unsigned filter_mask) {
    return position >= 0 && ((filter_mask >> position) & 1u) == 0;
}

// The decoded stream of one chunk (the chunk's bytes, then the 4 bytes of an
// inner checksum when there is one) and where each of its bytes goes: into the
// target where the chunk lies inside the dataset, through the spill buffer
// elsewhere. Shuffled bytes always pass through the spill buffer, which is
// then scattered, element byte by element byte, to their places.
class decoded_stream {
public:
    decoded_stream(const chunk_target& target, std::size_t shuffle_size, bool inner_checksum, unsigned char* spill)
        : t_(target),
          spill_(spill),
          length_(target.chunk_bytes + (inner_checksum ? 4 : 0)),
          inner_checksum_(inner_checksum) {
        // HDF5 shuffles only elements of more than one byte, and only more than one of them.
        if (shuffle_size > 1 && t_.chunk_bytes / shuffle_size > 1) {
            shuffle_size_ = shuffle_size;
            planes_ = t_.chunk_bytes / shuffle_size;
        }
        // Whole rows of the chunk that lie one after another in the target take one span.
        merged_ = t_.valid_row_bytes == t_.chunk_row_bytes && t_.row_stride == t_.chunk_row_bytes;
    }

    std::uint64_t position() const { return position_; }
    std::uint64_t length() const { return length_; }
    bool overran() const { return position_ > length_; }
    bool inner_checksum_matches() const { return inner_.matches(tail_); }

    // Where the bytes from the current position on go, and how many of them
    // fit there; past the end, one spare byte that only a stream going on fills.
    unsigned char* span(std::uint64_t& n) {
        const std::uint64_t p = position_;
        if (p >= length_) {
            n = 1;
            return spill_;
        }
        if (p >= t_.chunk_bytes) {
            n = length_ - p;
            return tail_ + (p - t_.chunk_bytes);
        }
        const std::uint64_t rest = t_.chunk_bytes - p;
        if (t_.base != nullptr && shuffle_size_ == 0) {
            const std::uint64_t row = p / t_.chunk_row_bytes;
            const std::uint64_t in_row = p % t_.chunk_row_bytes;
            if (row < t_.valid_rows && in_row < t_.valid_row_bytes) {
                if (merged_) {
                    n = t_.valid_rows * t_.chunk_row_bytes - p;
                    return t_.base + p;
                }
                n = t_.valid_row_bytes - in_row;
                return t_.base + row * t_.row_stride + in_row;
            }
            n = std::min<std::uint64_t>(row < t_.valid_rows ? t_.chunk_row_bytes - in_row : rest,
                                        chunk_spill_bytes);
            return spill_;
        }
        n = std::min<std::uint64_t>(rest, chunk_spill_bytes);
        return spill_;
    }

    // The first n bytes of the last span were written.
    void commit(const unsigned char* span_start, std::uint64_t n) {
        if (n == 0) {
            return;
        }
        if (position_ < t_.chunk_bytes) {
            if (inner_checksum_) {
                inner_.update(span_start, n);
            }
            if (shuffle_size_ != 0 && t_.base != nullptr) {
                scatter(span_start, n);
            }
        }
        position_ += n;
    }

private:
    // Puts shuffled bytes [position_, position_ + n) of the chunk in place:
    // stream byte k * planes + e is byte k of element e.
    void scatter(const unsigned char* bytes, std::uint64_t n) {
        const std::uint64_t shuffled = planes_ * shuffle_size_;
        std::uint64_t p = position_;
        std::uint64_t i = 0;
        if (shuffle_size_ == t_.element_size) {
            // Elements of the type itself: row and column follow the element index.
            const std::uint64_t per_row = t_.chunk_row_bytes / shuffle_size_;
            const std::uint64_t valid_per_row = t_.valid_row_bytes / shuffle_size_;
            while (i < n && p < shuffled) {
                const std::uint64_t plane = p / planes_;
                const std::uint64_t e = p % planes_;
                const std::uint64_t row = e / per_row;
                std::uint64_t column = e % per_row;
                // The rest of this row of the chunk in this plane, or of the plane past the valid rows.
                const std::uint64_t run = row < t_.valid_rows ? std::min(per_row - column, n - i)
                                                              : std::min(planes_ - e, n - i);
                if (row < t_.valid_rows) {
                    unsigned char* out = t_.base + row * t_.row_stride + plane;
                    const std::uint64_t end = std::min(column + run, valid_per_row);
                    for (std::uint64_t j = i; column < end; ++column, ++j) {
                        out[column * shuffle_size_] = bytes[j];
                    }
                }
                i += run;
                p += run;
            }
        }
        // Any other element size of the filter (or the bytes past whole
        // elements, which HDF5 leaves in place): byte by byte.
        for (; i < n; ++i, ++p) {
            const std::uint64_t q = p < shuffled ? (p % planes_) * shuffle_size_ + p / planes_ : p;
            const std::uint64_t row = q / t_.chunk_row_bytes;
            const std::uint64_t in_row = q % t_.chunk_row_bytes;
            if (row < t_.valid_rows && in_row < t_.valid_row_bytes) {
                t_.base[row * t_.row_stride + in_row] = bytes[i];
            }
        }
    }

    const chunk_target& t_;
    unsigned char* spill_;
    std::uint64_t length_;
    bool inner_checksum_;
    bool merged_ = false;
    std::size_t shuffle_size_ = 0;  // 0: not shuffled
    std::uint64_t planes_ = 0;      // elements of the shuffle
    std::uint64_t position_ = 0;
    fletcher32 inner_;
    unsigned char tail_[4] = {};
};

chunk_state read_failure(const stored_bytes& in) {
    return in.ended() ? chunk_state::cut_short : chunk_state::unreadable;
}

// A chunk stored without a stream: exactly its decoded bytes.
chunk_state copy_into(stored_bytes& in, std::uint64_t payload, decoded_stream& out, fletcher32* outer) {
    if (payload != out.length()) {
        return chunk_state::corrupt;
    }
    while (out.position() < out.length()) {
        std::uint64_t n = 0;
        unsigned char* span = out.span(n);
        if (!in.read_into(span, n)) {
            return read_failure(in);
        }
        if (outer != nullptr) {
            outer->update(span, n);
        }
        out.commit(span, n);
    }
    return chunk_state::complete;
}

// A zlib stream that must end after exactly the decoded stream's bytes.
chunk_state inflate_into(stored_bytes& in, decoded_stream& out, fletcher32* outer) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return chunk_state::no_memory;
    }
    const unsigned char* piece = nullptr;
    std::uint64_t piece_left = 0;
    bool input_done = false;
    int status = Z_OK;
    for (;;) {
        if (stream.avail_in == 0 && !input_done) {
            if (piece_left == 0) {
                input_done = !in.next(piece, piece_left);
                if (!input_done && outer != nullptr) {
                    outer->update(piece, piece_left);
                }
            }
            if (!input_done) {
                const std::uint64_t take = std::min(piece_left, zlib_step_bytes);
                stream.next_in = const_cast<unsigned char*>(piece);
                stream.avail_in = static_cast<uInt>(take);
                piece += take;
                piece_left -= take;
            }
        }
        if (in.failed()) {
            break;
        }
        // With the input used up, zlib may still hold output; it says Z_BUF_ERROR once it has none.
        std::uint64_t room = 0;
        unsigned char* span = out.span(room);
        room = std::min(room, zlib_step_bytes);
        stream.next_out = span;
        stream.avail_out = static_cast<uInt>(room);
        status = inflate(&stream, Z_NO_FLUSH);
        out.commit(span, room - stream.avail_out);
        if (status != Z_OK || out.overran()) {
            break;
        }
    }
    inflateEnd(&stream);
    // An outer checksum covers every stored byte, those after the stream too.
    if (status == Z_STREAM_END && outer != nullptr && !in.failed()) {
        while (in.next(piece, piece_left)) {
            outer->update(piece, piece_left);
        }
    }
    if (in.failed()) {
        return read_failure(in);
    }
    if (status == Z_MEM_ERROR) {
        return chunk_state::no_memory;
    }
    return status == Z_STREAM_END && out.position() == out.length() ? chunk_state::complete : chunk_state::corrupt;
}

}  // namespace

std::optional<chunk_filters> decodable_filters(const H5::DSetCreatPropList& creation) {
    const hid_t properties = creation.getId();
    const int count = H5Pget_nfilters(properties);
    if (count < 0) {
        return std::nullopt;
    }
    chunk_filters f;
    // 0: nothing yet, 1: shuffle, 2: inner checksum, 3: deflate, 4: outer checksum.
    int stage = 0;
    for (int i = 0; i < count; ++i) {
        unsigned flags = 0;
        unsigned config = 0;
        unsigned values[8] = {};
        std::size_t n_values = 8;
        const H5Z_filter_t id =
            H5Pget_filter2(properties, static_cast<unsigned>(i), &flags, &n_values, values, 0, nullptr, &config);
        if (id == H5Z_FILTER_SHUFFLE && stage < 1) {
            // HDF5 writes such chunks with the filter skipped (it is optional) and fails any other.
            f.shuffle = i;
            f.shuffle_element_size = n_values == 1 ? values[0] : 0;
            stage = 1;
        } else if (id == H5Z_FILTER_FLETCHER32 && stage < 2) {
            f.inner_checksum = i;
            stage = 2;
        } else if (id == H5Z_FILTER_DEFLATE && stage < 3) {
            f.deflate = i;
            stage = 3;
        } else if (id == H5Z_FILTER_FLETCHER32 && stage == 3) {
            f.outer_checksum = i;
            stage = 4;
        } else {
            return std::nullopt;
        }
    }
    return f;
}

void fletcher32::add_word(std::uint32_t word) {
    sum1_ += word;
    sum2_ += sum1_;
    if (++block_words_ == 360) {
        sum1_ = (sum1_ & 0xffff) + (sum1_ >> 16);
        sum2_ = (sum2_ & 0xffff) + (sum2_ >> 16);
        block_words_ = 0;
    }
}

void fletcher32::update(const unsigned char* bytes, std::size_t n) {
    if (n == 0) {
        return;
    }
    if (pending_byte_ >= 0) {
        add_word((static_cast<std::uint32_t>(pending_byte_) << 8) | bytes[0]);
        pending_byte_ = -1;
        ++bytes;
        --n;
    }
    for (; n >= 2; bytes += 2, n -= 2) {
        add_word((static_cast<std::uint32_t>(bytes[0]) << 8) | bytes[1]);
    }
    if (n == 1) {
        pending_byte_ = bytes[0];
    }
}

std::uint32_t fletcher32::value() const {
    std::uint32_t sum1 = sum1_;
    std::uint32_t sum2 = sum2_;
    if (block_words_ != 0) {
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    if (pending_byte_ >= 0) {
        sum1 += static_cast<std::uint32_t>(pending_byte_) << 8;
        sum2 += sum1;
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    return (sum2 << 16) | sum1;
}

bool fletcher32::matches(const unsigned char stored[4]) const {
    const std::uint32_t expected = static_cast<std::uint32_t>(stored[0]) | static_cast<std::uint32_t>(stored[1]) << 8 |
                                   static_cast<std::uint32_t>(stored[2]) << 16 |
                                   static_cast<std::uint32_t>(stored[3]) << 24;
    const std::uint32_t v = value();
    const std::uint32_t swapped = ((v & 0x00ff00ffu) << 8) | ((v >> 8) & 0x00ff00ffu);
    return expected == v || expected == swapped;
}

stored_bytes::stored_bytes(const unsigned char* bytes, std::uint64_t size)
    : in_memory_(true), memory_(bytes), size_(size), payload_(size) {}

stored_bytes::stored_bytes(int descriptor, std::uint64_t offset, std::uint64_t size, unsigned char* buffer,
                           std::uint64_t buffer_size)
    : descriptor_(descriptor),
      offset_(offset),
      size_(size),
      payload_(size),
      buffer_(buffer),
      buffer_size_(buffer_size) {}

bool stored_bytes::fetch(unsigned char* out, std::uint64_t n, std::uint64_t offset) {
    while (n > 0) {
        const ssize_t got = pread(descriptor_, out, std::min(n, zlib_step_bytes), static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_ = errno;
            return false;
        }
        if (got == 0) {
            ended_ = true;
            return false;
        }
        out += got;
        n -= static_cast<std::uint64_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool stored_bytes::next(const unsigned char*& piece, std::uint64_t& length) {
    if (done_ >= payload_ || failed()) {
        return false;
    }
    if (in_memory_) {
        piece = memory_ + done_;
        length = payload_ - done_;
    } else {
        length = std::min(buffer_size_, payload_ - done_);
        if (!fetch(buffer_, length, offset_ + done_)) {
            return false;
        }
        piece = buffer_;
    }
    done_ += length;
    return true;
}

bool stored_bytes::read_into(unsigned char* out, std::uint64_t n) {
    if (in_memory_) {
        std::memcpy(out, memory_ + done_, n);
    } else if (!fetch(out, n, offset_ + done_)) {
        return false;
    }
    done_ += n;
    return true;
}

bool stored_bytes::read_at(std::uint64_t from, unsigned char* out, std::uint64_t n) {
    if (in_memory_) {
        std::memcpy(out, memory_ + from, n);
        return true;
    }
    return fetch(out, n, offset_ + from);
}

chunk_state decode_chunk(stored_bytes& in, const chunk_filters& filters, unsigned filter_mask,
                         const chunk_target& target, unsigned char* spill) {
    if (is_active(filters.shuffle, filter_mask) && filters.shuffle_element_size == 0) {
        return chunk_state::corrupt;
    }
    const bool outer = is_active(filters.outer_checksum, filter_mask);
    decoded_stream out(target, is_active(filters.shuffle, filter_mask) ? filters.shuffle_element_size : 0,
                       is_active(filters.inner_checksum, filter_mask), spill);
    std::uint64_t payload = in.size();
    if (outer) {
        if (payload < 4) {
            return chunk_state::corrupt;
        }
        payload -= 4;
    }
    in.limit_payload(payload);
    fletcher32 outer_sum;
    const chunk_state state = is_active(filters.deflate, filter_mask)
                                  ? inflate_into(in, out, outer ? &outer_sum : nullptr)
                                  : copy_into(in, payload, out, outer ? &outer_sum : nullptr);
    if (state != chunk_state::complete) {
        return state;
    }
    if (outer) {
        unsigned char stored[4];
        if (!in.read_at(payload, stored, 4)) {
            return read_failure(in);
        }
        if (!outer_sum.matches(stored)) {
            return chunk_state::corrupt;
        }
    }
    if (is_active(filters.inner_checksum, filter_mask) && !out.inner_checksum_matches()) {
        return chunk_state::corrupt;
    }
    return chunk_state::complete;
}

}  // namespace veltrix
