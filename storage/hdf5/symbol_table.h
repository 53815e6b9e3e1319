// The symbol table of a group of the original layout: a version 1 B-tree of
// "TREE" nodes whose leaves are symbol-table nodes ("SNOD"), the names of both
// in the group's local heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "storage/hdf5/local_heap.h"
#include "storage/hdf5/structure_reader.h"

namespace veltrix {

// One entry of a symbol-table node: a link to the object header at `header`,
// or a soft link whose path is `soft` (its header address is undefined).
struct symbol_table_entry {
    std::string name;
    std::uint64_t header = undefined_address;
    bool is_soft = false;
    std::string soft;
};

// A symbol-table entry as stored: the offset of its name in the group's local
// heap, its object header's address, the kind of what it caches (0 nothing, 1
// a group's B-tree and local heap, 2 a soft link's path) and the 16 bytes of
// what it caches, after 4 reserved bytes.
struct stored_symbol_entry {
    std::uint64_t name_offset = 0;
    std::uint64_t header = undefined_address;
    std::uint64_t cache_type = 0;
    const unsigned char* cached = nullptr;
};

// Bytes of a stored entry, in a file of these sizes of addresses and lengths.
std::size_t symbol_table_entry_bytes(std::size_t address_size, std::size_t length_size);

// The entry at the cursor, in the sizes of `file`: the cursor's structure_fault
// when fewer bytes than an entry's are left.
stored_symbol_entry read_symbol_table_entry(byte_cursor& c, const structure_reader& file);

// Calls visit for every entry of the symbol table whose B-tree lies at
// `btree`, its names in `heap`, each node once: structure_damage for a node
// that is not one, lies outside the file, holds more than 2K children or
// entries (K from the superblock), is reached twice or lies on the wrong
// level, and for a key or a name that the heap does not hold.
void walk_symbol_table(const structure_reader& file, std::uint64_t btree, const local_heap& heap,
                       unsigned leaf_k, unsigned internal_k,
                       const std::function<void(const symbol_table_entry&)>& visit);

}  // namespace veltrix
