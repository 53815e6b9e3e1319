// A local heap: "HEAP", version 0, 3 reserved bytes, the data's size, the
// offset of the first free block (1 for none), the data's address. A free
// block holds the offset of the next one and its own size.
#include "storage/hdf5/local_heap.h"

#include <algorithm>
#include <set>
#include <vector>

namespace veltrix {

namespace {

constexpr std::uint64_t no_free_block = 1;
constexpr std::uint64_t name_window_bytes = 256;
// Names longer than this are not looked at: each costs its length to find its end.
constexpr std::uint64_t longest_name_bytes = std::uint64_t{1} << 16;

}  // namespace

local_heap::local_heap(const structure_reader& file, std::uint64_t address) : file_(&file) {
    const std::size_t o = file.address_size();
    const std::size_t l = file.length_size();
    const std::uint64_t header_bytes = 4 + 1 + 3 + l + l + o;
    std::vector<unsigned char> b;
    if (!file.within(address, header_bytes)) {
        throw structure_damage("a local heap lies outside the file");
    }
    file.read(address, header_bytes, b, "a local heap");
    byte_cursor c(b.data(), b.size(), "a local heap");
    if (!is_signature(c.take(4), "HEAP") || c.number(1) != 0) {
        throw structure_damage("a local heap is not one");
    }
    c.skip(3);
    data_size_ = file.length(c.take(l));
    std::uint64_t free_block = file.length(c.take(l));
    data_ = file.address(c.take(o));
    if (data_ == undefined_address || !file.within(data_, data_size_)) {
        throw structure_damage("the data of a local heap lies outside the file");
    }
    std::set<std::uint64_t> seen;
    while (free_block != no_free_block) {
        if (free_block > data_size_ || 2 * l > data_size_ - free_block || !seen.insert(free_block).second) {
            throw structure_damage("the free list of a local heap runs outside its data or loops");
        }
        file.read(data_ + free_block, 2 * l, b, "a local heap");
        byte_cursor block(b.data(), b.size(), "a local heap");
        const std::uint64_t next = file.length(block.take(l));
        const std::uint64_t size = file.length(block.take(l));
        if (next == 0 || size > data_size_ - free_block) {
            throw structure_damage("a free block of a local heap is not sound");
        }
        free_block = next;
    }
}

std::string local_heap::name_at(std::uint64_t offset) const {
    std::string name;
    std::vector<unsigned char> b;
    for (std::uint64_t at = offset; at < data_size_; at += b.size()) {
        if (at - offset > longest_name_bytes) {
            throw structure_fault("a name in a local heap is longer than 64 KiB");
        }
        file_->read(data_ + at, std::min(name_window_bytes, data_size_ - at), b, "a local heap");
        const auto end = std::find(b.begin(), b.end(), 0);
        name.append(b.begin(), end);
        if (end != b.end()) {
            return name;
        }
    }
    throw structure_damage("a name in a local heap runs past its data");
}

}  // namespace veltrix
