// One stored chunk of a dataset decoded by the module itself: the shuffle,
// deflate and Fletcher-32 filters of HDF5's pipeline, in any order, undone in
// the reverse order of the pipeline, one checked buffer-to-buffer step each.
#include "storage/reading/chunk_pipeline.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "signal/default_init_vector.h"

namespace veltrix {

namespace {

// HDF5's Fletcher-32 checksum of n bytes: 16-bit big-endian words, both sums
// folded after every 360 words, an odd last byte as the high half of a word.
std::uint32_t fletcher32(const unsigned char* bytes, std::uint64_t n) {
    std::uint32_t sum1 = 0;
    std::uint32_t sum2 = 0;
    for (std::uint64_t words = n / 2; words > 0;) {
        std::uint64_t block = std::min<std::uint64_t>(words, 360);
        words -= block;
        for (; block > 0; --block, bytes += 2) {
            sum1 += (static_cast<std::uint32_t>(bytes[0]) << 8) | bytes[1];
            sum2 += sum1;
        }
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    if (n % 2 != 0) {
        sum1 += static_cast<std::uint32_t>(bytes[0]) << 8;
        sum2 += sum1;
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    return (sum2 << 16) | sum1;
}

// Whether the 4 bytes after `n` bytes hold their checksum (little-endian).
// HDF5 also accepts the byte-swapped form that its versions before 1.6.3 wrote.
bool checksum_matches(const unsigned char* bytes, std::uint64_t n) {
    const unsigned char* s = bytes + n;
    const std::uint32_t stored = static_cast<std::uint32_t>(s[0]) | static_cast<std::uint32_t>(s[1]) << 8 |
                                 static_cast<std::uint32_t>(s[2]) << 16 | static_cast<std::uint32_t>(s[3]) << 24;
    const std::uint32_t v = fletcher32(bytes, n);
    const std::uint32_t swapped = ((v & 0x00ff00ffu) << 8) | ((v >> 8) & 0x00ff00ffu);
    return stored == v || stored == swapped;
}

// HDF5's shuffle filter undone: byte k of element e is stream byte k * elements
// + e. HDF5 shuffles only more than one element of more than one byte, and
// leaves the bytes past whole elements in place.
void unshuffle(const unsigned char* in, std::uint64_t n, std::size_t size, unsigned char* out) {
    const std::uint64_t elements = n / size;
    if (size <= 1 || elements <= 1) {
        std::memcpy(out, in, n);
        return;
    }
    // A block of elements at a time, so that its output stays in the cache
    // while each of its byte planes is scattered into it.
    constexpr std::uint64_t block = 4096;
    for (std::uint64_t first = 0; first < elements; first += block) {
        const std::uint64_t last = std::min(elements, first + block);
        for (std::size_t k = 0; k < size; ++k) {
            const unsigned char* plane = in + k * elements;
            unsigned char* to = out + k;
            for (std::uint64_t e = first; e < last; ++e) {
                to[e * size] = plane[e];
            }
        }
    }
    const std::uint64_t whole = elements * size;
    std::memcpy(out + whole, in + whole, n - whole);
}

constexpr std::uint64_t unknown_size = std::numeric_limits<std::uint64_t>::max();

// The longest zlib stream that zlib writes for n bytes (at least n bytes of
// input): stored blocks of one byte, each followed by a full flush's empty
// block, 11 n + 11 bytes (measured over every level, strategy and flush mode).
std::uint64_t longest_zlib_stream(std::uint64_t n) {
    return std::max(zlib_stream_bound(n), n > (unknown_size - 11) / 11 ? unknown_size : 11 * n + 11);
}

}  // namespace

bool chunk_pipeline::stored_as_is(unsigned filter_mask) const {
    return std::none_of(filters.begin(), filters.end(), [&](const chunk_filter& f) { return active(f, filter_mask); });
}

std::uint64_t chunk_pipeline::largest_step_bytes(std::uint64_t chunk_bytes) const {
    std::uint64_t size = chunk_bytes;
    std::uint64_t largest = size;
    // Every filter but the last writes a step that a decoder produces; the last
    // one's output is the stored chunk, read as it is.
    for (std::size_t i = 0; i + 1 < filters.size(); ++i) {
        if (filters[i].kind == chunk_filter_kind::fletcher32) {
            size += 4;
        } else if (filters[i].kind == chunk_filter_kind::deflate) {
            size = zlib_stream_bound(size);
        }
        largest = std::max(largest, size);
    }
    return largest;
}

std::optional<chunk_pipeline> decodable_pipeline(const H5::DSetCreatPropList& creation) {
    const hid_t properties = creation.getId();
    const int count = H5Pget_nfilters(properties);
    if (count < 0 || count > H5Z_MAX_NFILTERS) {
        return std::nullopt;
    }
    chunk_pipeline pipeline;
    for (int i = 0; i < count; ++i) {
        unsigned flags = 0;
        unsigned config = 0;
        unsigned values[8] = {};
        std::size_t n_values = 8;
        const H5Z_filter_t id =
            H5Pget_filter2(properties, static_cast<unsigned>(i), &flags, &n_values, values, 0, nullptr, &config);
        chunk_filter f;
        f.position = static_cast<unsigned>(i);
        if (id == H5Z_FILTER_SHUFFLE) {
            // HDF5 writes such chunks with the filter skipped (it is optional) and fails any other.
            f.kind = chunk_filter_kind::shuffle;
            f.shuffle_element_size = n_values == 1 ? values[0] : 0;
        } else if (id == H5Z_FILTER_FLETCHER32) {
            f.kind = chunk_filter_kind::fletcher32;
        } else if (id == H5Z_FILTER_DEFLATE) {
            f.kind = chunk_filter_kind::deflate;
        } else {
            return std::nullopt;
        }
        pipeline.filters.push_back(f);
    }
    return pipeline;
}

chunk_state decode_chunk(const chunk_pipeline& pipeline, unsigned filter_mask, std::uint64_t stored_size,
                         std::uint64_t chunk_bytes, const decode_buffers& buffers, unsigned char* direct,
                         zlib_decompressors& inflaters, const unsigned char*& decoded) {
    const std::vector<chunk_filter>& filters = pipeline.filters;
    // The bytes that enter filter i on writing, known up to the first deflate,
    // and at most what a writer makes of them beyond it: a deflate after the
    // first one inflates to a stream of the next one, which zlib may have
    // written longer than its bound (flushed), not to the chunk's bytes.
    std::uint64_t entering[H5Z_MAX_NFILTERS];
    std::uint64_t most[H5Z_MAX_NFILTERS];
    std::size_t first_active = filters.size();
    std::uint64_t size = chunk_bytes;
    std::uint64_t longest = chunk_bytes;
    for (std::size_t i = 0; i < filters.size(); ++i) {
        entering[i] = size;
        most[i] = longest;
        if (!pipeline.active(filters[i], filter_mask)) {
            continue;
        }
        first_active = std::min(first_active, i);
        if (filters[i].kind == chunk_filter_kind::fletcher32) {
            size = size == unknown_size ? size : size + 4;
            longest = longest == unknown_size ? longest : longest + 4;
        } else if (filters[i].kind == chunk_filter_kind::deflate) {
            size = unknown_size;
            longest = longest == unknown_size ? longest : longest_zlib_stream(longest);
        }
    }
    if (size != unknown_size && stored_size != size) {
        return chunk_state::corrupt;
    }

    // A step of unknown size whose output is larger than the buffers goes to
    // one of these, made only then.
    default_init_vector<unsigned char> grown[2];
    unsigned char* current = buffers.first;
    std::uint64_t n = stored_size;
    for (std::size_t i = filters.size(); i-- > first_active;) {
        const chunk_filter& f = filters[i];
        if (!pipeline.active(f, filter_mask)) {
            continue;
        }
        // The chunk itself goes straight to its place where it can.
        unsigned char* target = current == buffers.first ? buffers.second : buffers.first;
        std::uint64_t room = buffers.capacity;
        if (i == first_active && direct != nullptr) {
            target = direct;
            room = chunk_bytes;
        }
        // Where an output of up to `bytes` bytes that does not fit `room` goes;
        // false when there is no memory for it (nothing may leave a parallel loop).
        const auto grow = [&](std::uint64_t bytes) {
            default_init_vector<unsigned char>& g = current == grown[0].data() ? grown[1] : grown[0];
            try {
                g.resize(bytes);
            } catch (const std::bad_alloc&) {
                return false;
            } catch (const std::length_error&) {
                return false;
            }
            target = g.data();
            room = bytes;
            return true;
        };
        switch (f.kind) {
            case chunk_filter_kind::fletcher32:
                if (n < 4 || !checksum_matches(current, n - 4)) {
                    return chunk_state::corrupt;
                }
                n -= 4;  // stripped where it is
                break;
            case chunk_filter_kind::shuffle:
                if (f.shuffle_element_size == 0 || n > most[i]) {
                    return chunk_state::corrupt;
                }
                if (n > room && !grow(n)) {
                    return chunk_state::no_memory;
                }
                unshuffle(current, n, f.shuffle_element_size, target);
                current = target;
                break;
            case chunk_filter_kind::deflate: {
                const bool exact = entering[i] != unknown_size;
                std::size_t produced = 0;
                if (exact && entering[i] > room) {
                    return chunk_state::corrupt;
                }
                if (!inflaters.inflate(current, n, target, exact ? entering[i] : room, exact, produced)) {
                    // A stream that did not fit the buffer, where a writer may have made it longer.
                    if (exact || most[i] <= room) {
                        return chunk_state::corrupt;
                    }
                    if (!grow(most[i])) {
                        return chunk_state::no_memory;
                    }
                    if (!inflaters.inflate(current, n, target, room, false, produced)) {
                        return chunk_state::corrupt;
                    }
                }
                n = produced;
                current = target;
                break;
            }
        }
    }
    if (n != chunk_bytes) {
        return chunk_state::corrupt;
    }
    if (direct != nullptr && current != direct) {
        std::memcpy(direct, current, chunk_bytes);  // the last step stripped a checksum
        current = direct;
    }
    decoded = current;
    return chunk_state::complete;
}

}  // namespace veltrix
