// The messages of an HDF5 object header: versions 1 and 2, with continuation
// blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "storage/hdf5/structure_reader.h"

namespace veltrix {

// Types of header messages.
constexpr unsigned dataspace_message = 0x01;
constexpr unsigned datatype_message = 0x03;
constexpr unsigned layout_message = 0x08;
constexpr unsigned attribute_message = 0x0c;
constexpr unsigned shared_message_table_message = 0x0f;
constexpr unsigned attribute_info_message = 0x15;

constexpr unsigned message_is_shared = 0x02;  // a header message's flag

struct header_message {
    unsigned type = 0;
    unsigned flags = 0;
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

// Calls visit for every message of the object header at `address`, in the
// order of its chunks: every continuation block once. structure_fault for a
// chunk outside the file or one that is not sound; structure_damage for
// continuation blocks that lead back to a chunk already read, or that hold
// more bytes than the file.
void walk_object_header(const structure_reader& file, std::uint64_t address,
                        const std::function<void(const header_message&)>& visit);

}  // namespace veltrix
