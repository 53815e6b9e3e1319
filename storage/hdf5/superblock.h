// The superblock of an HDF5 file, found and read as the file format lays it
// out, before libhdf5 opens the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/hdf5/structure_reader.h"

namespace veltrix {

struct superblock {
    unsigned version = 0;
    std::uint64_t base = 0;  // the file offset of HDF5's address 0: where the superblock lies
    std::size_t address_size = 8;
    std::size_t length_size = 8;
    // A symbol-table node holds up to 2 * group_leaf_k entries, a node of a
    // group's B-tree up to 2 * group_internal_k children.
    unsigned group_leaf_k = 4;
    unsigned group_internal_k = 16;
    std::uint64_t end_of_file = 0;  // HDF5's end of file: the file's size, the user block counted
    std::uint64_t root_header = undefined_address;
    // The root group's symbol table as versions 0 and 1 cache it beside the root's header.
    std::uint64_t root_btree = undefined_address;
    std::uint64_t root_heap = undefined_address;
    std::uint64_t extension = undefined_address;
    std::uint64_t driver_info = undefined_address;
};

// Finds the superblock where HDF5 looks for it (at byte 0, 512, 1024 and each
// power of two after, within the file) in `file`, a reader of the whole file
// from its first byte, and reads it: structure_fault for a file without one
// or one of a version beyond 3, structure_damage for one that is not sound
// (sizes HDF5 never writes, a checksum that does not match, a group K of 0,
// the root's header beyond the end of the file).
superblock read_superblock(const structure_reader& file);

// The reader of the file's structures that the superblock describes, its
// addresses below the end of the file and within `file`.
structure_reader reader_of(const structure_reader& file, const superblock& s);

// The address of the superblock extension, or undefined_address, as the
// superblock at address 0 of `file` gives it: structure_fault "the superblock
// lies outside the file", or "the superblock is of version <v>" for a version
// beyond 3.
std::uint64_t superblock_extension(const structure_reader& file);

// The driver information block of versions 0 and 1, checked:
// structure_damage for one that is not sound or runs past the file.
void check_driver_info(const structure_reader& file, std::uint64_t address);

}  // namespace veltrix
