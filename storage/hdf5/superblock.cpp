// The superblock of an HDF5 file (versions 0 to 3) and the driver information
// block of versions 0 and 1, as the HDF5 file format lays them out.
#include "storage/hdf5/superblock.h"

#include <algorithm>
#include <string>
#include <vector>

namespace veltrix {

namespace {

constexpr unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

[[noreturn]] void damaged(const std::string& what) { throw structure_damage(what); }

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
    s.version = b[8];
    if (s.version > 3) {
        throw structure_fault("it is of version " + std::to_string(s.version));
    }
    s.address_size = s.version < 2 ? b[13] : b[9];
    s.length_size = s.version < 2 ? b[14] : b[10];
    if (!valid_field_size(s.address_size) || !valid_field_size(s.length_size)) {
        damaged("its sizes of addresses and lengths are " + std::to_string(s.address_size) + " and " +
                std::to_string(s.length_size) + " bytes");
    }
    const std::size_t o = s.address_size;
    const std::size_t l = s.length_size;
    // Versions 0 and 1: fixed fields, the group K values, flags (and for
    // version 1 the chunk K value), four addresses and the root's symbol
    // table entry. Versions 2 and 3: the sizes, flags, four addresses and a checksum.
    const std::size_t fixed = s.version == 0 ? 24 : s.version == 1 ? 28 : 12;
    const std::size_t entry = l + o + 4 + 4 + 16;
    const std::size_t size = fixed + 4 * o + (s.version < 2 ? entry : 4);
    if (!file.within(s.base, size)) {
        damaged("it is cut short");
    }
    file.read(s.base, size, b, "the superblock");
    const structure_reader fields(b.data(), b.size(), o, l);
    byte_cursor c(b.data(), b.size(), "the superblock");
    c.skip(fixed);
    if (s.version < 2) {
        s.group_leaf_k = static_cast<unsigned>(little_endian(b.data() + 16, 2));
        s.group_internal_k = static_cast<unsigned>(little_endian(b.data() + 18, 2));
        if (s.group_leaf_k == 0 || s.group_internal_k == 0 || (s.version == 1 && little_endian(b.data() + 24, 2) == 0)) {
            damaged("a B-tree K value of 0");
        }
        c.skip(o);  // the base address: HDF5 takes where the superblock lies
        s.extension = fields.address(c.take(o));
        s.end_of_file = fields.address(c.take(o));
        s.driver_info = fields.address(c.take(o));
        c.skip(l);  // the root entry's name offset
        s.root_header = fields.address(c.take(o));
        const std::uint64_t cache_type = c.number(4);
        c.skip(4);
        if (cache_type == 1) {  // the root's symbol table: its B-tree and local heap
            s.root_btree = fields.address(c.take(o));
            s.root_heap = fields.address(c.take(o));
        } else if (cache_type > 2) {
            damaged("its root entry caches an unknown kind " + std::to_string(cache_type));
        }
    } else {
        check_checksum(b.data(), size - 4, "the superblock");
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

void check_driver_info(const structure_reader& file, std::uint64_t address) {
    // Its version 0, 3 reserved bytes, the size of the driver's information,
    // the driver's name of 8 bytes and the information.
    std::vector<unsigned char> b;
    if (!file.within(address, 16)) {
        damaged("its driver information block lies outside the file");
    }
    file.read(address, 16, b, "the driver information block");
    if (b[0] != 0) {
        damaged("its driver information block is of version " + std::to_string(b[0]));
    }
    if (!file.within(address, 16 + little_endian(b.data() + 4, 4))) {
        damaged("its driver information block runs past the end of the file");
    }
}

}  // namespace veltrix
