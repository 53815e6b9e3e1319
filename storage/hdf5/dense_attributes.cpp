// Dense attribute storage, read as the HDF5 file format lays it out.
#include "storage/hdf5/dense_attributes.h"

#include <cstdint>

#include "storage/hdf5/attribute_message.h"
#include "storage/hdf5/fractal_heap.h"
#include "storage/hdf5/object_header.h"
#include "storage/hdf5/version2_btree.h"

namespace veltrix {

namespace {

constexpr unsigned attribute_name_records = 8;  // of the B-tree that indexes dense attributes by name

}  // namespace

// The attribute info message: version 0, flags, the largest creation index
// where tracked, the heap's address, the address of the B-tree of names (and
// that of creation orders). A record of names: the heap ID, the message's
// flags, its creation order and the name's hash.
void walk_dense_attributes(const structure_reader& file, shared_messages& shared, const unsigned char* info,
                           std::size_t n, const std::function<void(const std::vector<unsigned char>&)>& visit) {
    const std::size_t o = file.address_size();
    byte_cursor c(info, n, "an attribute info message");
    c.skip(1);
    const unsigned flags = static_cast<unsigned>(c.number(1));
    if ((flags & 1) != 0) {
        c.skip(2);  // the largest creation index
    }
    const std::uint64_t heap_address = file.address(c.take(o));
    const std::uint64_t names = file.address(c.take(o));
    if (heap_address == undefined_address) {
        return;  // every attribute lies in the header
    }
    const fractal_heap heap(file, heap_address);
    walk_version2_btree(file, names, attribute_name_records, [&](const unsigned char* r, std::size_t size) {
        byte_cursor record(r, size, "a record of dense attributes");
        const unsigned char* id = record.take(heap.id_length());
        const unsigned message_flags = static_cast<unsigned>(record.number(1));
        std::uint64_t length = 0;
        visit((message_flags & message_is_shared) != 0
                  ? shared.table_message(attribute_message, id, heap.id_length(), attribute_prefix_bytes)
                  : heap.object(id, attribute_prefix_bytes, length));
    });
}

}  // namespace veltrix
