// A group's symbol table as the HDF5 file format lays it out: B-tree nodes of
// type 0 ("TREE", type, level, children used, two siblings, then keys and
// children by turns, the keys' names' offsets in the local heap), and
// symbol-table nodes ("SNOD", version 1, a reserved byte, entries used, then
// the entries: the name's offset, the header's address, the kind of what the
// entry caches, 4 reserved bytes and 16 bytes of what it caches).
#include "storage/hdf5/symbol_table.h"

#include <algorithm>
#include <set>
#include <vector>

namespace veltrix {

namespace {

constexpr unsigned cached_soft_link = 2;
// The depth of a B-tree of groups: each level holds at least one child.
constexpr unsigned deepest_level = 64;

struct symbol_table_walk {
    const structure_reader& file;
    const local_heap& heap;
    unsigned leaf_k;
    unsigned internal_k;
    const std::function<void(const symbol_table_entry&)>& visit;
    std::set<std::uint64_t> seen;

    void reached(std::uint64_t address) {
        if (address == undefined_address || !seen.insert(address).second) {
            throw structure_damage("a node of a group's symbol table is reached twice, or is not set");
        }
    }

    void tree_node(std::uint64_t address, int level) {
        reached(address);
        const std::size_t o = file.address_size();
        const std::size_t l = file.length_size();
        const std::uint64_t two_k = 2 * std::uint64_t{internal_k};
        const std::uint64_t size = 8 + 2 * o + (two_k + 1) * l + two_k * o;
        if (!file.within(address, size)) {
            throw structure_damage("a B-tree node of a group lies outside the file");
        }
        std::vector<unsigned char> b;
        file.read(address, size, b, "a B-tree node of a group");
        const int node_level = b[5];
        const std::uint64_t children = little_endian(b.data() + 6, 2);
        if (!std::equal(b.begin(), b.begin() + 4, "TREE") || b[4] != 0 || node_level > static_cast<int>(deepest_level) ||
            (level >= 0 && node_level != level) || children > two_k) {
            throw structure_damage("a B-tree node of a group is not sound");
        }
        const unsigned char* p = b.data() + 8 + 2 * o;
        for (std::uint64_t i = 0; i <= children; ++i, p += l + o) {
            heap.name_at(file.length(p));  // the key: the name of its child's last link
            if (i == children) {
                break;
            }
            const std::uint64_t child = file.address(p + l);
            if (node_level > 0) {
                tree_node(child, node_level - 1);
            } else {
                symbol_node(child);
            }
        }
    }

    void symbol_node(std::uint64_t address) {
        reached(address);
        const std::size_t o = file.address_size();
        const std::size_t l = file.length_size();
        const std::uint64_t entry = l + o + 4 + 4 + 16;
        const std::uint64_t size = 8 + 2 * std::uint64_t{leaf_k} * entry;
        if (!file.within(address, size)) {
            throw structure_damage("a symbol-table node lies outside the file");
        }
        std::vector<unsigned char> b;
        file.read(address, size, b, "a symbol-table node");
        const std::uint64_t count = little_endian(b.data() + 6, 2);
        if (!std::equal(b.begin(), b.begin() + 4, "SNOD") || b[4] != 1 || count > 2 * std::uint64_t{leaf_k}) {
            throw structure_damage("a symbol-table node is not sound");
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            const unsigned char* p = b.data() + 8 + i * entry;
            symbol_table_entry e;
            e.name = heap.name_at(file.length(p));
            e.header = file.address(p + l);
            const std::uint64_t cached = little_endian(p + l + o, 4);
            if (cached > cached_soft_link) {
                throw structure_damage("a symbol-table entry caches an unknown kind " + std::to_string(cached));
            }
            if (cached == cached_soft_link) {
                e.is_soft = true;
                e.soft = heap.name_at(little_endian(p + l + o + 8, 4));
            }
            visit(e);
        }
    }
};

}  // namespace

void walk_symbol_table(const structure_reader& file, std::uint64_t btree, const local_heap& heap,
                       unsigned leaf_k, unsigned internal_k,
                       const std::function<void(const symbol_table_entry&)>& visit) {
    symbol_table_walk walk{file, heap, leaf_k, internal_k, visit, {}};
    walk.tree_node(btree, -1);
}

}  // namespace veltrix
