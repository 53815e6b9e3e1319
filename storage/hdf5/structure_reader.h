// Bounded readers of HDF5's own metadata, one structure per file in this
// folder: each reads a structure as the HDF5 file format lays it out, from a
// file's descriptor or from bytes in memory, never past the end it is given,
// so that damage is found before libhdf5 follows it. Nothing here calls
// libhdf5; the checks that do (storage/checks/) use these readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrix {

// A structure that the checks cannot follow: damaged, outside the file, or of
// a kind that libhdf5 never writes.
struct structure_fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Damage that no HDF5 release reads as sound (a loop of continuation blocks,
// an object header of more bytes than the file holds, a string without its end).
struct structure_damage : structure_fault {
    using structure_fault::structure_fault;
};

// All ones in the file: an address that is not set.
constexpr std::uint64_t undefined_address = UINT64_MAX;
// An address of 16 bytes at or beyond 2^64 decodes to this, beyond every file.
constexpr std::uint64_t beyond_every_file = UINT64_MAX - 1;

// The unsigned number in the n bytes at `p`, least significant first; one
// beyond 2^64 saturates. Inline: every field of every reader is read with it.
inline std::uint64_t little_endian(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= 8) {
            if (p[i] != 0) {
                return UINT64_MAX;  // beyond 2^64
            }
        } else {
            v |= std::uint64_t{p[i]} << (8 * i);
        }
    }
    return v;
}

// Whether HDF5 stores addresses or lengths in n bytes: 2, 4, 8, 16 or 32.
bool valid_field_size(std::size_t n);

// The fewest bytes that hold every value up to `v` (1 for 0): HDF5's size of
// a field sized by the largest value it may hold.
std::size_t bytes_for(std::uint64_t v);

// Whether the 4 bytes at `p` are the signature `s` ("OHDR", "HEAP", ...).
bool is_signature(const unsigned char* p, const char* s);

// Reads the structures of an HDF5 file, in HDF5's addresses (after the user
// block), never past the end that it is given: from a descriptor of the file,
// or from bytes in memory.
class structure_reader {
public:
    // The file open as `descriptor` (not owned), HDF5's address 0 at file
    // offset `base`, its addresses below `end`.
    structure_reader(int descriptor, std::uint64_t base, std::uint64_t end, std::size_t address_size,
                     std::size_t length_size);
    // n bytes in memory (not owned), address 0 at the first.
    structure_reader(const unsigned char* bytes, std::uint64_t n, std::size_t address_size, std::size_t length_size);

    std::size_t address_size() const { return address_size_; }
    std::size_t length_size() const { return length_size_; }
    std::uint64_t end() const { return end_; }

    // n bytes at `address` into `out`: structure_fault "<what> lies outside
    // the file" when they do not lie within it, or the file ends before them.
    void read(std::uint64_t address, std::uint64_t n, std::vector<unsigned char>& out, const std::string& what) const;
    // Whether [address, address + n) lies within the file.
    bool within(std::uint64_t address, std::uint64_t n) const { return address <= end_ && n <= end_ - address; }

    // An address or a length as the file stores them (address_size() or
    // length_size() bytes); lengths beyond 2^64 saturate.
    std::uint64_t address(const unsigned char* p) const;
    std::uint64_t length(const unsigned char* p) const;

    // A reader of the same bytes whose address 0 is this one's `base`, with
    // addresses below `end` that lie within this one, of the sizes given.
    structure_reader rebased(std::uint64_t base, std::uint64_t end, std::size_t address_size,
                             std::size_t length_size) const;

    // structure_damage "the checksum of <what> does not match" unless the 4
    // bytes at address + n hold the checksum of the n bytes at `address`.
    void check_checksum(std::uint64_t address, std::uint64_t n, const std::string& what) const;

private:
    const unsigned char* memory_ = nullptr;  // the bytes, when they are in memory
    int descriptor_ = -1;
    std::uint64_t base_ = 0;  // the file offset of HDF5's address 0
    std::uint64_t end_ = 0;
    std::size_t address_size_ = 8;
    std::size_t length_size_ = 8;
};

// structure_damage "the checksum of <what> does not match" unless the 4 bytes
// at block + n hold the checksum of the n bytes before them.
void check_checksum(const unsigned char* block, std::size_t n, const std::string& what);

// A cursor over bytes read from the file: structure_fault "<what> is cut
// short" when a field lies beyond them. `what` is a literal, so that a cursor
// costs nothing to make, one for each record of a node or object of a heap.
class byte_cursor {
public:
    byte_cursor(const unsigned char* p, std::size_t n, const char* what) : p_(p), n_(n), what_(what) {}
    std::size_t at() const { return at_; }
    std::size_t left() const { return n_ - at_; }
    void skip(std::size_t n) { take(n); }
    const unsigned char* take(std::size_t n) {
        if (n > n_ - at_) {
            cut_short();
        }
        const unsigned char* p = p_ + at_;
        at_ += n;
        return p;
    }
    std::uint64_t number(std::size_t n) { return little_endian(take(n), n); }

private:
    [[noreturn]] void cut_short() const;

    const unsigned char* p_;
    std::size_t n_;
    std::size_t at_ = 0;
    const char* what_;
};

}  // namespace veltrix
