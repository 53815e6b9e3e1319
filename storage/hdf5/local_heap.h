// A local heap ("HEAP"), where a symbol-table group keeps the names of its
// links and an external file list the names of its files.
#pragma once

#include <cstdint>
#include <string>

#include "storage/hdf5/structure_reader.h"

namespace veltrix {

class local_heap {
public:
    // The heap at `address`: structure_damage for one that is not one, whose
    // data lies outside the file, or whose free list runs outside its data,
    // loops or names a block of no size (libhdf5 1.10 reads past the data
    // or loops for ever on those).
    local_heap(const structure_reader& file, std::uint64_t address);

    std::uint64_t data_size() const { return data_size_; }
    // The name at `offset` of the data, up to its zero byte: structure_damage
    // when no zero byte ends it within the data, structure_fault for one of
    // more than 64 KiB.
    std::string name_at(std::uint64_t offset) const;

private:
    const structure_reader* file_;
    std::uint64_t data_ = 0;
    std::uint64_t data_size_ = 0;
};

}  // namespace veltrix
