// The records of a version 2 B-tree, read as the HDF5 file format lays them out.
#include "storage/hdf5/version2_btree.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace veltrix {

namespace {

// libhdf5 makes nodes of 512 bytes for these trees; far larger ones are damage.
constexpr std::uint64_t largest_node_bytes = std::uint64_t{1} << 24;

// The sizes of one depth of a version 2 B-tree, as its writer computes them.
struct btree_level {
    std::uint64_t records = 0;        // at most in a node
    std::uint64_t all_records = 0;    // at most below a node, itself included
    std::size_t all_records_size = 0; // bytes of a count of all_records
};

struct btree_walk {
    const structure_reader* file;
    unsigned type;
    std::size_t node_size;
    std::size_t record_size;
    std::size_t count_size;  // bytes of a child's record count
    std::vector<btree_level> levels;
    std::uint64_t records_left;
    std::set<std::uint64_t> nodes;
    const std::function<void(const unsigned char*, std::size_t)>* visit;

    void node(std::uint64_t address, unsigned depth, std::uint64_t records) {
        if (!nodes.insert(address).second) {
            throw structure_fault("the nodes of a B-tree form a loop");
        }
        if (records > levels[depth].records || records > records_left) {
            throw structure_fault("a B-tree node holds more records than it can");
        }
        // "BTIN" or "BTLF", version 0, the type, the records, an internal
        // node's children (each its address, its record count and, deeper than
        // 1, the count of all records below it), and a checksum.
        const std::size_t o = file->address_size();
        const std::size_t total_size = depth > 1 ? levels[depth - 1].all_records_size : 0;
        const std::size_t pointer = o + count_size + total_size;
        const std::uint64_t bytes = 6 + records * record_size + (depth > 0 ? (records + 1) * pointer : 0);
        std::vector<unsigned char> b;
        file->read(address, bytes + 4, b, "a B-tree node");
        byte_cursor c(b.data(), b.size(), "a B-tree node");
        if (!is_signature(c.take(4), depth > 0 ? "BTIN" : "BTLF") || c.number(1) != 0 || c.number(1) != type) {
            throw structure_fault("a B-tree node is not one");
        }
        check_checksum(b.data(), b.size() - 4, "a B-tree node");
        records_left -= records;
        for (std::uint64_t i = 0; i < records; ++i) {
            (*visit)(c.take(record_size), record_size);
        }
        if (depth == 0) {
            return;
        }
        for (std::uint64_t i = 0; i <= records; ++i) {
            const std::uint64_t child = file->address(c.take(o));
            const std::uint64_t child_records = c.number(count_size);
            c.skip(total_size);
            node(child, depth - 1, child_records);
        }
    }
};

}  // namespace

void walk_version2_btree(const structure_reader& file, std::uint64_t address, unsigned type,
                         const std::function<void(const unsigned char*, std::size_t)>& visit) {
    const std::size_t o = file.address_size();
    const std::size_t l = file.length_size();
    // "BTHD", version 0, the type, the sizes of a node and of a record, the
    // depth, the split and merge percents, the root's address and record
    // count, the tree's record count; then a checksum.
    const std::size_t header_bytes = 4 + 1 + 1 + 4 + 2 + 2 + 1 + 1 + o + 2 + l;
    std::vector<unsigned char> b;
    file.read(address, header_bytes + 4, b, "a B-tree header");
    byte_cursor c(b.data(), b.size(), "a B-tree header");
    if (!is_signature(c.take(4), "BTHD") || c.number(1) != 0 || c.number(1) != type) {
        throw structure_fault("the B-tree at " + std::to_string(address) + " is not one of its kind");
    }
    check_checksum(b.data(), b.size() - 4, "a B-tree header");
    const std::size_t node_size = c.number(4);
    const std::size_t record_size = c.number(2);
    btree_walk w{&file, type, node_size, record_size, 0, {}, 0, {}, &visit};
    const unsigned depth = static_cast<unsigned>(c.number(2));
    c.skip(2);
    const std::uint64_t root = file.address(c.take(o));
    const std::uint64_t root_records = c.number(2);
    w.records_left = file.length(c.take(l));
    // A node holds a prefix (signature, version, type) and a checksum besides its records.
    if (w.record_size == 0 || w.node_size <= 10 + w.record_size ||
        w.node_size > std::min<std::uint64_t>(file.end(), largest_node_bytes) || depth > 64) {
        throw structure_fault("the B-tree at " + std::to_string(address) + " is damaged");
    }
    w.levels.resize(depth + 1);
    w.levels[0].records = (w.node_size - 10) / w.record_size;
    w.levels[0].all_records = w.levels[0].records;
    w.count_size = bytes_for(w.levels[0].records);
    for (unsigned d = 1; d <= depth; ++d) {
        const std::size_t pointer = o + w.count_size + (d > 1 ? w.levels[d - 1].all_records_size : 0);
        if (w.node_size < 10 + pointer + w.record_size + pointer) {
            throw structure_fault("the B-tree at " + std::to_string(address) + " is damaged");
        }
        btree_level& level = w.levels[d];
        level.records = (w.node_size - 10 - pointer) / (w.record_size + pointer);
        std::uint64_t below = 0;
        if (__builtin_mul_overflow(level.records + 1, w.levels[d - 1].all_records, &below) ||
            __builtin_add_overflow(below, level.records, &level.all_records)) {
            level.all_records = UINT64_MAX;
        }
        level.all_records_size = bytes_for(level.all_records);
    }
    if (root == undefined_address || w.records_left == 0) {
        return;  // an empty tree
    }
    w.node(root, depth, root_records);
}

}  // namespace veltrix
