// The checksum of HDF5's metadata blocks: Bob Jenkins' lookup3 hash
// ("hashlittle") of the block's bytes before its checksum, with 0 as the
// initial value, stored little-endian in the 4 bytes after them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltrix {

// lookup3 over a known number of bytes, fed in pieces of any size.
class lookup3_hash {
public:
    explicit lookup3_hash(std::uint64_t length);
    void add(const unsigned char* p, std::size_t n);
    // The hash, once all `length` bytes were added.
    std::uint32_t value() const;

private:
    std::uint32_t a_, b_, c_;
    unsigned char tail_[12] = {};
    std::size_t tail_size_ = 0;
};

std::uint32_t lookup3(const unsigned char* p, std::size_t n);

}  // namespace veltrix
