// The links of a group, read as the HDF5 file format lays them out.
#include "storage/hdf5/group_links.h"

#include <utility>

#include "storage/hdf5/fractal_heap.h"
#include "storage/hdf5/local_heap.h"
#include "storage/hdf5/object_header.h"
#include "storage/hdf5/symbol_table.h"
#include "storage/hdf5/version2_btree.h"

namespace veltrix {

namespace {

constexpr unsigned link_info_message = 0x02;
constexpr unsigned link_message = 0x06;
constexpr unsigned symbol_table_message = 0x11;
constexpr unsigned link_name_records = 5;  // of the B-tree that indexes dense links by their names' hashes
constexpr std::size_t name_hash_bytes = 4;
// The most bytes of a link message in a heap that are read: a name and a path of up to 64 KiB each.
constexpr std::size_t link_message_bytes = 2 * 65536 + 64;

std::string text(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The links of a symbol table: its B-tree and local heap, the addresses of
// the symbol-table message.
void add_symbol_table(const structure_reader& file, const superblock& s, const std::vector<unsigned char>& m,
                      std::vector<group_link>& out) {
    const std::size_t o = file.address_size();
    if (m.size() < 2 * o) {
        throw structure_damage("a symbol-table message is cut short");
    }
    byte_cursor c(m.data(), m.size(), "a symbol-table message");
    const std::uint64_t btree = file.address(c.take(o));
    const local_heap heap(file, file.address(c.take(o)));
    walk_symbol_table(file, btree, heap, s.group_leaf_k, s.group_internal_k,
                      [&](const symbol_table_entry& e) {
                          group_link link;
                          link.name = e.name;
                          link.type = e.is_soft ? group_link::kind::soft : group_link::kind::hard;
                          link.header = e.header;
                          link.soft = e.soft;
                          out.push_back(std::move(link));
                      });
}

// Dense links, from the link info message: version 0, flags, the largest
// creation order where tracked, the heap's address, the address of the
// B-tree of names and, where indexed, that of the B-tree of creation orders.
void add_dense_links(const structure_reader& file, const std::vector<unsigned char>& m, std::vector<group_link>& out) {
    const std::size_t o = file.address_size();
    byte_cursor c(m.data(), m.size(), "a link info message");
    if (c.number(1) != 0) {
        throw structure_fault("a link info message of another version");
    }
    const unsigned flags = static_cast<unsigned>(c.number(1));
    if ((flags & ~3u) != 0) {
        throw structure_damage("a link info message holds unknown flags");
    }
    if ((flags & 1) != 0) {
        c.skip(8);
    }
    const std::uint64_t heap_address = file.address(c.take(o));
    const std::uint64_t names = file.address(c.take(o));
    if ((flags & 2) != 0) {
        c.skip(o);
    }
    if (heap_address == undefined_address) {
        return;  // every link lies in the header
    }
    const fractal_heap heap(file, heap_address);
    walk_version2_btree(file, names, link_name_records, [&](const unsigned char* r, std::size_t n) {
        // The hash of the link's name, then the heap ID of its message.
        if (n < name_hash_bytes + heap.id_length()) {
            throw structure_damage("a record of dense links is cut short");
        }
        std::uint64_t length = 0;
        const std::vector<unsigned char> message = heap.object(r + name_hash_bytes, link_message_bytes, length);
        if (length > message.size()) {
            throw structure_fault("a link message in a heap is longer than 128 KiB");
        }
        out.push_back(parse_link_message(file, message.data(), message.size()));
    });
}

}  // namespace

group_link parse_link_message(const structure_reader& file, const unsigned char* p, std::size_t n) {
    // Version 1; flags: the size of the name's length (bits 0 and 1), then
    // whether a creation order, a link type and a character set are stored.
    byte_cursor c(p, n, "a link message");
    if (c.number(1) != 1) {
        throw structure_damage("a link message of another version");
    }
    const unsigned flags = static_cast<unsigned>(c.number(1));
    if ((flags & ~0x1fu) != 0) {
        throw structure_damage("a link message holds unknown flags");
    }
    const unsigned link_type = (flags & 0x08) != 0 ? static_cast<unsigned>(c.number(1)) : 0;
    if ((flags & 0x04) != 0) {
        c.skip(8);
    }
    if ((flags & 0x10) != 0) {
        c.skip(1);
    }
    const std::uint64_t name_size = c.number(std::size_t{1} << (flags & 3));
    if (name_size == 0 || name_size > c.left()) {
        throw structure_damage("a link message's name is empty or runs past it");
    }
    group_link link;
    link.name = text(c.take(name_size), name_size);
    if (link_type == 0) {
        link.header = file.address(c.take(file.address_size()));
    } else if (link_type == 1) {
        link.type = group_link::kind::soft;
        const std::size_t path_size = c.number(2);
        if (path_size == 0) {
            throw structure_damage("a soft link's path is empty");
        }
        link.soft = text(c.take(path_size), path_size);
    } else if (link_type >= 64) {
        link.type = group_link::kind::other;
        c.skip(c.number(2));
    } else {
        throw structure_damage("a link of an unknown type " + std::to_string(link_type));
    }
    return link;
}

std::vector<group_link> read_group_links(const structure_reader& file, const superblock& s, std::uint64_t header) {
    std::vector<group_link> links;
    std::vector<std::pair<unsigned, std::vector<unsigned char>>> storage;  // followed once the header is read
    walk_object_header(file, header, [&](const header_message& m) {
        if ((m.type == symbol_table_message || m.type == link_info_message || m.type == link_message) &&
            (m.flags & message_is_shared) != 0) {
            throw structure_damage("a group's message is flagged shared");
        }
        if (m.type == link_message) {
            links.push_back(parse_link_message(file, m.data, m.size));
        } else if (m.type == symbol_table_message || m.type == link_info_message) {
            storage.emplace_back(m.type, std::vector<unsigned char>(m.data, m.data + m.size));
        }
    });
    for (const auto& [type, bytes] : storage) {
        if (type == symbol_table_message) {
            add_symbol_table(file, s, bytes, links);
        } else {
            add_dense_links(file, bytes, links);
        }
    }
    return links;
}

}  // namespace veltrix
