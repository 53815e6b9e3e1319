// Objects of an HDF5 fractal heap ("FRHP"): where dense storage keeps its
// links and attributes, and the shared-message table its messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/hdf5/structure_reader.h"

namespace veltrix {

class fractal_heap {
public:
    // The heap whose header lies at `address`; structure_fault "the fractal
    // heap at <address> is not one", "... filters its objects" for a heap whose
    // objects pass through I/O filters (which libhdf5 never writes for these
    // heaps), "... is damaged" for sizes that libhdf5 never writes, or "a
    // fractal heap header lies outside the file"; structure_damage for a
    // header whose checksum does not match.
    fractal_heap(const structure_reader& file, std::uint64_t address);

    std::size_t id_length() const { return id_length_; }

    // The first bytes, at most `limit`, of the object whose heap ID is `id`
    // (id_length() bytes); `length` is set to the object's whole length.
    // structure_fault for an ID of another version or kind or one cut short,
    // "a heap object that its heap does not hold", a huge object outside the
    // file or that the heap's B-tree does not find, and an indirect or direct
    // block on the way that is not one, lies outside the file or fails its
    // checksum (an indirect block's is structure_damage).
    std::vector<unsigned char> object(const unsigned char* id, std::size_t limit, std::uint64_t& length) const;

private:
    std::vector<unsigned char> managed_object(std::uint64_t offset, std::uint64_t length, std::size_t limit) const;
    std::uint64_t huge_object_address(std::uint64_t id, std::uint64_t& length) const;
    std::uint64_t block_header_bytes() const;

    const structure_reader* file_;
    std::uint64_t address_ = 0;
    std::size_t id_length_ = 0;
    bool checksummed_blocks_ = false;
    std::uint64_t huge_btree_ = undefined_address;
    unsigned table_width_ = 0;
    std::uint64_t start_block_ = 0;
    std::uint64_t largest_direct_block_ = 0;
    unsigned heap_bits_ = 0;  // of the heap's address space (up to 128)
    std::uint64_t root_ = undefined_address;
    unsigned root_rows_ = 0;  // 0: the root is a direct block
    std::size_t offset_size_ = 0;  // bytes of an offset in the heap
    std::size_t length_size_ = 0;  // bytes of a managed object's length in a heap ID
};

}  // namespace veltrix
