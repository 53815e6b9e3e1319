// The messages that object headers share, found as the HDF5 file format lays
// out shared messages, the shared-message table and committed datatypes.
#include "storage/hdf5/shared_messages.h"

#include <algorithm>
#include <string>
#include <utility>

#include "storage/hdf5/object_header.h"
#include "storage/hdf5/superblock.h"

namespace veltrix {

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
    const std::size_t id_size = c.left();
    return table_message(type, c.take(id_size), id_size, limit);
}

std::vector<unsigned char> shared_messages::table_message(unsigned type, const unsigned char* id, std::size_t n,
                                                          std::size_t limit) {
    const fractal_heap& heap = table_heap(type);
    if (n < heap.id_length()) {
        throw structure_fault("a shared message's heap ID is cut short");
    }
    std::uint64_t length = 0;
    return heap.object(id, limit, length);
}

// The heap of the shared-message table's index for messages of `type`.
const fractal_heap& shared_messages::table_heap(unsigned type) {
    const std::size_t o = file_->address_size();
    if (!table_) {
        const std::uint64_t extension = superblock_extension(*file_);
        if (extension == undefined_address) {
            throw structure_fault("the file shares messages but has no superblock extension");
        }
        std::uint64_t address = undefined_address;
        unsigned count = 0;
        walk_object_header(*file_, extension, [&](const header_message& m) {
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
        // "SMTB", the indexes, a checksum. An index: its version and type, the
        // types of its messages, the smallest message it holds, the counts at
        // which its list becomes a B-tree and back, its message count, the
        // address of its list or B-tree and that of its heap.
        const std::size_t index_bytes = 1 + 1 + 2 + 4 + 2 + 2 + 2 + o + o;
        std::vector<unsigned char> b;
        file_->read(address, 4 + count * index_bytes + 4, b, "the shared-message table");
        byte_cursor c(b.data(), b.size(), "the shared-message table");
        if (!is_signature(c.take(4), "SMTB")) {
            throw structure_fault("the shared-message table is not one");
        }
        check_checksum(b.data(), b.size() - 4, "the shared-message table");
        std::vector<table_index> indexes(count);
        for (table_index& index : indexes) {
            c.skip(1 + 1);
            index.types = static_cast<unsigned>(c.number(2));
            c.skip(4 + 2 + 2 + 2 + o);
            index.heap = file_->address(c.take(o));
        }
        table_ = std::move(indexes);
    }
    const auto index = std::find_if(table_->begin(), table_->end(),
                                    [&](const table_index& i) { return ((i.types >> type) & 1) != 0; });
    if (index == table_->end()) {
        throw structure_fault("the shared-message table has no index for messages of type " + std::to_string(type));
    }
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
        if (!found && m.type == type && (m.flags & message_is_shared) == 0) {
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
