// Objects of an HDF5 fractal heap, read as the HDF5 file format lays them out.
#include "storage/hdf5/fractal_heap.h"

#include <algorithm>
#include <string>

#include "storage/hdf5/checksum.h"
#include "storage/hdf5/version2_btree.h"

namespace veltrix {

namespace {

constexpr unsigned huge_object_records = 1;  // B-tree records of a heap's huge objects, unfiltered

// log2 of a power of two; -1 for any other value.
int exact_log2(std::uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0 ? __builtin_ctzll(v) : -1;
}

}  // namespace

fractal_heap::fractal_heap(const structure_reader& file, std::uint64_t address) : file_(&file), address_(address) {
    const std::size_t o = file.address_size();
    const std::size_t l = file.length_size();
    std::vector<unsigned char> b;
    // The fields read below, then a checksum.
    const std::size_t header_bytes =
        4 + 1 + 2 + 2 + 1 + 4 + l + o + (5 * l + o) + 4 * l + 2 + l + l + 2 + 2 + o + 2;
    file.read(address, header_bytes, b, "a fractal heap header");
    byte_cursor c(b.data(), b.size(), "a fractal heap header");
    if (!is_signature(c.take(4), "FRHP") || c.number(1) != 0) {
        throw structure_fault("the fractal heap at " + std::to_string(address) + " is not one");
    }
    id_length_ = c.number(2);
    const std::uint64_t filter_length = c.number(2);
    checksummed_blocks_ = (c.number(1) & 2) != 0;
    const std::uint64_t largest_managed = c.number(4);
    c.skip(l);  // the next huge object's ID
    huge_btree_ = file.address(c.take(o));
    c.skip(5 * l + o);  // free space and its manager, the managed space and its objects
    c.skip(4 * l);      // sizes and counts of huge and tiny objects
    table_width_ = static_cast<unsigned>(c.number(2));
    start_block_ = file.length(c.take(l));
    largest_direct_block_ = file.length(c.take(l));
    heap_bits_ = static_cast<unsigned>(c.number(2));
    c.skip(2);  // the root indirect block's rows when it was made
    root_ = file.address(c.take(o));
    root_rows_ = static_cast<unsigned>(c.number(2));
    if (filter_length != 0) {
        throw structure_fault("the fractal heap at " + std::to_string(address) + " filters its objects");
    }
    file.check_checksum(address, header_bytes, "a fractal heap header");
    const int direct_log = exact_log2(largest_direct_block_);
    if (id_length_ < 1 || exact_log2(table_width_) < 0 || exact_log2(start_block_) < 0 || direct_log < 0 ||
        start_block_ > largest_direct_block_ || heap_bits_ == 0 || heap_bits_ > 128 || root_rows_ > 64 ||
        largest_managed == 0) {
        throw structure_fault("the fractal heap at " + std::to_string(address) + " is damaged");
    }
    offset_size_ = (heap_bits_ + 7) / 8;
    length_size_ = std::min<std::size_t>((static_cast<unsigned>(direct_log) + 7) / 8, bytes_for(largest_managed));
}

std::vector<unsigned char> fractal_heap::object(const unsigned char* id, std::size_t limit,
                                                std::uint64_t& length) const {
    byte_cursor c(id, id_length_, "a heap ID");
    const unsigned head = static_cast<unsigned>(c.number(1));  // its version and kind
    const unsigned kind = (head >> 4) & 3;
    if ((head >> 6) != 0) {
        throw structure_fault("a heap ID of version " + std::to_string(head >> 6));
    }
    if (kind == 0) {  // managed: an offset in the heap's space and a length
        const std::uint64_t offset = c.number(offset_size_);
        length = c.number(length_size_);
        return managed_object(offset, length, limit);
    }
    if (kind == 2) {  // tiny: its length less 1 (in 12 bits where the ID holds more than 18 bytes), then its bytes
        const bool extended = id_length_ > 18;
        length = (extended ? (std::uint64_t{head & 0x0fu} << 8 | c.number(1)) : (head & 0x0fu)) + 1;
        if (length > c.left()) {
            throw structure_fault("a tiny heap object is longer than its ID");
        }
        const unsigned char* p = c.take(length);
        return std::vector<unsigned char>(p, p + std::min<std::uint64_t>(length, limit));
    }
    if (kind != 1) {
        throw structure_fault("a heap ID of an unknown kind");
    }
    // Huge: an address and a length in the ID when they fit, else a key of the heap's B-tree.
    const std::size_t o = file_->address_size();
    const std::size_t l = file_->length_size();
    std::uint64_t address = 0;
    if (o + l <= c.left()) {
        address = file_->address(c.take(o));
        length = file_->length(c.take(l));
    } else {
        address = huge_object_address(c.number(std::min<std::size_t>(c.left(), 8)), length);
    }
    if (!file_->within(address, length)) {
        throw structure_fault("a huge heap object lies outside the file");
    }
    std::vector<unsigned char> out;
    file_->read(address, std::min<std::uint64_t>(length, limit), out, "a huge heap object");
    return out;
}

std::uint64_t fractal_heap::huge_object_address(std::uint64_t id, std::uint64_t& length) const {
    const std::size_t o = file_->address_size();
    const std::size_t l = file_->length_size();
    std::uint64_t address = undefined_address;
    if (huge_btree_ == undefined_address) {
        throw structure_fault("a huge heap object without the B-tree that finds it");
    }
    walk_version2_btree(*file_, huge_btree_, huge_object_records, [&](const unsigned char* r, std::size_t n) {
        byte_cursor record(r, n, "a record of huge heap objects");  // the object's address, length and ID
        const std::uint64_t record_address = file_->address(record.take(o));
        const std::uint64_t record_length = file_->length(record.take(l));
        if (file_->length(record.take(l)) == id && address == undefined_address) {
            address = record_address;
            length = record_length;
        }
    });
    if (address == undefined_address) {
        throw structure_fault("a huge heap object that its B-tree does not hold");
    }
    return address;
}

// The direct block that holds `offset`, found through the doubling table of
// indirect blocks: row 0 and row 1 hold blocks of the starting size, each row
// after twice the size of the row before; rows of blocks larger than the
// largest direct block hold indirect blocks.
std::vector<unsigned char> fractal_heap::managed_object(std::uint64_t offset, std::uint64_t length,
                                                        std::size_t limit) const {
    const std::size_t o = file_->address_size();
    const std::uint64_t width = table_width_;
    const unsigned direct_rows =
        static_cast<unsigned>(exact_log2(largest_direct_block_) - exact_log2(start_block_) + 2);
    std::uint64_t block = root_;
    std::uint64_t block_offset = 0;
    std::uint64_t block_size = start_block_;
    std::vector<unsigned char> b;
    for (unsigned rows = root_rows_, depth = 0; rows != 0; ++depth) {
        if (depth > 64 || block == undefined_address) {
            throw structure_fault("a heap object that its heap does not hold");
        }
        // Row r starts at width * start * 2^(r - 1) within the block, from row 1 on.
        const std::uint64_t relative = offset - block_offset;
        unsigned row = 0;
        std::uint64_t row_start = 0;
        std::uint64_t row_block = start_block_;
        for (;;) {
            std::uint64_t row_bytes = 0;
            if (__builtin_mul_overflow(width, row_block, &row_bytes) || row >= rows) {
                throw structure_fault("a heap object that its heap does not hold");
            }
            if (relative - row_start < row_bytes) {
                break;
            }
            row_start += row_bytes;
            if (row > 0 && __builtin_mul_overflow(row_block, 2, &row_block)) {
                throw structure_fault("a heap object that its heap does not hold");
            }
            ++row;
        }
        const std::uint64_t column = (relative - row_start) / row_block;
        // "FHIB" and the rest of a block's header, the children's addresses row by row, and a checksum.
        const std::uint64_t header = block_header_bytes();
        const std::uint64_t entries = static_cast<std::uint64_t>(rows) * width;
        if (entries > (file_->end() - header) / o) {
            throw structure_fault("an indirect block of a fractal heap lies outside the file");
        }
        file_->read(block, header + entries * o + 4, b, "an indirect block of a fractal heap");
        if (!is_signature(b.data(), "FHIB")) {
            throw structure_fault("an indirect block of a fractal heap is not one");
        }
        check_checksum(b.data(), b.size() - 4, "an indirect block of a fractal heap");
        byte_cursor c(b.data(), b.size(), "an indirect block of a fractal heap");
        c.skip(header + (row * width + column) * o);  // and the children before the one that holds the object
        block_offset += row_start + column * row_block;
        block = file_->address(c.take(o));
        block_size = row_block;
        if (row < direct_rows) {
            break;
        }
        const int child_rows = exact_log2(row_block) - exact_log2(start_block_ * width) + 1;
        if (child_rows <= 0 || child_rows > 64) {
            throw structure_fault("a heap object that its heap does not hold");
        }
        rows = static_cast<unsigned>(child_rows);
    }
    // "FHDB" and the rest of a block's header, a checksum where the heap
    // checksums its direct blocks, then the objects.
    const std::uint64_t header = block_header_bytes() + (checksummed_blocks_ ? 4 : 0);
    const std::uint64_t within = offset - block_offset;
    if (block == undefined_address || offset < block_offset || within < header || within > block_size ||
        length > block_size - within) {
        throw structure_fault("a heap object that its heap does not hold");
    }
    if (checksummed_blocks_) {  // over the whole block, its checksum taken as 0
        file_->read(block, block_size, b, "a direct block of a fractal heap");
        if (!is_signature(b.data(), "FHDB")) {
            throw structure_fault("a direct block of a fractal heap is not one");
        }
        byte_cursor c(b.data(), b.size(), "a direct block of a fractal heap");
        c.skip(block_header_bytes());
        const std::size_t checksum_at = c.at();
        const std::uint64_t checksum = c.number(4);
        std::vector<unsigned char> zeroed = b;
        std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(checksum_at),
                  zeroed.begin() + static_cast<std::ptrdiff_t>(c.at()), 0);
        if (checksum != lookup3(zeroed.data(), zeroed.size())) {
            throw structure_fault("the checksum of a direct block of a fractal heap does not match");
        }
        const auto first = b.begin() + static_cast<std::ptrdiff_t>(within);
        return std::vector<unsigned char>(first, first + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(length, limit)));
    }
    file_->read(block, 4, b, "a direct block of a fractal heap");
    if (!is_signature(b.data(), "FHDB")) {
        throw structure_fault("a direct block of a fractal heap is not one");
    }
    file_->read(block + within, std::min<std::uint64_t>(length, limit), b, "a heap object");
    return b;
}

// Indirect and direct blocks begin alike: a signature, version 0, the heap
// header's address and the block's offset in the heap.
std::uint64_t fractal_heap::block_header_bytes() const { return 4 + 1 + file_->address_size() + offset_size_; }

}  // namespace veltrix
