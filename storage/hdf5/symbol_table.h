// The symbol table of a group of the original layout: a version 1 B-tree of
// "TREE" nodes whose leaves are symbol-table nodes ("SNOD"), the names of both
// in the group's local heap.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "storage/hdf5/structure_reader.h"
#include "storage/hdf5/local_heap.h"

namespace veltrix {

// One entry of a symbol-table node: a link to the object header at `header`,
// or a soft link whose path is `soft` (its header address is undefined).
struct symbol_table_entry {
    std::string name;
    std::uint64_t header = undefined_address;
    bool is_soft = false;
    std::string soft;
};

// Calls visit for every entry of the symbol table whose B-tree lies at
// `btree`, its names in `heap`, each node once: structure_damage for a node
// that is not one, lies outside the file, holds more than 2K children or
// entries (K from the superblock), is reached twice or lies on the wrong
// level, and for a key or a name that the heap does not hold.
void walk_symbol_table(const structure_reader& file, std::uint64_t btree, const local_heap& heap,
                       unsigned leaf_k, unsigned internal_k,
                       const std::function<void(const symbol_table_entry&)>& visit);

}  // namespace veltrix
