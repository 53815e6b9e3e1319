// HDF5's own structures read from a file's descriptor or from bytes in memory,
// bounded by the end they are given.
#include "storage/hdf5/structure_reader.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "storage/hdf5/checksum.h"

namespace veltrix {

bool valid_field_size(std::size_t n) { return n == 2 || n == 4 || n == 8 || n == 16 || n == 32; }

std::size_t bytes_for(std::uint64_t v) {
    // Finds the highest set bit and counts whole bytes up to it: 255 has bit 7, so 7 / 8 + 1 = 1
    // byte; 256 has bit 8, so 2 bytes. Zero is handled apart because __builtin_clzll(0) is
    // undefined.
    return v == 0 ? 1 : static_cast<std::size_t>((63 - __builtin_clzll(v)) / 8 + 1);
}

// Compares exactly four bytes, so `s` must hold at least four characters and `p` at least four
// readable bytes.
bool is_signature(const unsigned char* p, const char* s) { return std::equal(s, s + 4, p); }

structure_reader::structure_reader(int descriptor, std::uint64_t base, std::uint64_t end, std::size_t address_size,
                                   std::size_t length_size)
    : descriptor_(descriptor), base_(base), end_(end), address_size_(address_size), length_size_(length_size) {}

structure_reader::structure_reader(const unsigned char* bytes, std::uint64_t n, std::size_t address_size,
                                   std::size_t length_size)
    : memory_(bytes), end_(n), address_size_(address_size), length_size_(length_size) {}

structure_reader structure_reader::rebased(std::uint64_t base, std::uint64_t end, std::size_t address_size,
                                           std::size_t length_size) const {
    structure_reader r = *this;
    // Clamping the base to end_ keeps end_ - from from wrapping; the new end is the smaller of the
    // one asked for and what remains, e.g. end_ 1000, base 600, end 800 gives 400.
    const std::uint64_t from = std::min(base, end_);
    r.end_ = std::min(end, end_ - from);
    if (memory_ != nullptr) {
        r.memory_ = memory_ + from;
    } else {
        r.base_ = base_ + from;
    }
    r.address_size_ = address_size;
    r.length_size_ = length_size;
    return r;
}

void structure_reader::read(std::uint64_t address, std::uint64_t n, std::vector<unsigned char>& out,
                            const std::string& what) const {
    // Checked before resizing, so a huge n from a damaged field is rejected without allocating.
    if (!within(address, n)) {
        throw structure_fault(what + " lies outside the file");
    }
    out.resize(n);
    if (memory_ != nullptr) {
        std::copy(memory_ + address, memory_ + address + n, out.begin());
        return;
    }
    // pread may return fewer bytes than asked, so it loops until all n arrive, retrying when a
    // signal interrupts it.
    for (std::uint64_t done = 0; done < n;) {
        const ssize_t got = pread(descriptor_, out.data() + done, n - done, static_cast<off_t>(base_ + address + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended before end_; like an error, it is reported as lying outside
        // the file.
        if (got <= 0) {
            throw structure_fault(what + " lies outside the file");
        }
        done += static_cast<std::uint64_t>(got);
    }
}

std::uint64_t structure_reader::address(const unsigned char* p) const {
    // All ones is tested on the raw bytes first, so it stays undefined_address while other large
    // values, including little_endian's saturated UINT64_MAX, become beyond_every_file.
    bool all_ones = true;
    for (std::size_t i = 0; i < address_size_; ++i) {
        all_ones = all_ones && p[i] == 0xff;
    }
    if (all_ones) {
        return undefined_address;
    }
    const std::uint64_t v = little_endian(p, address_size_);
    return v >= beyond_every_file ? beyond_every_file : v;
}

std::uint64_t structure_reader::length(const unsigned char* p) const { return little_endian(p, length_size_); }

void structure_reader::check_checksum(std::uint64_t address, std::uint64_t n, const std::string& what) const {
    // Hashes in 1 MiB windows, so a large block is never held whole; the hash is told the total
    // length up front.
    constexpr std::uint64_t window = std::uint64_t{1} << 20;
    lookup3_hash hash(n);
    std::vector<unsigned char> b;
    for (std::uint64_t done = 0; done < n; done += b.size()) {
        read(address + done, std::min(window, n - done), b, what);
        hash.add(b.data(), b.size());
    }
    read(address + n, 4, b, what);
    if (little_endian(b.data(), 4) != hash.value()) {
        throw structure_damage("the checksum of " + what + " does not match");
    }
}

void check_checksum(const unsigned char* block, std::size_t n, const std::string& what) {
    // The caller must supply n + 4 readable bytes.
    if (little_endian(block + n, 4) != lookup3(block, n)) {
        throw structure_damage("the checksum of " + what + " does not match");
    }
}

void byte_cursor::cut_short() const { throw structure_fault(std::string(what_) + " is cut short"); }

}  // namespace veltrix
