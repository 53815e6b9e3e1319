// The messages of an HDF5 object header (versions 1 and 2, with continuation
// blocks), and the messages it shares with other objects: committed datatypes
// and those of the shared-message table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "storage/hdf5/structure_reader.h"
#include "storage/hdf5/fractal_heap.h"

namespace veltrix {

constexpr unsigned datatype_message = 0x03;
constexpr unsigned layout_message = 0x08;
constexpr unsigned attribute_message = 0x0c;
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

// Where a dataset keeps its values, from the layout message of its header:
// the stored bytes of a compact dataset, the address of a contiguous one's.
struct stored_layout {
    unsigned layout_class = 0;  // 0 compact, 1 contiguous, 2 chunked, 3 virtual
    std::vector<unsigned char> compact;
    std::uint64_t address = undefined_address;
};
stored_layout read_layout(const structure_reader& file, std::uint64_t header_address);

// The messages that headers share, found where the shared message says.
class shared_messages {
public:
    explicit shared_messages(const structure_reader& file) : file_(&file) {}

    // The first bytes, at most `limit`, of the message of `type` that a shared
    // message (the data of a message flagged shared, or a shared datatype or
    // dataspace in an attribute) stands for.
    std::vector<unsigned char> resolve(unsigned type, const unsigned char* shared, std::size_t n, std::size_t limit);
    // The first bytes, at most `limit`, of the message of `type` whose ID in
    // the shared-message table's heap is `id` (n bytes).
    std::vector<unsigned char> table_message(unsigned type, const unsigned char* id, std::size_t n, std::size_t limit);

private:
    struct table_index {
        unsigned types = 0;  // bit t: messages of type t
        std::uint64_t heap = undefined_address;
    };
    const fractal_heap& table_heap(unsigned type);
    std::vector<unsigned char> committed(unsigned type, std::uint64_t address, std::size_t limit);

    const structure_reader* file_;
    std::optional<std::vector<table_index>> table_;
    std::map<std::uint64_t, fractal_heap> heaps_;
};

}  // namespace veltrix
