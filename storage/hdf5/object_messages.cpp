// Header messages checked before libhdf5 decodes them, each as the HDF5 file
// format lays it out.
#include "storage/hdf5/object_messages.h"

#include <algorithm>
#include <string>
#include <vector>

#include "storage/hdf5/global_heap.h"
#include "storage/hdf5/local_heap.h"
#include "storage/hdf5/object_header.h"
#include "storage/hdf5/shared_messages.h"

namespace veltrix {

namespace {

constexpr unsigned old_fill_message = 0x04;
constexpr unsigned fill_message = 0x05;
constexpr unsigned external_files_message = 0x07;
constexpr unsigned pipeline_message = 0x0b;
constexpr unsigned btree_k_message = 0x13;
constexpr unsigned driver_info_message = 0x14;
constexpr unsigned file_space_message = 0x17;
constexpr unsigned cache_image_message = 0x18;

constexpr unsigned largest_rank = 32;        // of a dataspace or an array
constexpr unsigned largest_filter_count = 32;
constexpr unsigned deepest_datatype = 64;    // datatypes inside datatypes
// The bytes of a shared message that are read: a message holds at most 64 KiB.
constexpr std::size_t message_limit = std::size_t{1} << 16;

[[noreturn]] void damaged(const std::string& what) { throw structure_damage(what); }

// A zero-terminated string that must end within the cursor's bytes, padded to
// a multiple of 8 bytes (its zero byte included) where `padded`.
void skip_string(byte_cursor& c, bool padded, const char* what) {
    std::size_t n = 0;
    const unsigned char* p = c.take(0);
    while (n < c.left() && p[n] != 0) {
        ++n;
    }
    if (n == c.left()) {
        damaged(std::string(what) + " runs past its message");
    }
    c.skip(padded ? std::min((n + 8) / 8 * 8, c.left()) : n + 1);
}

// A datatype message: class and version, 3 bytes of class bits, the size,
// then the properties of its class, datatypes within it checked in turn;
// returns the size.
std::uint64_t check_datatype(byte_cursor& c, const structure_reader& file, unsigned depth) {
    if (depth > deepest_datatype) {
        throw structure_fault("a datatype nests more than 64 deep");
    }
    const unsigned head = static_cast<unsigned>(c.number(1));
    const unsigned type_class = head & 0x0f;
    const unsigned version = head >> 4;
    const unsigned bits = static_cast<unsigned>(c.number(3));
    const std::uint64_t size = c.number(4);
    if (version < 1 || version > 4) {
        throw structure_fault("a datatype of version " + std::to_string(version));
    }
    if (size == 0) {
        damaged("a datatype of 0 bytes");  // no class has them; libhdf5 fails on them, or worse
    }
    switch (type_class) {
        case 0:  // fixed-point and bit field: offset and precision
        case 4:
            c.skip(4);
            return size;
        case 1:  // floating point: offset, precision, the places and sizes of exponent and mantissa, the bias
            c.skip(12);
            return size;
        case 2:  // time: precision
            c.skip(2);
            return size;
        case 3:  // string, reference: no properties
        case 7:
            return size;
        case 5:  // opaque: a tag of (bits & 0xff) bytes
            c.skip(bits & 0xff);
            return size;
        case 6: {  // compound: its members' names, offsets and datatypes
            const unsigned members = bits & 0xffff;
            for (unsigned i = 0; i < members; ++i) {
                skip_string(c, version < 3, "a member name of a compound datatype");
                c.skip(version < 3 ? 4 : bytes_for(size));
                if (version == 1) {
                    const unsigned rank = static_cast<unsigned>(c.number(1));
                    if (rank > 4) {
                        damaged("a member of a compound datatype of " + std::to_string(rank) + " dimensions");
                    }
                    c.skip(3 + 4 + 4 + 16);
                }
                check_datatype(c, file, depth + 1);
            }
            return size;
        }
        case 8: {  // enumeration: its base type, the names, then the values
            const unsigned members = bits & 0xffff;
            const std::uint64_t base_size = check_datatype(c, file, depth + 1);
            for (unsigned i = 0; i < members; ++i) {
                skip_string(c, version < 3, "a name of an enumeration");
            }
            if (base_size != 0 && members > c.left() / base_size) {
                damaged("the values of an enumeration run past its message");
            }
            c.skip(members * base_size);
            return size;
        }
        case 9:  // variable-length: its base type; its size is a heap reference's
            if (size != heap_reference_size(file)) {
                damaged("a variable-length datatype of " + std::to_string(size) + " bytes, not the " +
                        std::to_string(heap_reference_size(file)) + " of a heap reference");
            }
            check_datatype(c, file, depth + 1);
            return size;
        case 10: {  // array: its rank, extents (and in version 2 a permutation), its base type
            if (version < 2) {
                damaged("an array datatype of version 1");
            }
            const unsigned rank = static_cast<unsigned>(c.number(1));
            if (rank == 0 || rank > largest_rank) {
                damaged("an array datatype of " + std::to_string(rank) + " dimensions");
            }
            c.skip((version == 2 ? 3 : 0) + 4 * std::size_t{rank} * (version == 2 ? 2 : 1));
            check_datatype(c, file, depth + 1);
            return size;
        }
        default:
            damaged("a datatype of an unknown class " + std::to_string(type_class));
    }
}

void check_dataspace(byte_cursor& c, std::size_t l) {
    const unsigned version = static_cast<unsigned>(c.number(1));
    const unsigned rank = static_cast<unsigned>(c.number(1));
    const unsigned flags = static_cast<unsigned>(c.number(1));
    if (version < 1 || version > 2) {
        throw structure_fault("a dataspace message of version " + std::to_string(version));
    }
    if (rank > largest_rank) {
        damaged("a dataspace of " + std::to_string(rank) + " dimensions");
    }
    c.skip(version == 1 ? 5 : 1);
    const std::size_t arrays = 1 + ((flags & 1) != 0 ? 1 : 0) + (version == 1 && (flags & 2) != 0 ? 1 : 0);
    c.skip(arrays * rank * l);
}

void check_fill_value(byte_cursor& c, bool old) {
    if (old) {
        c.skip(c.number(4));
        return;
    }
    const unsigned version = static_cast<unsigned>(c.number(1));
    if (version < 1 || version > 3) {
        throw structure_fault("a fill value message of version " + std::to_string(version));
    }
    if (version < 3) {  // allocation time, fill time, whether defined, then the size and value where defined
        c.skip(2);
        const bool defined = c.number(1) != 0;
        if (defined) {
            c.skip(c.number(4));
        }
        return;
    }
    const unsigned flags = static_cast<unsigned>(c.number(1));
    if ((flags & ~0x3fu) != 0) {
        damaged("a fill value message holds unknown flags");
    }
    if ((flags & 0x20) != 0) {
        c.skip(c.number(4));
    }
}

void check_layout(byte_cursor& c, const structure_reader& file) {
    const std::size_t o = file.address_size();
    const std::size_t l = file.length_size();
    const unsigned version = static_cast<unsigned>(c.number(1));
    if (version < 1 || version > 4) {
        throw structure_fault("a layout message of version " + std::to_string(version));
    }
    if (version < 3) {  // rank, class, 5 reserved bytes, an address (but compact), extents, compact data
        const unsigned rank = static_cast<unsigned>(c.number(1));
        const unsigned layout_class = static_cast<unsigned>(c.number(1));
        if (rank == 0 || rank > largest_rank + 1 || layout_class > 2) {
            damaged("a layout message of rank " + std::to_string(rank) + " and class " + std::to_string(layout_class));
        }
        c.skip(5 + (layout_class != 0 ? o : 0) + 4 * std::size_t{rank});
        if (layout_class == 0) {
            c.skip(c.number(4));
        }
        return;
    }
    const unsigned layout_class = static_cast<unsigned>(c.number(1));
    switch (layout_class) {
        case 0:
            c.skip(c.number(2));
            return;
        case 1:
            c.skip(o + l);
            return;
        case 3:  // virtual: the global heap object of its mappings
            c.skip(o + 4);
            return;
        case 2:
            break;
        default:
            damaged("a layout of an unknown class " + std::to_string(layout_class));
    }
    if (version == 3) {  // rank, the index's address, extents
        const unsigned rank = static_cast<unsigned>(c.number(1));
        if (rank == 0 || rank > largest_rank + 1) {
            damaged("a chunked layout of rank " + std::to_string(rank));
        }
        c.skip(o + 4 * std::size_t{rank});
        return;
    }
    // Version 4: flags, rank, the bytes of an extent, extents, the index's type, its parameters and address.
    const unsigned flags = static_cast<unsigned>(c.number(1));
    const unsigned rank = static_cast<unsigned>(c.number(1));
    const unsigned extent_bytes = static_cast<unsigned>(c.number(1));
    if ((flags & ~3u) != 0 || rank == 0 || rank > largest_rank + 1 || extent_bytes == 0 || extent_bytes > 8) {
        damaged("a chunked layout of flags " + std::to_string(flags) + ", rank " + std::to_string(rank) +
                " and extents of " + std::to_string(extent_bytes) + " bytes");
    }
    c.skip(std::size_t{rank} * extent_bytes);
    const unsigned index = static_cast<unsigned>(c.number(1));
    switch (index) {
        case 1:  // single chunk: its filtered size and mask where filtered
            c.skip((flags & 2) != 0 ? l + 4 : 0);
            break;
        case 2:  // implicit
            break;
        case 3:  // fixed array: page bits
            c.skip(1);
            break;
        case 4:  // extensible array: five parameters
            c.skip(5);
            break;
        case 5:  // version 2 B-tree: node size, split and merge percents
            c.skip(6);
            break;
        default:
            damaged("a chunk index of an unknown type " + std::to_string(index));
    }
    c.skip(o);
}

void check_pipeline(byte_cursor& c) {
    const unsigned version = static_cast<unsigned>(c.number(1));
    const unsigned filters = static_cast<unsigned>(c.number(1));
    if (version < 1 || version > 2) {
        throw structure_fault("a filter pipeline message of version " + std::to_string(version));
    }
    if (filters > largest_filter_count) {
        damaged("a filter pipeline of " + std::to_string(filters) + " filters");
    }
    if (version == 1) {
        c.skip(6);
    }
    for (unsigned i = 0; i < filters; ++i) {
        const unsigned id = static_cast<unsigned>(c.number(2));
        const std::size_t name_size = version == 1 || id >= 256 ? c.number(2) : 0;
        c.skip(2);  // flags
        const std::size_t values = c.number(2);
        if (name_size != 0) {  // libhdf5 1.10 takes the name to its zero byte
            const unsigned char* name = c.take(name_size);
            if (std::find(name, name + name_size, 0) == name + name_size) {
                damaged("a filter's name runs past its length");
            }
        }
        c.skip(4 * values + (version == 1 && values % 2 != 0 ? 4 : 0));
    }
}

// The external file list: version 1, 3 reserved bytes, the slots allocated and
// used, the local heap of the names, then each slot's name offset, file offset and size.
void check_external_files(byte_cursor& c, const structure_reader& file) {
    const std::size_t l = file.length_size();
    if (c.number(1) != 1) {
        throw structure_fault("an external file list of another version");
    }
    c.skip(3);
    const std::uint64_t allocated = c.number(2);
    const std::uint64_t used = c.number(2);
    const std::uint64_t heap_address = file.address(c.take(file.address_size()));
    if (used > allocated) {
        damaged("an external file list uses more slots than it allocates");
    }
    const local_heap heap(file, heap_address);
    for (std::uint64_t i = 0; i < used; ++i) {
        if (heap.name_at(file.length(c.take(l))).empty()) {
            damaged("an external file list names a file with no name");
        }
        c.skip(2 * l);
    }
}

// The shared-message table message: version 0, the table's address, its index count.
void check_shared_table(byte_cursor& c, const structure_reader& file) {
    if (c.number(1) != 0) {
        throw structure_fault("a shared-message table message of another version");
    }
    const std::uint64_t table = file.address(c.take(file.address_size()));
    c.skip(1);
    if (table == undefined_address || !file.within(table, 4)) {
        damaged("the shared-message table lies outside the file");
    }
}

void check_btree_k(byte_cursor& c) {
    if (c.number(1) != 0) {
        throw structure_fault("a B-tree K message of another version");
    }
    for (int i = 0; i < 3; ++i) {
        if (c.number(2) == 0) {
            damaged("a B-tree K value of 0");
        }
    }
}

// The driver information message: version 0, the driver's name of 8 bytes, the size and the information.
void check_driver_info_message(byte_cursor& c) {
    if (c.number(1) != 0) {
        throw structure_fault("a driver information message of another version");
    }
    c.skip(8);
    c.skip(c.number(2));
}

// The file-space information: version 0 (strategy, threshold, the addresses
// of 6 free-space managers for the first strategy) or 1 (strategy,
// whether persistent, threshold, page size, page-end threshold, the end of
// allocation before the free-space managers, and their addresses where persistent).
void check_file_space(byte_cursor& c, const structure_reader& file) {
    const std::size_t o = file.address_size();
    const std::size_t l = file.length_size();
    const unsigned version = static_cast<unsigned>(c.number(1));
    if (version > 1) {
        throw structure_fault("a file-space information message of version " + std::to_string(version));
    }
    const unsigned strategy = static_cast<unsigned>(c.number(1));
    if (version == 0) {
        if (strategy == 0 || strategy > 4) {
            damaged("a file-space strategy " + std::to_string(strategy));
        }
        c.skip(l + (strategy == 1 ? 6 * o : 0));
        return;
    }
    const unsigned persistent = static_cast<unsigned>(c.number(1));
    c.skip(l);
    const std::uint64_t page_size = file.length(c.take(l));
    c.skip(2);
    const std::uint64_t end_before = file.address(c.take(o));
    if (strategy > 3 || persistent > 1 || page_size < 512 ||
        (end_before != undefined_address && end_before > file.end())) {
        damaged("the file-space information is not sound");
    }
    if (persistent != 0) {
        for (int i = 0; i < 12; ++i) {  // one free-space manager per kind of file space, small and large
            const std::uint64_t manager = file.address(c.take(o));
            if (manager != undefined_address && manager >= file.end()) {
                damaged("a free-space manager lies outside the file");
            }
        }
    }
}

// The metadata cache image: version 0, its block's address and size; the
// block begins "MDCI" and its version 0.
void check_cache_image(byte_cursor& c, const structure_reader& file) {
    if (c.number(1) != 0) {
        throw structure_fault("a metadata cache image message of another version");
    }
    const std::uint64_t address = file.address(c.take(file.address_size()));
    const std::uint64_t size = file.length(c.take(file.length_size()));
    if (size < 12 || !file.within(address, size)) {
        damaged("the metadata cache image lies outside the file");
    }
    std::vector<unsigned char> b;
    file.read(address, 5, b, "the metadata cache image");
    byte_cursor block(b.data(), b.size(), "the metadata cache image");
    if (!is_signature(block.take(4), "MDCI") || block.number(1) != 0) {
        damaged("the metadata cache image is not one");
    }
}

void check_message(const structure_reader& file, unsigned type, const unsigned char* data, std::size_t size) {
    byte_cursor c(data, size, "a header message");
    switch (type) {
        case dataspace_message:
            check_dataspace(c, file.length_size());
            break;
        case datatype_message:
            check_datatype(c, file, 0);
            break;
        case old_fill_message:
        case fill_message:
            check_fill_value(c, type == old_fill_message);
            break;
        case layout_message:
            check_layout(c, file);
            break;
        case pipeline_message:
            check_pipeline(c);
            break;
        case external_files_message:
            check_external_files(c, file);
            break;
        case shared_message_table_message:
            check_shared_table(c, file);
            break;
        case btree_k_message:
            check_btree_k(c);
            break;
        case driver_info_message:
            check_driver_info_message(c);
            break;
        case file_space_message:
            check_file_space(c, file);
            break;
        case cache_image_message:
            check_cache_image(c, file);
            break;
        default:
            break;
    }
}

// Calls check_message for every message of the header that `types` names,
// those flagged shared where they are stored.
template <typename Types>
void check_messages(const structure_reader& file, std::uint64_t address, Types types) {
    shared_messages shared(file);
    walk_object_header(file, address, [&](const header_message& m) {
        if (!types(m.type)) {
            return;
        }
        if ((m.flags & message_is_shared) != 0) {
            const std::vector<unsigned char> stored = shared.resolve(m.type, m.data, m.size, message_limit);
            check_message(file, m.type, stored.data(), stored.size());
        } else {
            check_message(file, m.type, m.data, m.size);
        }
    });
}

}  // namespace

void check_object_messages(const structure_reader& file, std::uint64_t address) {
    check_messages(file, address, [](unsigned type) {
        return type == dataspace_message || type == datatype_message || type == old_fill_message ||
               type == fill_message || type == layout_message || type == pipeline_message ||
               type == external_files_message;
    });
}

void check_extension_messages(const structure_reader& file, std::uint64_t address) {
    check_messages(file, address, [](unsigned type) {
        return type == shared_message_table_message || type == btree_k_message || type == driver_info_message ||
               type == file_space_message || type == cache_image_message;
    });
}

}  // namespace veltrix
