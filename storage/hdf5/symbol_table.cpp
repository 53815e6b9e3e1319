// A group's symbol table as the HDF5 file format lays it out: B-tree nodes of
// type 0 ("TREE", type, level, children used, two siblings, then keys and
// children by turns, the keys' names' offsets in the local heap), and
// symbol-table nodes ("SNOD", version 1, a reserved byte, entries used, then
// the entries: the name's offset, the header's address, the kind of what the
// entry caches, 4 reserved bytes and 16 bytes of what it caches).
#include "storage/hdf5/symbol_table.h"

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
        byte_cursor c(b.data(), b.size(), "a B-tree node of a group");
        const unsigned char* signature = c.take(4);
        const std::uint64_t type = c.number(1);
        const int node_level = static_cast<int>(c.number(1));
        const std::uint64_t children = c.number(2);
        if (!is_signature(signature, "TREE") || type != 0 || node_level > static_cast<int>(deepest_level) ||
            (level >= 0 && node_level != level) || children > two_k) {
            throw structure_damage("a B-tree node of a group is not sound");
        }
        c.skip(2 * o);  // its siblings
        for (std::uint64_t i = 0; i <= children; ++i) {
            heap.name_at(file.length(c.take(l)));  // the key: the name of its child's last link
            if (i == children) {
                break;
            }
            const std::uint64_t child = file.address(c.take(o));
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
        const std::uint64_t size = 8 + 2 * std::uint64_t{leaf_k} * symbol_table_entry_bytes(o, l);
        if (!file.within(address, size)) {
            throw structure_damage("a symbol-table node lies outside the file");
        }
        std::vector<unsigned char> b;
        file.read(address, size, b, "a symbol-table node");
        byte_cursor c(b.data(), b.size(), "a symbol-table node");
        const unsigned char* signature = c.take(4);
        const std::uint64_t version = c.number(1);
        c.skip(1);
        const std::uint64_t count = c.number(2);
        if (!is_signature(signature, "SNOD") || version != 1 || count > 2 * std::uint64_t{leaf_k}) {
            throw structure_damage("a symbol-table node is not sound");
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            const stored_symbol_entry stored = read_symbol_table_entry(c, file);
            symbol_table_entry e;
            e.name = heap.name_at(stored.name_offset);
            e.header = stored.header;
            if (stored.cache_type > cached_soft_link) {
                throw structure_damage("a symbol-table entry caches an unknown kind " +
                                       std::to_string(stored.cache_type));
            }
            if (stored.cache_type == cached_soft_link) {  // the offset of its path in the heap
                e.is_soft = true;
                e.soft = heap.name_at(little_endian(stored.cached, 4));
            }
            visit(e);
        }
    }
};

}  // namespace

std::size_t symbol_table_entry_bytes(std::size_t address_size, std::size_t length_size) {
    return length_size + address_size + 4 + 4 + 16;
}

stored_symbol_entry read_symbol_table_entry(byte_cursor& c, const structure_reader& file) {
    stored_symbol_entry e;
    e.name_offset = file.length(c.take(file.length_size()));
    e.header = file.address(c.take(file.address_size()));
    e.cache_type = c.number(4);
    c.skip(4);
    e.cached = c.take(16);
    return e;
}

void walk_symbol_table(const structure_reader& file, std::uint64_t btree, const local_heap& heap,
                       unsigned leaf_k, unsigned internal_k,
                       const std::function<void(const symbol_table_entry&)>& visit) {
    symbol_table_walk walk{file, heap, leaf_k, internal_k, visit, {}};
    walk.tree_node(btree, -1);
}

}  // namespace veltrix
