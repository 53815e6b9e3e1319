// The messages of an HDF5 object header, read as the HDF5 file format lays them out.
#include "storage/hdf5/object_header.h"

#include <algorithm>
#include <deque>
#include <set>
#include <string>

namespace veltrix {

namespace {

constexpr unsigned continuation_message = 0x10;
// Bytes of a chunk read at a time: a message holds at most 64 KiB.
constexpr std::uint64_t window_bytes = std::uint64_t{1} << 20;
constexpr std::size_t version1_prefix_bytes = 16;

struct chunk {
    std::uint64_t address = 0;  // of its first message
    std::uint64_t size = 0;     // of its messages
};

// The bytes of one chunk of a header, served to its messages from windows of it read whole.
class header_chunk_bytes {
public:
    header_chunk_bytes(const structure_reader& file, const chunk& c) : file_(file), chunk_(c) {}

    // The n bytes at `at` within the chunk.
    const unsigned char* bytes(std::uint64_t at, std::uint64_t n) {
        if (at < first_ || at + n > first_ + window_.size()) {
            first_ = at;
            file_.read(chunk_.address + at, std::min(std::max(n, window_bytes), chunk_.size - at), window_,
                       "an object header");
        }
        return window_.data() + (at - first_);
    }

private:
    const structure_reader& file_;
    chunk chunk_;
    std::uint64_t first_ = 0;
    std::vector<unsigned char> window_;
};

}  // namespace

void walk_object_header(const structure_reader& file, std::uint64_t address,
                        const std::function<void(const header_message&)>& visit) {
    const std::size_t o = file.address_size();
    const std::size_t l = file.length_size();
    std::vector<unsigned char> b;
    file.read(address, 6, b, "an object header");
    byte_cursor start(b.data(), b.size(), "an object header");
    int version = 0;
    std::size_t message_header = 8;
    std::deque<chunk> pending;
    if (b.front() == 1) {
        // Version 1, without a signature: its version, a reserved byte, the
        // message count, the reference count and the first chunk's size, then
        // padding to 16 bytes.
        version = 1;
        file.read(address, version1_prefix_bytes, b, "an object header");
        byte_cursor c(b.data(), b.size(), "an object header");
        c.skip(1 + 1 + 2 + 4);
        const std::uint64_t size = c.number(4);
        pending.push_back({address + version1_prefix_bytes, size});
    } else if (is_signature(start.take(4), "OHDR") && start.number(1) == 2) {
        // Version 2: "OHDR", its version, flags, the times of access,
        // modification, change and birth where stored, the attribute counts
        // that change the storage where stored, the first chunk's size.
        version = 2;
        const unsigned flags = static_cast<unsigned>(start.number(1));
        message_header = 4 + ((flags & 0x04) != 0 ? 2 : 0);  // with the creation order when tracked
        const std::size_t before_size = start.at() + ((flags & 0x20) != 0 ? 16 : 0) + ((flags & 0x10) != 0 ? 4 : 0);
        const std::size_t size_bytes = std::size_t{1} << (flags & 3);
        file.read(address, before_size + size_bytes, b, "an object header");
        byte_cursor c(b.data(), b.size(), "an object header");
        c.skip(before_size);
        const std::uint64_t size = c.number(size_bytes);
        pending.push_back({address + c.at(), size});
    } else {
        throw structure_fault("the object header at " + std::to_string(address) + " is not one");
    }
    std::set<std::uint64_t> seen{address, pending.front().address};
    std::uint64_t total = 0;
    for (bool first = true; !pending.empty(); first = false) {
        chunk c = pending.front();
        pending.pop_front();
        if (c.size > file.end() - total) {
            throw structure_damage("its chunks hold more bytes than the file");
        }
        total += c.size;
        if (!file.within(c.address, c.size)) {
            throw structure_fault("a chunk of an object header lies outside the file");
        }
        header_chunk_bytes window(file, c);
        std::uint64_t at = 0;
        std::uint64_t end = c.size;
        if (version == 2 && first) {  // the prefix and the messages, then their checksum
            file.check_checksum(address, c.address + c.size - address, "an object header");
        } else if (version == 2) {  // "OCHK", the messages, a checksum
            if (c.size < 8 || !is_signature(window.bytes(0, 4), "OCHK")) {
                throw structure_fault("a continuation block of an object header is not one");
            }
            file.check_checksum(c.address, c.size - 4, "a continuation block of an object header");
            at = 4;
            end -= 4;
        }
        while (end - at >= message_header) {
            // A message's type (2 bytes in version 1, 1 in version 2), size and
            // flags, then 3 reserved bytes (version 1) or its creation order where tracked.
            byte_cursor h(window.bytes(at, message_header), message_header, "an object header");
            header_message m;
            m.type = static_cast<unsigned>(h.number(version == 1 ? 2 : 1));
            m.size = h.number(2);
            m.flags = static_cast<unsigned>(h.number(1));
            at += message_header;
            if (m.size > end - at) {
                throw structure_fault("a message runs past its chunk of an object header");
            }
            m.data = window.bytes(at, m.size);
            if (m.type == continuation_message) {  // the next chunk's address and size
                byte_cursor next_chunk(m.data, m.size, "a continuation message");
                const chunk next{file.address(next_chunk.take(o)), file.length(next_chunk.take(l))};
                if (!seen.insert(next.address).second) {
                    throw structure_damage("its continuation blocks form a loop");
                }
                pending.push_back(next);
            } else {
                visit(m);
            }
            at += m.size;
        }
    }
}

}  // namespace veltrix
