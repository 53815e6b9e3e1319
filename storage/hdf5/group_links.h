// The links of a group, wherever its layout keeps them: a symbol table (the
// original layout), link messages in its header (compact), or a fractal heap
// of link messages indexed by a version 2 B-tree of their names' hashes (dense).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/hdf5/structure_reader.h"
#include "storage/hdf5/superblock.h"

namespace veltrix {

struct group_link {
    enum class kind : unsigned char { hard, soft, other };  // other: an external or user-defined link
    std::string name;
    kind type = kind::hard;
    std::uint64_t header = undefined_address;  // of a hard link's object
    std::string soft;                          // a soft link's path
};

// A link message (version 1): structure_damage for one that runs past its
// bytes, names no name, or holds an unknown flag.
group_link parse_link_message(const structure_reader& file, const unsigned char* p, std::size_t n);

// Every link of the group whose object header lies at `header`, each checked
// as libhdf5 would follow it: its symbol table, the B-tree and local heap that
// libhdf5 searches for a name (their nodes, keys and names), its link
// messages, or its dense storage (the fractal heap, the B-tree of names and
// every link message in the heap). structure_damage for what is not sound,
// structure_fault for a layout the checks do not read.
std::vector<group_link> read_group_links(const structure_reader& file, const superblock& s, std::uint64_t header);

}  // namespace veltrix
