// The messages that object headers share: committed datatypes, and the
// messages of the shared-message table ("SMTB"), kept in fractal heaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "storage/hdf5/fractal_heap.h"
#include "storage/hdf5/structure_reader.h"

namespace veltrix {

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
