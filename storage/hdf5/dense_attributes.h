// The attributes of an object in dense storage: the attribute info message
// gives a fractal heap of attribute messages and the version 2 B-tree that
// indexes them by name.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "storage/hdf5/shared_messages.h"
#include "storage/hdf5/structure_reader.h"

namespace veltrix {

// Calls visit with the first bytes, at most attribute_prefix_bytes, of every
// attribute message in the dense storage that the attribute info message in
// `info` (n bytes) describes, in the order of the B-tree's records; a shared
// one's record holds its ID in the shared-message table's heap instead.
// Nothing when every attribute lies in the header. structure_fault "an
// attribute info message is cut short", "a record of dense attributes is cut
// short", or what fractal_heap, walk_version2_btree and shared_messages
// throw.
void walk_dense_attributes(const structure_reader& file, shared_messages& shared, const unsigned char* info,
                           std::size_t n, const std::function<void(const std::vector<unsigned char>&)>& visit);

}  // namespace veltrix
