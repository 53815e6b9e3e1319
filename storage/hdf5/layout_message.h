// The layout message of a dataset's header: where the dataset keeps its values.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/hdf5/structure_reader.h"

namespace veltrix {

// Where a dataset keeps its values, from the layout message of its header:
// the stored bytes of a compact dataset, the address of a contiguous one's.
struct stored_layout {
    unsigned layout_class = 0;  // 0 compact, 1 contiguous, 2 chunked, 3 virtual
    std::vector<unsigned char> compact;
    std::uint64_t address = undefined_address;
};

// The first layout message of the header at `header_address`: structure_fault
// "the dataset's header holds no layout message", "a layout message of version
// <v>" for one beyond 5, "a layout message is cut short", or walk_object_header's.
stored_layout read_layout(const structure_reader& file, std::uint64_t header_address);

}  // namespace veltrix
