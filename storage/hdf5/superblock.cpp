// The superblock of an HDF5 file (versions 0 to 3) and the driver information
// block of versions 0 and 1, as the HDF5 file format lays them out.
#include "storage/hdf5/superblock.h"

#include <algorithm>
#include <string>
#include <vector>

#include "storage/hdf5/symbol_table.h"

namespace veltrix {

namespace {

constexpr unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

[[noreturn]] void damaged(const std::string& what) { throw structure_damage(what); }

// Bytes of the superblock before its base address: versions 0 and 1 hold, after
// the signature, version, versions of other structures and the sizes, the group
// K values and flags, and version 1 the chunk K value; versions 2 and 3 the
// sizes and flags.
std::size_t fixed_fields_bytes(unsigned version) { return version == 0 ? 24 : version == 1 ? 28 : 12; }

// Where the superblock lies: HDF5 looks at byte 0, then at 512 and each power
// of two after, below the file's end.
std::uint64_t find_signature(const structure_reader& file) {
    std::vector<unsigned char> b;
    for (std::uint64_t at = 0; at < file.end() && file.within(at, sizeof signature); at = at == 0 ? 512 : 2 * at) {
        file.read(at, sizeof signature, b, "the superblock");
        if (std::equal(b.begin(), b.end(), signature)) {
            return at;
        }
        if (at > file.end() / 2) {
            break;
        }
    }
    throw structure_fault("the file holds no HDF5 superblock");
}

}  // namespace

superblock read_superblock(const structure_reader& file) {
    superblock s;
    s.base = find_signature(file);
    std::vector<unsigned char> b;
    file.read(s.base, std::min<std::uint64_t>(file.end() - s.base, 16), b, "the superblock");
    if (b.size() < 16) {
        damaged("it is cut short");
    }
    byte_cursor first(b.data(), b.size(), "the superblock");
    first.skip(sizeof signature);
    s.version = static_cast<unsigned>(first.number(1));
    if (s.version > 3) {
        throw structure_fault("it is of version " + std::to_string(s.version));
    }
    if (s.version < 2) {
        first.skip(4);  // the versions of the free-space storage, the root's entry and shared headers; reserved
    }
    s.address_size = first.number(1);
    s.length_size = first.number(1);
    if (!valid_field_size(s.address_size) || !valid_field_size(s.length_size)) {
        damaged("its sizes of addresses and lengths are " + std::to_string(s.address_size) + " and " +
                std::to_string(s.length_size) + " bytes");
    }
    const std::size_t o = s.address_size;
    const std::size_t l = s.length_size;
    // The fields before the base address, four addresses, then the root's
    // symbol-table entry (versions 0 and 1) or a checksum (versions 2 and 3).
    const std::size_t size =
        fixed_fields_bytes(s.version) + 4 * o + (s.version < 2 ? symbol_table_entry_bytes(o, l) : 4);
    if (!file.within(s.base, size)) {
        damaged("it is cut short");
    }
    const std::size_t fields_read = first.at();
    file.read(s.base, size, b, "the superblock");
    const structure_reader fields(b.data(), b.size(), o, l);
    byte_cursor c(b.data(), b.size(), "the superblock");
    c.skip(fields_read);
    if (s.version < 2) {
        c.skip(1);  // reserved
        s.group_leaf_k = static_cast<unsigned>(c.number(2));
        s.group_internal_k = static_cast<unsigned>(c.number(2));
        c.skip(4);  // flags
        const bool chunk_k_is_0 = s.version == 1 && c.number(2) == 0;
        if (s.version == 1) {
            c.skip(2);  // reserved
        }
        if (s.group_leaf_k == 0 || s.group_internal_k == 0 || chunk_k_is_0) {
            damaged("a B-tree K value of 0");
        }
        c.skip(o);  // the base address: HDF5 takes where the superblock lies
        s.extension = fields.address(c.take(o));
        s.end_of_file = fields.address(c.take(o));
        s.driver_info = fields.address(c.take(o));
        const stored_symbol_entry root = read_symbol_table_entry(c, fields);
        s.root_header = root.header;
        if (root.cache_type == 1) {  // the root's symbol table: its B-tree and local heap
            byte_cursor cached(root.cached, 16, "the superblock");
            s.root_btree = fields.address(cached.take(o));
            s.root_heap = fields.address(cached.take(o));
        } else if (root.cache_type > 2) {
            damaged("its root entry caches an unknown kind " + std::to_string(root.cache_type));
        }
    } else {
        check_checksum(b.data(), size - 4, "the superblock");
        c.skip(1);  // flags
        c.skip(o);
        s.extension = fields.address(c.take(o));
        s.end_of_file = fields.address(c.take(o));
        s.root_header = fields.address(c.take(o));
    }
    // The end of file counts the user block; the addresses start after it.
    if (s.end_of_file == undefined_address || s.end_of_file < s.base || s.root_header == undefined_address ||
        s.root_header >= s.end_of_file - s.base) {
        damaged("the root group's header lies beyond the end of the file");
    }
    return s;
}

structure_reader reader_of(const structure_reader& file, const superblock& s) {
    return file.rebased(s.base, s.end_of_file - s.base, s.address_size, s.length_size);
}

std::uint64_t superblock_extension(const structure_reader& file) {
    const std::size_t o = file.address_size();
    std::vector<unsigned char> b;
    // The fields before the base address of versions 2 and 3, which the others hold too.
    file.read(0, fixed_fields_bytes(2), b, "the superblock");
    byte_cursor c(b.data(), b.size(), "the superblock");
    c.skip(sizeof signature);
    const unsigned version = static_cast<unsigned>(c.number(1));
    if (version > 3) {
        throw structure_fault("the superblock is of version " + std::to_string(version));
    }
    // After the base address: versions 0 and 1 keep it where the format first
    // reserved a free-space address.
    file.read(fixed_fields_bytes(version) + o, o, b, "the superblock");
    return file.address(b.data());
}

void check_driver_info(const structure_reader& file, std::uint64_t address) {
    // Its version 0, 3 reserved bytes, the size of the driver's information,
    // the driver's name of 8 bytes and the information.
    std::vector<unsigned char> b;
    if (!file.within(address, 16)) {
        damaged("its driver information block lies outside the file");
    }
    file.read(address, 16, b, "the driver information block");
    byte_cursor c(b.data(), b.size(), "the driver information block");
    const unsigned version = static_cast<unsigned>(c.number(1));
    c.skip(3);
    const std::uint64_t size = c.number(4);
    if (version != 0) {
        damaged("its driver information block is of version " + std::to_string(version));
    }
    if (!file.within(address, 16 + size)) {
        damaged("its driver information block runs past the end of the file");
    }
}

}  // namespace veltrix
