// The records of a version 2 B-tree ("BTHD", its nodes "BTIN" and "BTLF"):
// how dense storage indexes its links and attributes, and a fractal heap its
// huge objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "storage/hdf5/structure_reader.h"

namespace veltrix {

// Calls visit(record, record_size) for every record of the version 2 B-tree
// whose header lies at `address`, which must hold records of `type`: each node
// once, none deeper than the tree says, no more records than it counts.
// structure_fault for a header or a node that is not one of its kind, lies
// outside the file or fails its checksum, a tree of sizes that libhdf5 never
// writes ("the B-tree at <address> is damaged"), a node that holds more
// records than it can, and nodes that form a loop.
void walk_version2_btree(const structure_reader& file, std::uint64_t address, unsigned type,
                         const std::function<void(const unsigned char*, std::size_t)>& visit);

}  // namespace veltrix
