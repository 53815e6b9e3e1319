// Bytes of HDF5 metadata made by the tests of its readers, and the outcome of
// a read as one string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "storage/hdf5/checksum.h"
#include "storage/hdf5/structure_reader.h"

namespace veltrix_test {

constexpr std::uint64_t none = UINT64_MAX;

// A file's bytes, written at any place (the file grows to hold them).
struct file_bytes {
    std::vector<unsigned char> b;

    // `value` in n bytes, little-endian; bytes beyond the 8th are 0, except
    // that all ones (`none`) fills them all, as HDF5 stores an unset address.
    void put(std::size_t at, std::uint64_t value, std::size_t n) {
        if (b.size() < at + n) {
            b.resize(at + n);
        }
        for (std::size_t i = 0; i < n; ++i) {
            b[at + i] = i < 8 ? static_cast<unsigned char>(value >> (8 * i)) : value == none ? 0xff : 0;
        }
    }
    void put(std::size_t at, const std::string& text) {
        if (b.size() < at + text.size()) {
            b.resize(at + text.size());
        }
        std::memcpy(b.data() + at, text.data(), text.size());
    }
    // The checksum of the n bytes at `at`, in the 4 bytes after them.
    void put_checksum(std::size_t at, std::size_t n) { put(at + n, veltrix::lookup3(b.data() + at, n), 4); }
    veltrix::structure_reader reader(std::size_t o = 8, std::size_t l = 8) const { return {b.data(), b.size(), o, l}; }
};

// `value` as n little-endian bytes.
inline std::string field(std::uint64_t value, std::size_t n) {
    file_bytes f;
    f.put(0, value, n);
    return {f.b.begin(), f.b.end()};
}

// "sound" when `call` returns, the damage it throws, or "fault: " and the
// fault (a structure_fault that is not damage).
template <typename Call>
std::string damage_of(Call&& call) {
    try {
        call();
    } catch (const veltrix::structure_damage& e) {
        return e.what();
    } catch (const veltrix::structure_fault& e) {
        return std::string("fault: ") + e.what();
    }
    return "sound";
}

}  // namespace veltrix_test
