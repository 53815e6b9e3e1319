// The messages of an HDF5 object header and the messages it shares, read as
// the HDF5 file format lays them out.
#include "storage/object_header.h"

#include <algorithm>
#include <deque>
#include <set>
#include <string>

namespace veltrix {

namespace {

// Message types the walk handles itself. A continuation message names another chunk of the same
// header, so it is queued rather than passed to visit. The shared-message table message is what
// table_heap looks for in the superblock extension's header.
constexpr unsigned continuation_message = 0x10;
constexpr unsigned shared_message_table_message = 0x0f;
// Bytes of a chunk read at a time: a message holds at most 64 KiB.
constexpr std::uint64_t window_bytes = std::uint64_t{1} << 20;

// One block of header messages. The first follows the prefix, and each later one is named by a
// continuation message.
struct chunk {
    std::uint64_t address = 0;  // of its first message
    std::uint64_t size = 0;     // of its messages
};

// Serves the messages of one chunk from windows of it read whole.
class chunk_window {
public:
    // The reader is held by reference and must outlive the window. Nothing is read until the first
    // call to bytes.
    chunk_window(const structure_reader& file, const chunk& c) : file_(file), chunk_(c) {}

    // The n bytes at `at` within the chunk.
    const unsigned char* bytes(std::uint64_t at, std::uint64_t n) {
        // A new window is read whenever the requested range is not wholly inside the current one.
        // It starts at `at` and spans at least window_bytes, cut at the chunk's end. For example,
        // in a 3 MiB chunk, a request for 16 bytes at 1,048,570 with the window at 0 rereads 1 MiB
        // from 1,048,570. The bytes an earlier call returned are then overwritten.
        if (at < first_ || at + n > first_ + window_.size()) {
            first_ = at;
            file_.read(chunk_.address + at, std::min(std::max(n, window_bytes), chunk_.size - at), window_,
                       "an object header");
        }
        // At least first_ here, so the subtraction cannot wrap.
        return window_.data() + (at - first_);
    }

private:
    const structure_reader& file_;
    chunk chunk_;
    // Chunk offset of window_[0].
    std::uint64_t first_ = 0;
    std::vector<unsigned char> window_;
};

}  // namespace

// Reads the prefix to find the first chunk, then drains a queue of chunks in order. Continuation
// messages append to the queue, and every other message goes to visit. Its data points into the
// chunk's window, so visit must use or copy it before returning.
void walk_object_header(const structure_reader& file, std::uint64_t address,
                        const std::function<void(const header_message&)>& visit) {
    // Byte widths of this file's addresses and lengths, needed to decode continuation messages.
    const std::size_t o = file.address_size();
    const std::size_t l = file.length_size();
    std::vector<unsigned char> b;
    file.read(address, 6, b, "an object header");
    int version = 0;
    // Bytes before each message's data. Version 1 reads type, size and flags from 8 bytes; version
    // 2 uses 4, or 6 with creation order.
    std::size_t message_header = 8;
    std::deque<chunk> pending;
    if (b[0] == 1) {  // the prefix is padded to 16 bytes
        version = 1;
        file.read(address, 16, b, "an object header");
        // In version 1 the first chunk's size is the 4 bytes at offset 8 of the prefix.
        pending.push_back({address + 16, little_endian(b.data() + 8, 4)});
    } else if (std::equal(b.begin(), b.begin() + 4, "OHDR") && b[4] == 2) {
        version = 2;
        const unsigned flags = b[5];
        message_header = 4 + ((flags & 0x04) != 0 ? 2 : 0);  // with the creation order when tracked
        // Example: flags 0x25 sets creation order (header 6 bytes) and times (+16), and flags & 3
        // = 1 gives a 2-byte size. So the size is read at offset 22 and the first chunk starts at
        // address + 24.
        const std::uint64_t at = 6 + ((flags & 0x20) != 0 ? 16 : 0) + ((flags & 0x10) != 0 ? 4 : 0);
        const std::size_t size_bytes = std::size_t{1} << (flags & 3);
        file.read(address + at, size_bytes, b, "an object header");
        pending.push_back({address + at + size_bytes, little_endian(b.data(), size_bytes)});
    } else {
        throw structure_fault("the object header at " + std::to_string(address) + " is not one");
    }
    // Every address already queued, the header's own included, so a continuation pointing back
    // raises structure_damage instead of looping forever.
    std::set<std::uint64_t> seen{address, pending.front().address};
    std::uint64_t total = 0;
    for (bool first = true; !pending.empty(); first = false) {
        chunk c = pending.front();
        pending.pop_front();
        // Comparing against the file's end minus the running sum keeps the sum from overflowing.
        // It also bounds the total work by the file's size.
        if (c.size > file.end() - total) {
            throw structure_damage("its chunks hold more bytes than the file");
        }
        total += c.size;
        if (!file.within(c.address, c.size)) {
            throw structure_fault("a chunk of an object header lies outside the file");
        }
        chunk_window window(file, c);
        std::uint64_t at = 0;
        std::uint64_t end = c.size;
        // The first chunk's checksum also covers the prefix, so its range starts at the header's
        // address. Continuation blocks are checked on their own, without their last 4 bytes, and
        // their 4-byte signature is skipped.
        if (version == 2 && first) {  // the prefix and the messages, then their checksum
            file.check_checksum(address, c.address + c.size - address, "an object header");
        } else if (version == 2) {  // "OCHK", the messages, a checksum
            // At least 8 bytes, so that the signature and the checksum both fit before either is
            // read.
            if (c.size < 8 || !std::equal(window.bytes(0, 4), window.bytes(0, 4) + 4, "OCHK")) {
                throw structure_fault("a continuation block of an object header is not one");
            }
            file.check_checksum(c.address, c.size - 4, "a continuation block of an object header");
            at = 4;
            end -= 4;
        }
        // A message is parsed only while a whole message header still fits. Fewer leftover bytes
        // are passed over.
        while (end - at >= message_header) {
            const unsigned char* p = window.bytes(at, message_header);
            header_message m;
            if (version == 1) {
                m.type = static_cast<unsigned>(little_endian(p, 2));
                m.size = little_endian(p + 2, 2);
                m.flags = p[4];
            } else {
                m.type = p[0];
                m.size = little_endian(p + 1, 2);
                m.flags = p[3];
            }
            at += message_header;
            // Checked before the data is fetched, so no message reaches past its own chunk.
            if (m.size > end - at) {
                throw structure_fault("a message runs past its chunk of an object header");
            }
            m.data = window.bytes(at, m.size);
            if (m.type == continuation_message) {
                // A continuation holds an address of o bytes, then a length of l bytes.
                if (m.size < o + l) {
                    throw structure_fault("a continuation message is cut short");
                }
                const chunk next{file.address(m.data), file.length(m.data + o)};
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

// Only the first layout message counts; later ones are ignored. A missing one is refused after the
// walk.
stored_layout read_layout(const structure_reader& file, std::uint64_t header_address) {
    std::optional<stored_layout> found;
    walk_object_header(file, header_address, [&](const header_message& m) {
        if (m.type != layout_message || found) {
            return;
        }
        byte_cursor c(m.data, m.size, "a layout message");
        stored_layout layout;
        const unsigned version = static_cast<unsigned>(c.number(1));
        // Versions 1 and 2: after version, rank and class come 5 bytes skipped here. The address
        // appears only for non-compact classes, then 4 bytes per dimension; compact data ends with
        // a 4-byte size and the bytes.
        if (version == 1 || version == 2) {  // the dimensions of the data, then its bytes
            const std::size_t rank = c.number(1);
            layout.layout_class = static_cast<unsigned>(c.number(1));
            c.skip(5);
            if (layout.layout_class != 0) {
                layout.address = file.address(c.take(file.address_size()));
            }
            c.skip(4 * rank);
            if (layout.layout_class == 0) {
                const std::size_t n = c.number(4);
                const unsigned char* p = c.take(n);
                layout.compact.assign(p, p + n);
            }
        } else if (version >= 3 && version <= 5) {
            layout.layout_class = static_cast<unsigned>(c.number(1));
            if (layout.layout_class == 0) {
                const std::size_t n = c.number(2);
                const unsigned char* p = c.take(n);
                layout.compact.assign(p, p + n);
            } else if (layout.layout_class == 1) {
                layout.address = file.address(c.take(file.address_size()));
            }
        } else {
            throw structure_fault("a layout message of version " + std::to_string(version));
        }
        found = std::move(layout);
    });
    if (!found) {
        throw structure_fault("the dataset's header holds no layout message");
    }
    return *found;
}

// Version 1 skips 6 bytes before the address of a committed object. Version 2, and version 3 of
// kind 2, hold the address directly. Version 3 of kind 1 holds a heap ID, and every other
// combination is refused.
std::vector<unsigned char> shared_messages::resolve(unsigned type, const unsigned char* shared, std::size_t n,
                                                    std::size_t limit) {
    const std::size_t o = file_->address_size();
    byte_cursor c(shared, n, "a shared message");
    const unsigned version = static_cast<unsigned>(c.number(1));
    const unsigned kind = static_cast<unsigned>(c.number(1));
    if (version == 1) {  // committed, after 6 reserved bytes
        c.skip(6);
        return committed(type, file_->address(c.take(o)), limit);
    }
    if (version == 2 || (version == 3 && kind == 2)) {
        return committed(type, file_->address(c.take(o)), limit);
    }
    if (version != 3 || kind != 1) {
        throw structure_fault("a shared message of version " + std::to_string(version) + " and kind " +
                              std::to_string(kind));
    }
    // Everything after version and kind is taken as the heap ID.
    const std::size_t id_size = c.left();
    return table_message(type, c.take(id_size), id_size, limit);
}

std::vector<unsigned char> shared_messages::table_message(unsigned type, const unsigned char* id, std::size_t n,
                                                          std::size_t limit) {
    const fractal_heap& heap = table_heap(type);
    // A short ID is refused before the heap reads it.
    if (n < heap.id_length()) {
        throw structure_fault("a shared message's heap ID is cut short");
    }
    std::uint64_t length = 0;
    return heap.object(id, limit, length);
}

// The heap of the shared-message table's index for messages of `type`.
const fractal_heap& shared_messages::table_heap(unsigned type) {
    const std::size_t o = file_->address_size();
    // The table is read once, on first use, and cached. Later calls only search it.
    if (!table_) {
        const std::uint64_t extension = file_->superblock_extension();
        if (extension == undefined_address) {
            throw structure_fault("the file shares messages but has no superblock extension");
        }
        std::uint64_t address = undefined_address;
        unsigned count = 0;
        walk_object_header(*file_, extension, [&](const header_message& m) {
            // The first table message wins. After one skipped byte come the table's address and
            // its count of indexes.
            if (m.type == shared_message_table_message && address == undefined_address) {
                byte_cursor c(m.data, m.size, "the shared-message table message");
                c.skip(1);
                address = file_->address(c.take(o));
                count = static_cast<unsigned>(c.number(1));
            }
        });
        if (address == undefined_address) {
            throw structure_fault("the file shares messages but has no shared-message table");
        }
        // With o = 8 an index is 30 bytes, so 2 indexes read 4 + 60 + 4 = 68 bytes. The checksum
        // covers the first 64.
        const std::size_t index_bytes = 1 + 1 + 2 + 4 + 2 + 2 + 2 + 2 * o;
        std::vector<unsigned char> b;
        file_->read(address, 4 + count * index_bytes + 4, b, "the shared-message table");
        if (!std::equal(b.begin(), b.begin() + 4, "SMTB")) {
            throw structure_fault("the shared-message table is not one");
        }
        check_checksum(b.data(), 4 + count * index_bytes, "the shared-message table");
        std::vector<table_index> indexes(count);
        for (unsigned i = 0; i < count; ++i) {
            const unsigned char* p = b.data() + 4 + i * index_bytes;
            // Each index keeps its type bits 2 bytes in and its heap address at 14 + o. For o = 8,
            // that is offset 22.
            indexes[i].types = static_cast<unsigned>(little_endian(p + 2, 2));
            indexes[i].heap = file_->address(p + 14 + o);
        }
        table_ = std::move(indexes);
    }
    // The first index whose bit for `type` is set. For example, types 0x0008 covers type 3,
    // datatype messages.
    const auto index = std::find_if(table_->begin(), table_->end(),
                                    [&](const table_index& i) { return ((i.types >> type) & 1) != 0; });
    if (index == table_->end()) {
        throw structure_fault("the shared-message table has no index for messages of type " + std::to_string(type));
    }
    // Heaps are opened once per address. Because they live in a std::map, the returned reference
    // stays valid across later insertions.
    auto heap = heaps_.find(index->heap);
    if (heap == heaps_.end()) {
        heap = heaps_.emplace(index->heap, fractal_heap(*file_, index->heap)).first;
    }
    return heap->second;
}

// The message of `type` in the header of the object at `address` (a committed datatype).
std::vector<unsigned char> shared_messages::committed(unsigned type, std::uint64_t address, std::size_t limit) {
    std::optional<std::vector<unsigned char>> found;
    walk_object_header(*file_, address, [&](const header_message& m) {
        // Only a message not itself flagged shared is taken. If the header holds only shared ones,
        // the call fails.
        if (!found && m.type == type && (m.flags & message_is_shared) == 0) {
            // The bytes are copied, up to `limit`, because m.data points into a window the walk
            // reuses.
            found.emplace(m.data, m.data + std::min(m.size, limit));
        }
    });
    if (!found) {
        throw structure_fault("the committed object at " + std::to_string(address) + " holds no message of type " +
                              std::to_string(type));
    }
    return *found;
}

}  // namespace veltrix
