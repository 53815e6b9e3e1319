// Variable-length values' references into HDF5's global heap, checked against
// the heap objects they name before libhdf5 follows them: libhdf5 1.10
// allocates what a reference claims before it looks at the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "storage/hdf5/structure_reader.h"

namespace veltrix {

// A variable-length value as a file stores it: its length in elements, the
// address of a global heap collection and an object's index in it.
struct heap_reference {
    std::uint64_t length = 0;
    std::uint64_t collection = 0;
    std::uint64_t index = 0;
};

// Bytes of a stored reference in a file whose addresses take `address_size` bytes.
inline std::size_t heap_reference_size(std::size_t address_size) { return 4 + address_size + 4; }
inline std::size_t heap_reference_size(const structure_reader& file) { return heap_reference_size(file.address_size()); }
heap_reference decode_heap_reference(const structure_reader& file, const unsigned char* p);

// The global heap of one file, each collection read once.
class global_heap {
public:
    explicit global_heap(const structure_reader& file) : file_(&file) {}

    // What is wrong with the reference of a string (its length in bytes), as
    // the rest of a sentence that names the value ("claims 4294967295 bytes of
    // a heap object that holds 5"), or none when libhdf5 may follow it: a
    // reference to address 0 names no object; any other must name an object
    // of its collection that holds exactly its length (libhdf5 1.10 copies the
    // whole object into a buffer of that length, and reads the collection for
    // an empty string too). structure_fault "a heap collection lies outside
    // the file" when the file ends before the end that the reader was given.
    std::optional<std::string> problem(const heap_reference& r);

private:
    // The sizes of a collection's objects by index, or what is wrong with the collection.
    struct collection {
        std::map<std::uint64_t, std::uint64_t> sizes;
        std::optional<std::string> problem;
    };
    collection read_collection(std::uint64_t address) const;

    const structure_reader* file_;
    std::map<std::uint64_t, collection> collections_;
};

}  // namespace veltrix
