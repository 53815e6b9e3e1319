// Bob Jenkins' lookup3 hash (2006, public domain), as HDF5 checksums its metadata.
#include "storage/hdf5/checksum.h"

#include <cstring>

namespace veltrix {

namespace {

// Rotates left by k bits; every call here passes k from 4 to 25, so neither shift is by 32.
constexpr std::uint32_t rotate(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Mixes each full 12-byte block except the last, which add() holds back for final_mix.
void mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
    a -= c; a ^= rotate(c, 4); c += b;
    b -= a; b ^= rotate(a, 6); a += c;
    c -= b; c ^= rotate(b, 8); b += a;
    a -= c; a ^= rotate(c, 16); c += b;
    b -= a; b ^= rotate(a, 19); a += c;
    c -= b; c ^= rotate(b, 4); b += a;
}

void final_mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
    c ^= b; c -= rotate(b, 14);
    a ^= c; a -= rotate(c, 11);
    b ^= a; b -= rotate(a, 25);
    c ^= b; c -= rotate(b, 16);
    a ^= c; a -= rotate(c, 4);
    b ^= a; b -= rotate(a, 14);
    c ^= b; c -= rotate(b, 24);
}

// Reads up to 4 bytes little-endian, with absent high bytes as zero: bytes 01 02 give 0x0201.
std::uint32_t word(const unsigned char* p, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n && i < 4; ++i) {
        v |= std::uint32_t{p[i]} << (8 * i);
    }
    return v;
}

}  // namespace

// The length is folded into the seed, so value() is correct only after exactly that many bytes are
// added.
lookup3_hash::lookup3_hash(std::uint64_t length) {
    a_ = b_ = c_ = 0xdeadbeef + static_cast<std::uint32_t>(length);
}

void lookup3_hash::add(const unsigned char* p, std::size_t n) {
    while (n > 0) {
        // A full block is mixed only when more bytes follow, so the last block always reaches
        // value().
        if (tail_size_ == 12) {  // a whole block with more bytes after it: the last block is mixed apart
            a_ += word(tail_, 4);
            b_ += word(tail_ + 4, 4);
            c_ += word(tail_ + 8, 4);
            mix(a_, b_, c_);
            tail_size_ = 0;
        }
        const std::size_t take = n < 12 - tail_size_ ? n : 12 - tail_size_;
        std::memcpy(tail_ + tail_size_, p, take);
        tail_size_ += take;
        p += take;
        n -= take;
    }
}

std::uint32_t lookup3_hash::value() const {
    // Only when no bytes were added at all.
    if (tail_size_ == 0) {
        return c_;
    }
    // Tail bytes go to a, then b, then c: a 5-byte tail puts bytes 0-3 into a and byte 4 into b.
    std::uint32_t a = a_ + word(tail_, tail_size_);
    std::uint32_t b = b_ + (tail_size_ > 4 ? word(tail_ + 4, tail_size_ - 4) : 0);
    std::uint32_t c = c_ + (tail_size_ > 8 ? word(tail_ + 8, tail_size_ - 8) : 0);
    final_mix(a, b, c);
    return c;
}

std::uint32_t lookup3(const unsigned char* p, std::size_t n) {
    lookup3_hash h(n);
    h.add(p, n);
    return h.value();
}

}  // namespace veltrix
