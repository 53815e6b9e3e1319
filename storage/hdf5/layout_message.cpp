// The layout message of a dataset's header, read as the HDF5 file format lays it out.
#include "storage/hdf5/layout_message.h"

#include <optional>
#include <string>
#include <utility>

#include "storage/hdf5/object_header.h"

namespace veltrix {

stored_layout read_layout(const structure_reader& file, std::uint64_t header_address) {
    std::optional<stored_layout> found;
    walk_object_header(file, header_address, [&](const header_message& m) {
        // Only the first layout message counts: once `found` is set, later layout messages return
        // at once, though the walk still visits the rest of the header.
        if (m.type != layout_message || found) {
            return;
        }
        byte_cursor c(m.data, m.size, "a layout message");
        stored_layout layout;
        const unsigned version = static_cast<unsigned>(c.number(1));
        if (version == 1 || version == 2) {  // the dimensions of the data, then its bytes
            const std::size_t rank = c.number(1);
            layout.layout_class = static_cast<unsigned>(c.number(1));
            // Five reserved bytes follow the class; an address follows only for a class other than
            // compact, so a compact layout's address stays undefined.
            c.skip(5);
            if (layout.layout_class != 0) {
                layout.address = file.address(c.take(file.address_size()));
            }
            // Each extent takes 4 bytes: rank 3 skips 12 bytes, then a compact dataset's 4-byte
            // size and its bytes.
            c.skip(4 * rank);
            if (layout.layout_class == 0) {
                const std::size_t n = c.number(4);
                const unsigned char* p = c.take(n);
                layout.compact.assign(p, p + n);
            }
        } else if (version >= 3 && version <= 5) {
            layout.layout_class = static_cast<unsigned>(c.number(1));
            if (layout.layout_class == 0) {
                // From version 3 on, compact data has a 2-byte size, so at most 65535 bytes;
                // classes 2 and 3 keep an undefined address and empty bytes.
                const std::size_t n = c.number(2);
                const unsigned char* p = c.take(n);
                layout.compact.assign(p, p + n);
            } else if (layout.layout_class == 1) {
                layout.address = file.address(c.take(file.address_size()));
            }
        } else {
            throw structure_fault("a layout message of version " + std::to_string(version));
        }
        // `found` is set only after every read of this message succeeded.
        found = std::move(layout);
    });
    if (!found) {
        throw structure_fault("the dataset's header holds no layout message");
    }
    return *found;
}

}  // namespace veltrix
