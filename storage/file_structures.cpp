// HDF5's own structures read from an open file's descriptor, bounded by the file.
#include "storage/file_structures.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "storage/reading/file_extent.h"
#include "storage/hdf5/checksum.h"

namespace veltrix {

std::uint64_t little_endian(const unsigned char* p, std::size_t n) {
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

bool valid_field_size(std::size_t n) { return n == 2 || n == 4 || n == 8 || n == 16 || n == 32; }

// Reads through `descriptor`: an address is relative to `base`, so the file byte read is base plus
// address, and `end` is the number of readable bytes after `base`.
structure_reader::structure_reader(int descriptor, std::uint64_t base, std::uint64_t end, std::size_t address_size,
                                   std::size_t length_size)
    : descriptor_(descriptor), base_(base), end_(end), address_size_(address_size), length_size_(length_size) {}

// Reads from `bytes[0, n)` instead of a file; a non-null `memory_` makes `read` copy rather than
// call pread.
structure_reader::structure_reader(const unsigned char* bytes, std::uint64_t n, std::size_t address_size,
                                   std::size_t length_size)
    : memory_(bytes), end_(n), address_size_(address_size), length_size_(length_size) {}

// A narrower view with its own field sizes: `from` is clamped to `end_`, so a base past the end
// gives an empty view, and the end is clamped to what remains. Example: end_ 100, base 30, end 200
// gives from 30 and end_ 70.
structure_reader structure_reader::rebased(std::uint64_t base, std::uint64_t end, std::size_t address_size,
                                           std::size_t length_size) const {
    structure_reader r = *this;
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

// Needs an open descriptor and an allocation end at or after the user block; addresses then start
// at the user block. Example: user block 512, end of allocation 4096 gives base 512 and end 3584.
std::optional<structure_reader> structure_reader::of(const H5::H5Object& object) {
    const file_extent file = check_file_extent(object);
    if (file.descriptor < 0 || file.end_of_allocation < file.user_block) {
        return std::nullopt;
    }
    structure_reader r;
    r.descriptor_ = file.descriptor;
    r.base_ = file.user_block;
    r.end_ = file.end_of_allocation - file.user_block;
    // The sizes stay the same while a file is open; a copy of its creation
    // properties costs more than a small read, so they are asked for once per
    // open file (HDF5 never hands out a file's identifier again).
    struct file_sizes {
        hid_t file = H5I_INVALID_HID;
        std::size_t address = 0;
        std::size_t length = 0;
    };
    // Updated only when the sizes were read, so a failed lookup leaves `last.file` unequal to `f`
    // and `sized` false below.
    thread_local file_sizes last;
    const hid_t f = H5Iget_file_id(object.getId());
    if (f < 0) {
        return std::nullopt;
    }
    if (last.file != f) {
        const hid_t creation = H5Fget_create_plist(f);
        file_sizes sizes{f, 0, 0};
        if (creation >= 0 && H5Pget_sizes(creation, &sizes.address, &sizes.length) >= 0) {
            last = sizes;
        }
        if (creation >= 0) {
            H5Pclose(creation);
        }
    }
    const bool sized = last.file == f;
    // Releases the reference that H5Iget_file_id took, on every path after it succeeded.
    H5Fclose(f);
    r.address_size_ = last.address;
    r.length_size_ = last.length;
    if (!sized || !valid_field_size(r.address_size_) || !valid_field_size(r.length_size_)) {
        return std::nullopt;
    }
    return r;
}

void structure_reader::read(std::uint64_t address, std::uint64_t n, std::vector<unsigned char>& out,
                            const std::string& what) const {
    // Bounds are checked before `out` is touched, so a refused read leaves `out` as it was.
    if (!within(address, n)) {
        throw structure_fault(what + " lies outside the file");
    }
    out.resize(n);
    if (memory_ != nullptr) {
        std::copy(memory_ + address, memory_ + address + n, out.begin());
        return;
    }
    // pread may return fewer bytes than asked, so it loops; EINTR retries, while end of file
    // (zero) or any other error is the same fault as an address outside the file.
    for (std::uint64_t done = 0; done < n;) {
        const ssize_t got = pread(descriptor_, out.data() + done, n - done, static_cast<off_t>(base_ + address + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw structure_fault(what + " lies outside the file");
        }
        done += static_cast<std::uint64_t>(got);
    }
}

// An address field of all 0xff bytes is the undefined address; any other value at or above
// `beyond_every_file`, including the saturated UINT64_MAX of an over-long field, becomes
// `beyond_every_file`.
std::uint64_t structure_reader::address(const unsigned char* p) const {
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

// Byte 8 is the superblock version. The extension address is the address field after the one that
// starts at `at`. Example: version 2 with 8-byte addresses reads 8 bytes at 20.
std::uint64_t structure_reader::superblock_extension() const {
    std::vector<unsigned char> b;
    read(0, 12, b, "the superblock");
    const unsigned version = b[8];
    if (version > 3) {
        throw structure_fault("the superblock is of version " + std::to_string(version));
    }
    // Versions 0 and 1 keep it where the format first reserved a free-space address.
    const std::uint64_t at = version == 0 ? 24 : version == 1 ? 28 : 12;
    read(at + address_size_, address_size_, b, "the superblock");
    return address(b.data());
}

// Hashes the `n` bytes in reads of at most 1 MiB so the buffer stays bounded (2.5 MiB takes reads
// of 1, 1 and 0.5 MiB), then compares with the 4-byte little-endian checksum stored right after
// them. A mismatch is `structure_damage`, unlike the `structure_fault` of bytes outside the file.
void structure_reader::check_checksum(std::uint64_t address, std::uint64_t n, const std::string& what) const {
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

// `block` must hold `n` bytes followed by the 4-byte checksum.
void check_checksum(const unsigned char* block, std::size_t n, const std::string& what) {
    if (little_endian(block + n, 4) != lookup3(block, n)) {
        throw structure_damage("the checksum of " + what + " does not match");
    }
}

// `undefined_address` on any failure.
std::uint64_t object_header_address(const H5::H5Object& object) {
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info;
    if (H5Oget_info3(object.getId(), &info, H5O_INFO_BASIC) < 0) {
        return undefined_address;
    }
    const hid_t file = H5Iget_file_id(object.getId());
    if (file < 0) {
        return undefined_address;
    }
    haddr_t address = HADDR_UNDEF;
    const bool known = H5VLnative_token_to_addr(file, info.token, &address) >= 0;
    H5Fclose(file);
    return known && address != HADDR_UNDEF ? address : undefined_address;
#else
    H5O_info_t info;
    if (H5Oget_info2(object.getId(), &info, H5O_INFO_BASIC) < 0 || info.addr == HADDR_UNDEF) {
        return undefined_address;
    }
    return info.addr;
#endif
}

void byte_cursor::skip(std::size_t n) { take(n); }

// Written as `n > n_ - at_` so the test cannot overflow; it holds because `at_` only advances
// after passing it, keeping `at_ <= n_`.
const unsigned char* byte_cursor::take(std::size_t n) {
    if (n > n_ - at_) {
        throw structure_fault(what_ + " is cut short");
    }
    const unsigned char* p = p_ + at_;
    at_ += n;
    return p;
}

}  // namespace veltrix
