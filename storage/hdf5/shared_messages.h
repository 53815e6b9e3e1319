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
    // dataspace in an attribute) stands for: structure_fault "a shared message
    // of version <v> and kind <k>" for one it does not know, "a shared message
    // is cut short", "the committed object at <address> holds no message of
    // type <t>", or what walk_object_header and table_message throw.
    std::vector<unsigned char> resolve(unsigned type, const unsigned char* shared, std::size_t n, std::size_t limit);
    // The first bytes, at most `limit`, of the message of `type` whose ID in
    // the shared-message table's heap is `id` (n bytes): structure_fault "the
    // file shares messages but has no superblock extension" or "... no
    // shared-message table", "the shared-message table is not one" or "...
    // lies outside the file", "the shared-message table has no index for
    // messages of type <t>", "a shared message's heap ID is cut short", or
    // what superblock_extension, walk_object_header and fractal_heap throw;
    // structure_damage for a table whose checksum does not match.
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
