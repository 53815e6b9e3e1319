// The readers of HDF5's heaps on bytes made here: objects of a fractal heap
// through its doubling table, the records of version 2 B-trees, and the
// objects of global heap collections that variable-length strings refer to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "storage/hdf5/checksum.h"
#include "storage/hdf5/fractal_heap.h"
#include "storage/hdf5/global_heap.h"
#include "storage/hdf5/structure_reader.h"
#include "storage/hdf5/version2_btree.h"
#include "tests/cpp/metadata_bytes.h"

using namespace veltrix;
using namespace veltrix_test;

namespace {

// ---------------------------------------------------------------- version 2 B-trees

// A B-tree header at `address`: records of `type` and `record_size` bytes in
// nodes of `node_size`, the root at `root` holding `root_records`, `records` in all.
struct btree_header {
    // The defaults describe a tree of type 5, the type the walk below asks for. Its root at 256 is
    // a leaf holding 3 of the 3 records, each record 8 bytes, in nodes of 64 bytes.
    unsigned type = 5;
    std::size_t node_size = 64;
    std::size_t record_size = 8;
    unsigned depth = 0;
    std::uint64_t root = 256;
    unsigned root_records = 3;
    std::uint64_t records = 3;
};

// The header is laid out as: signature, version 0, type, node size (4 bytes), record size (2),
// depth (2), two percentages, root address (o), root record count (2), total records (l). A
// checksum over all of these follows. With o = l = 8 the header spans 34 bytes and its checksum
// sits at 34 to 37.
void put_btree_header(file_bytes& f, std::size_t address, const btree_header& h, std::size_t o, std::size_t l) {
    f.put(address, "BTHD");
    f.put(address + 4, 0, 1);
    f.put(address + 5, h.type, 1);
    f.put(address + 6, h.node_size, 4);
    f.put(address + 10, h.record_size, 2);
    f.put(address + 12, h.depth, 2);
    f.put(address + 14, 100, 1);  // split and merge percentages
    f.put(address + 15, 40, 1);
    f.put(address + 16, h.root, o);
    f.put(address + 16 + o, h.root_records, 2);
    f.put(address + 18 + o, h.records, l);
    f.put_checksum(address, 18 + o + l);
}

// A node at `address`: a leaf ("BTLF") or an internal node ("BTIN") of
// records of `type`, `body` its records (and an internal node's children).
void put_node(file_bytes& f, std::size_t address, bool leaf, const std::string& body, unsigned type = 5) {
    // A node stores no count of its records. The reader takes the count from the header or the
    // parent's child pointer. The checksum covers the signature, version, type and body, and
    // follows right after them.
    f.put(address, leaf ? "BTLF" : "BTIN");
    f.put(address + 4, 0, 1);
    f.put(address + 5, type, 1);
    f.put(address + 6, body);
    f.put_checksum(address, 6 + body.size());
}

// Records of 8 bytes, each its number.
std::string records(std::uint64_t first, std::uint64_t last) {
    // Returns an empty string when first exceeds last.
    std::string out;
    for (std::uint64_t v = first; v <= last; ++v) {
        out += field(v, 8);
    }
    return out;
}

// A child pointer of a node of depth 1 in the trees here (nodes of 64 bytes,
// records of 8: a leaf holds up to 6, its count in 1 byte).
std::string child(std::uint64_t address, unsigned count, std::size_t o) { return field(address, o) + field(count, 1); }

// A tree of depth 1 at 0: the root at 256 holds record 3 between the leaves
// at 512 (records 1 and 2) and at 768 (4 and 5).
file_bytes two_leaves(std::size_t o, std::uint64_t first_child = 512, std::uint64_t second_child = 768,
                      unsigned second_count = 2) {
    // The total is the root's record 3 plus the first leaf's 2 plus the second leaf's count: 5 by
    // default.
    file_bytes f;
    btree_header h;
    h.depth = 1;
    h.root_records = 1;
    h.records = 3 + second_count;
    put_btree_header(f, 0, h, o, o);
    // The root's body holds its one record, then the two child pointers.
    put_node(f, 256, false, records(3, 3) + child(first_child, 2, o) + child(second_child, second_count, o));
    put_node(f, 512, true, records(1, 2));
    // A count other than 2 fills the second leaf with records 10 onward; a count of 7 writes 10 to
    // 16, one more than a 64-byte leaf holds ((64 - 10) / 8 = 6).
    put_node(f, 768, true, second_count == 2 ? records(4, 5) : records(10, 9 + second_count));
    return f;
}

// A tree of one leaf at 256 (records 1 to 3), its header as `change` leaves it.
file_bytes one_leaf(const std::function<void(btree_header&)>& change = [](btree_header&) {}) {
    // change is applied before the header is written, so the checksum covers the changed fields
    // and only the changed value can cause a fault.
    file_bytes f;
    btree_header h;
    change(h);
    put_btree_header(f, 0, h, 8, 8);
    put_node(f, 256, true, records(1, 3));
    return f;
}

}  // namespace

// Each row builds a file, walks the type-5 tree at 0, and compares the outcome. A sound row must
// also give exactly its listed records, so a node visited twice or a record skipped shows up as a
// mismatch.
TEST(Version2BTree, EachNodeOnceAndNoMoreRecordsThanItHolds) {
    struct row {
        std::string what;
        std::function<file_bytes()> make;
        std::string outcome;  // "sound", the damage, or "fault: " and the fault
        std::string records = "";  // of a sound tree, in order
        std::size_t o = 8;  // and l
    };
    std::vector<row> table = {
        {"a leaf of 3 records", [] { return one_leaf(); }, "sound", "1 2 3"},
        {"an empty tree",
         [] {
             // An unset root (all ones) with no records is an empty tree. The walk must report no
             // records and no fault.
             return one_leaf([](btree_header& h) {
                 h.root = none;
                 h.root_records = 0;
                 h.records = 0;
             });
         },
         "sound", ""},
        {"a leaf of more records than a node holds",
         [] {
             // The header agrees on 7 records, so only the capacity of the node can trigger the
             // fault. Seven records of 8 bytes exceed the 6 that fit in a 64-byte leaf.
             file_bytes f = one_leaf([](btree_header& h) { h.root_records = h.records = 7; });
             put_node(f, 256, true, records(1, 7));
             return f;
         },
         "fault: a B-tree node holds more records than it can"},
        {"a root of more records than the tree", [] { return one_leaf([](btree_header& h) { h.records = 2; }); },
         "fault: a B-tree node holds more records than it can"},
        {"a child of more records than a leaf holds", [] { return two_leaves(8, 512, 768, 7); },
         "fault: a B-tree node holds more records than it can"},
        {"a child that is the root", [] { return two_leaves(8, 256); }, "fault: the nodes of a B-tree form a loop"},
        {"two children that are one leaf", [] { return two_leaves(8, 512, 512); },
         "fault: the nodes of a B-tree form a loop"},
        {"of another type", [] { return one_leaf([](btree_header& h) { h.type = 2; }); },
         "fault: the B-tree at 0 is not one of its kind"},
        {"a leaf of another type",
         [] {
             // The leaf's type byte is 2, while the header and the walk expect 5.
             file_bytes f = one_leaf();
             put_node(f, 256, true, records(1, 3), 2);
             return f;
         },
         "fault: a B-tree node is not one"},
        {"a leaf without its signature",
         [] {
             // Writing "BTIN" where a leaf of depth 0 must be "BTLF" has to be refused even though
             // the checksum is valid.
             file_bytes f = one_leaf();
             put_node(f, 256, false, records(1, 3));
             return f;
         },
         "fault: a B-tree node is not one"},
        {"its header's checksum",
         [] {
             file_bytes f = one_leaf();
             // Byte 10 lies in the record size field, inside the checksummed span. With no "fault:
             // " prefix, the expected outcome comes from a structure_damage, not another
             // structure_fault.
             f.b[10] ^= 1;
             return f;
         },
         "the checksum of a B-tree header does not match"},
        {"a leaf's checksum",
         [] {
             file_bytes f = one_leaf();
             // Byte 262 is the first byte of record 1, inside the leaf's checksummed span.
             f.b[256 + 6] ^= 1;
             return f;
         },
         "the checksum of a B-tree node does not match"},
        {"a leaf outside the file", [] { return one_leaf([](btree_header& h) { h.root = 1 << 20; }); },
         "fault: a B-tree node lies outside the file"},
        {"a leaf cut short by the file's end",
         [] {
             file_bytes f = one_leaf();
             // The leaf is the last thing in the file, so dropping the final byte cuts its
             // checksum in half. The reader must report the node as outside the file and never
             // read past the end.
             f.b.resize(f.b.size() - 1);
             return f;
         },
         "fault: a B-tree node lies outside the file"},
        {"its header cut short",
         [] {
             file_bytes f = one_leaf();
             // Twenty bytes keep the signature and the first fields, but not the root address at
             // 16 or anything after it.
             f.b.resize(20);
             return f;
         },
         "fault: a B-tree header lies outside the file"},
        {"nodes too small for a record", [] { return one_leaf([](btree_header& h) { h.node_size = 18; }); },
         "fault: the B-tree at 0 is damaged"},
        {"records of 0 bytes", [] { return one_leaf([](btree_header& h) { h.record_size = 0; }); },
         "fault: the B-tree at 0 is damaged"},
        {"a depth of 65", [] { return one_leaf([](btree_header& h) { h.depth = 65; }); },
         "fault: the B-tree at 0 is damaged"},
        {"internal nodes too small for two children",
         [] {
             // The header is rewritten with 30-byte nodes over a sound two-leaf tree. Removing the
             // 10 bytes of signature, version, type and checksum leaves 20 bytes, but one record
             // and two 9-byte child pointers (as child() lays them out) need 26.
             file_bytes f = two_leaves(8);
             btree_header h;
             h.node_size = 30;
             h.depth = 1;
             h.root_records = 1;
             h.records = 5;
             put_btree_header(f, 0, h, 8, 8);
             return f;
         },
         "fault: the B-tree at 0 is damaged"},
    };
    // The sound two-leaf tree is repeated with addresses and lengths of 2 to 16 bytes. At 16
    // bytes, put() zero-fills the bytes past the 8th.
    for (std::size_t o : {2, 4, 8, 16}) {
        table.push_back({"a root over two leaves (addresses and lengths of " + std::to_string(o) + " bytes)",
                         [o] { return two_leaves(o); }, "sound", "1 2 3 4 5", o});
    }
    for (const row& r : table) {
        const file_bytes f = r.make();
        // The two sizes given to the reader must match the ones the bytes were written with.
        const structure_reader file = f.reader(r.o, r.o);
        std::vector<std::uint64_t> seen;
        EXPECT_EQ(damage_of([&] {
                      // Each record arrives as a pointer and a size. A record's value is its
                      // number, read little-endian.
                      walk_version2_btree(file, 0, 5, [&](const unsigned char* p, std::size_t n) {
                          EXPECT_EQ(n, 8u) << r.what;
                          seen.push_back(little_endian(p, 8));
                      });
                  }),
                  r.outcome)
            << r.what;
        // The records are sorted first, so the test does not depend on the order in which the walk
        // visits the leaves.
        if (r.outcome == "sound") {
            std::sort(seen.begin(), seen.end());
            std::string listed;
            for (std::uint64_t v : seen) {
                listed += (listed.empty() ? "" : " ") + std::to_string(v);
            }
            EXPECT_EQ(listed, r.records) << r.what;
        }
    }
}

namespace {

// ---------------------------------------------------------------- fractal heaps

// A fractal heap's header at 0, laid out as libhdf5 writes one but smaller: a
// doubling table of `width` 2 whose rows 0 to 2 hold direct blocks (of 64, 64
// and 128 bytes) and whose later rows indirect blocks, a heap of 16 bits
// (offsets of 2 bytes in a heap ID), managed objects of up to 100 bytes (their
// length in 1 byte).
struct heap_header {
    // The root is an indirect block of 4 rows. The ID length is 8 bytes. A filter length of 0
    // means no I/O filters. An unset huge-object B-tree address means huge objects must carry
    // their address in their ID.
    std::uint64_t root = 512;
    unsigned root_rows = 4;
    unsigned id_length = 8;
    unsigned filter_length = 0;
    bool checksummed = true;  // its direct blocks
    std::uint64_t huge_btree = none;
    unsigned width = 2;
};

// With o = l = 8, p starts at 22. The huge B-tree address is at 22, the free-space manager at 38,
// and the zeroed counters span 46 to 109. The table fields start at 110: width, starting block
// size 64, largest direct block 128, 16 heap bits, and 1 starting row. The root address is at 132,
// its row count at 140, and the checksum of the first 142 bytes at 142.
void put_heap_header(file_bytes& f, const heap_header& h, std::size_t o, std::size_t l) {
    f.put(0, "FRHP");
    f.put(4, 0, 1);
    f.put(5, h.id_length, 2);
    f.put(7, h.filter_length, 2);
    // Flag 2 marks the direct blocks as checksummed.
    f.put(9, h.checksummed ? 2 : 0, 1);
    f.put(10, 100, 4);  // the largest managed object
    std::size_t p = 14 + l;  // after the next huge object's ID
    f.put(p, h.huge_btree, o);
    p += o + l;  // the free space
    f.put(p, none, o);  // its manager
    p += o;
    f.put(p, 0, 8 * l);  // managed space and objects, huge and tiny objects
    p += 8 * l;
    f.put(p, h.width, 2);
    f.put(p + 2, 64, l);
    f.put(p + 2 + l, 128, l);
    f.put(p + 2 + 2 * l, 16, 2);
    f.put(p + 4 + 2 * l, 1, 2);  // the root's rows when it was made
    f.put(p + 6 + 2 * l, h.root, o);
    f.put(p + 6 + 2 * l + o, h.root_rows, 2);
    f.put_checksum(0, p + 8 + 2 * l + o);
}

// An indirect block at `address` for heap offset `offset`, its children's addresses row by row.
void put_indirect(file_bytes& f, std::size_t address, std::uint64_t offset, const std::vector<std::uint64_t>& children,
                  std::size_t o) {
    // The block holds: signature, version 0, the heap header's address (0), the block's heap
    // offset in 2 bytes (the 16-bit heap), then one o-byte address per child, then a checksum. The
    // entries run two per row. With width 2, rows 0 and 1 hold blocks of 64 bytes, row 2 blocks of
    // 128, and row 3 indirect blocks of 256.
    f.put(address, "FHIB");
    f.put(address + 4, 0, 1);
    f.put(address + 5, 0, o);
    f.put(address + 5 + o, offset, 2);
    for (std::size_t i = 0; i < children.size(); ++i) {
        f.put(address + 7 + o + i * o, children[i], o);
    }
    f.put_checksum(address, 7 + o + children.size() * o);
}

// A direct block of `size` bytes at `address` for heap offset `offset`, `object` at heap offset `object_at`.
void put_direct(file_bytes& f, std::size_t address, std::uint64_t offset, std::size_t size, std::uint64_t object_at,
                const std::string& object, bool checksummed, std::size_t o) {
    // The block is zero-filled first, so its version byte, padding and checksum field are all 0.
    // The object is written at its heap offset minus the block's offset. The checksum is then
    // taken over the whole block while its own field still reads 0.
    f.put(address, std::string(size, '\0'));
    f.put(address, "FHDB");
    f.put(address + 5, 0, o);
    f.put(address + 5 + o, offset, 2);
    f.put(address + object_at - offset, object);
    if (checksummed) {  // over the whole block, its checksum taken as 0
        f.put(address + 7 + o, lookup3(f.b.data() + address, size), 4);
    }
}

// Where the objects of the heap lie: [heap offset, the object].
const std::vector<std::pair<std::uint64_t, std::string>> heap_objects = {
    {32, "in row 0"}, {224, "in row 1"}, {424, "in row 2"}, {992, "in a block of row 3"}};

// The heap's root indirect block at 512, of 4 rows: in row 0 a direct block
// at 1024 (heap offsets 0 to 63), in row 1 one at 1088 (192 to 255), in row 2
// one at 1152 (384 to 511), in row 3 the indirect block at 1280 (768 to 1023)
// of 2 rows, whose second row holds a direct block at 1408 (960 to 1023).
file_bytes heap_of(const heap_header& h, std::size_t o = 8) {
    file_bytes f;
    put_heap_header(f, h, o, o);
    // Entries for heap offsets 0, 192, 384 and 768 are set; all others are unset. An offset that
    // lands on an unset entry is a block the heap never allocated.
    put_indirect(f, 512, 0, {1024, none, none, 1088, none, 1152, none, 1280}, o);
    put_direct(f, 1024, 0, 64, 32, "in row 0", h.checksummed, o);
    put_direct(f, 1088, 192, 64, 224, "in row 1", h.checksummed, o);
    put_direct(f, 1152, 384, 128, 424, "in row 2", h.checksummed, o);
    // This block covers 768 to 1023 in two rows of 64-byte blocks. Its fourth entry is row 1's
    // second block, which starts at offset 768 + 128 + 64 = 960.
    put_indirect(f, 1280, 768, {none, none, none, 1408}, o);
    put_direct(f, 1408, 960, 64, 992, "in a block of row 3", h.checksummed, o);
    return f;
}

file_bytes heap_of(const std::function<void(heap_header&)>& change) {
    heap_header h;
    change(h);
    return heap_of(h);
}

// A managed object's heap ID: its kind, offset and length, padded to `id_length`.
std::string managed_id(std::uint64_t offset, std::uint64_t length, std::size_t id_length = 8) {
    // Byte 0 holds version 0 and kind 0 (managed), followed by a 2-byte offset and a 1-byte
    // length. The length fits in one byte because managed objects are at most 100 bytes. The
    // resize only pads, so an id_length below 4 still yields 4 bytes.
    std::string id = field(0, 1) + field(offset, 2) + field(length, 1);
    id.resize(std::max(id.size(), id_length), '\0');
    return id;
}

std::string tiny_id(const std::string& object) {
    // 0x20 marks a tiny object, and the low bits hold its length minus 1: "tiny" gives 0x23. The
    // ID is padded or cut to 8 bytes, so an 8-byte object loses its last byte and cannot fit.
    std::string id = field(0x20 | (object.size() - 1), 1) + object;
    id.resize(8, '\0');
    return id;
}

std::string huge_id(std::uint64_t address, std::uint64_t length, std::size_t o) {
    // 0x10 marks a huge object whose address and length sit in the ID. With o = 8 that takes 1 + 8
    // + 8 = 17 bytes, which is why those rows set id_length to 17.
    return field(0x10, 1) + field(address, o) + field(length, o);
}

}  // namespace

// Each row opens the heap at 0 and looks up one ID. The outcome is the object's bytes, or the
// damage or fault string from damage_of.
TEST(FractalHeap, ObjectsThroughTheDoublingTableAndWithinTheirBlocks) {
    struct row {
        std::string what;
        std::function<file_bytes()> make;
        std::string id;
        std::string outcome;  // the object, or the fault
        std::size_t o = 8;  // and l
    };
    std::vector<row> table = {
        {"the root a direct block",
         [] {
             file_bytes f = heap_of([](heap_header& h) {
                 h.root = 1024;
                 h.root_rows = 0;
             });
             // With no rows, the root is itself the direct block for offsets 0 to 63.
             return f;
         },
         managed_id(32, 8), "in row 0"},
        {"an object to the end of its block", [] { return heap_of([](heap_header&) {}); }, managed_id(32, 32),
         std::string("in row 0") + std::string(24, '\0')},
        {"an object a byte past its block", [] { return heap_of([](heap_header&) {}); }, managed_id(32, 33),
         "fault: a heap object that its heap does not hold"},
        {"an object a byte past its block, the blocks without checksums",
         [] { return heap_of([](heap_header& h) { h.checksummed = false; }); }, managed_id(32, 33),
         "fault: a heap object that its heap does not hold"},
        {"an object past the direct block of an indirect block in row 3", [] { return heap_of([](heap_header&) {}); },
         managed_id(992, 40), "fault: a heap object that its heap does not hold"},
        {"an object within its block's header", [] { return heap_of([](heap_header&) {}); }, managed_id(4, 8),
         "fault: a heap object that its heap does not hold"},
        {"an object in a block not allocated", [] { return heap_of([](heap_header&) {}); }, managed_id(100, 8),
         "fault: a heap object that its heap does not hold"},
        {"an object beyond the root's rows", [] { return heap_of([](heap_header&) {}); }, managed_id(1100, 8),
         "fault: a heap object that its heap does not hold"},
        {"an object at the end of the root's rows", [] { return heap_of([](heap_header&) {}); }, managed_id(1024, 8),
         "fault: a heap object that its heap does not hold"},
        {"a heap ID too short for an offset and a length", [] { return heap_of([](heap_header& h) { h.id_length = 3; }); },
         managed_id(32, 8, 3), "fault: a heap ID is cut short"},
        {"a heap ID of version 1", [] { return heap_of([](heap_header&) {}); }, field(0x40, 1) + managed_id(32, 8).substr(1),
         "fault: a heap ID of version 1"},
        {"a heap ID of an unknown kind", [] { return heap_of([](heap_header&) {}); }, field(0x30, 1) + managed_id(32, 8).substr(1),
         "fault: a heap ID of an unknown kind"},
        {"a tiny object", [] { return heap_of([](heap_header&) {}); }, tiny_id("tiny"), "tiny"},
        {"a tiny object longer than its ID", [] { return heap_of([](heap_header&) {}); }, tiny_id("8 bytes!"),
         "fault: a tiny heap object is longer than its ID"},
        {"a huge object, its address in the ID",
         [] {
             // The huge object's address and length come straight from its 17-byte ID.
             file_bytes f = heap_of([](heap_header& h) { h.id_length = 17; });
             f.put(2048, "huge");
             return f;
         },
         huge_id(2048, 4, 8), "huge"},
        {"a huge object outside the file", [] { return heap_of([](heap_header& h) { h.id_length = 17; }); },
         huge_id(1 << 20, 4, 8), "fault: a huge heap object lies outside the file"},
        {"a huge object found through its B-tree",
         [] {
             // Here the ID holds only the key 7. The B-tree of type 1 at 2048 has one 24-byte
             // record mapping key 7 to 4 bytes at 2560.
             file_bytes f = heap_of([](heap_header& h) { h.huge_btree = 2048; });
             btree_header b;
             b.type = 1;
             b.record_size = 24;
             b.root = 2304;
             b.root_records = b.records = 1;
             put_btree_header(f, 2048, b, 8, 8);
             put_node(f, 2304, true, field(2560, 8) + field(4, 8) + field(7, 8), 1);  // address, length, ID
             f.put(2560, "huge");
             return f;
         },
         field(0x10, 1) + field(7, 7), "huge"},
        {"a huge object without the B-tree that finds it", [] { return heap_of([](heap_header&) {}); },
         field(0x10, 1) + field(7, 7), "fault: a huge heap object without the B-tree that finds it"},
        {"not a fractal heap",
         [] {
             file_bytes f = heap_of([](heap_header&) {});
             // Changing one byte of the signature must be caught as not a heap, before the
             // checksum is checked.
             f.put(0, "FRHQ");
             return f;
         },
         managed_id(32, 8), "fault: the fractal heap at 0 is not one"},
        {"its header's checksum",
         [] {
             file_bytes f = heap_of([](heap_header&) {});
             // The changed byte lies in the largest-object field, inside the checksummed span.
             f.b[10] ^= 1;
             return f;
         },
         managed_id(32, 8), "the checksum of a fractal heap header does not match"},
        {"its header cut short",
         [] {
             file_bytes f = heap_of([](heap_header&) {});
             // 100 bytes stop short of the 146-byte header.
             f.b.resize(100);
             return f;
         },
         managed_id(32, 8), "fault: a fractal heap header lies outside the file"},
        {"objects through I/O filters", [] { return heap_of([](heap_header& h) { h.filter_length = 4; }); },
         managed_id(32, 8), "fault: the fractal heap at 0 filters its objects"},
        {"a table of width 3", [] { return heap_of([](heap_header& h) { h.width = 3; }); }, managed_id(32, 8),
         "fault: the fractal heap at 0 is damaged"},
        {"its root outside the file", [] { return heap_of([](heap_header& h) { h.root = 1 << 20; }); },
         managed_id(32, 8), "fault: an indirect block of a fractal heap lies outside the file"},
        {"an indirect block without its signature",
         [] {
             file_bytes f = heap_of([](heap_header&) {});
             // Only offset 992 passes through the block at 1280, so that ID is the one that
             // reaches the replaced signature.
             f.put(1280, "FHDB");
             return f;
         },
         managed_id(992, 8), "fault: an indirect block of a fractal heap is not one"},
        {"an indirect block's checksum",
         [] {
             file_bytes f = heap_of([](heap_header&) {});
             // Byte 527 is the first byte of the root's first child address, so the lookup of 224
             // that goes through the root sees the checksum fail.
             f.b[512 + 7 + 8] ^= 1;
             return f;
         },
         managed_id(224, 8), "the checksum of an indirect block of a fractal heap does not match"},
        {"a direct block where row 3 holds indirect blocks",
         [] {
             file_bytes f = heap_of([](heap_header&) {});
             // The root's row-3 entry now points at the direct block at 1408. Read as an indirect
             // block, it carries the wrong signature.
             put_indirect(f, 512, 0, {1024, none, none, 1088, none, 1152, none, 1408}, 8);
             return f;
         },
         managed_id(992, 8), "fault: an indirect block of a fractal heap is not one"},
        {"a direct block without its signature",
         [] {
             file_bytes f = heap_of([](heap_header& h) { h.checksummed = false; });
             // Checksums are off, so the "FHIB" signature on a block the table says is direct is
             // the only thing that can catch it.
             f.put(1088, "FHIB");
             return f;
         },
         managed_id(224, 8), "fault: a direct block of a fractal heap is not one"},
        {"a direct block's checksum",
         [] {
             file_bytes f = heap_of([](heap_header&) {});
             // Byte 40 of the row-1 block lies past the object (32 to 39), in zero padding that
             // only the checksum covers. This fault carries the "fault: " prefix, unlike the
             // indirect block's checksum row.
             f.b[1088 + 40] ^= 1;
             return f;
         },
         managed_id(224, 8), "fault: the checksum of a direct block of a fractal heap does not match"},
    };
    // Each object wherever it lies in the doubling table, the blocks with and
    // without checksums, addresses and lengths of every size.
    for (std::size_t o : {2, 4, 8, 16}) {
        // This adds 4 offset sizes times checksums on or off times 4 objects, 32 sound rows in
        // all. Even with o = 16, the 27-byte header of a checksummed block ends before the
        // objects, which start 32 or 40 bytes into their blocks.
        for (bool checksummed : {true, false}) {
            for (const auto& [offset, object] : heap_objects) {
                table.push_back({object + (checksummed ? "" : ", the blocks without checksums") +
                                     " (addresses and lengths of " + std::to_string(o) + " bytes)",
                                 [o, checksummed] {
                                     heap_header h;
                                     h.checksummed = checksummed;
                                     return heap_of(h, o);
                                 },
                                 managed_id(offset, object.size()), object, o});
            }
        }
    }
    for (const row& r : table) {
        const file_bytes f = r.make();
        const structure_reader file = f.reader(r.o, r.o);
        std::vector<unsigned char> object;
        std::uint64_t length = 0;
        const std::string outcome = damage_of([&] {
            // The heap is opened inside damage_of, so faults in its header are caught there as
            // well as faults in the lookup.
            const fractal_heap heap(file, 0);
            object = heap.object(reinterpret_cast<const unsigned char*>(r.id.data()), 64, length);
        });
        // A sound lookup is compared by its bytes. Its reported length must also match them.
        EXPECT_EQ(outcome == "sound" ? std::string(object.begin(), object.end()) : outcome, r.outcome) << r.what;
        if (outcome == "sound") {
            EXPECT_EQ(length, r.outcome.size()) << r.what;
        }
    }
}

namespace {

// ---------------------------------------------------------------- global heap collections

// A collection at 64 of `size` bytes (lengths of l bytes): its header, then
// `objects` (index, bytes), each padded to 8 bytes after a header of its own
// (its index, a reference count, its size), then the free space to its end.
file_bytes collection(const std::vector<std::pair<unsigned, std::string>>& objects, std::uint64_t size,
                      std::size_t l = 8) {
    // This rounds 8 + l up to a multiple of 8: 16 for l of 2, 4 or 8, and 24 for l of 16.
    const std::size_t header = (8 + l + 7) / 8 * 8;  // of the collection, and of each object
    file_bytes f;
    f.put(64, "GCOL");
    f.put(64 + 4, 1, 1);
    f.put(64 + 8, size, l);
    std::size_t at = 64 + header;
    // With l = 8, "healthy" takes 16 + 8 bytes and "pulse-echo" 16 + 16. The objects end 72 bytes
    // into a 256-byte collection.
    for (const auto& [index, bytes] : objects) {
        f.put(at, index, 2);
        f.put(at + 2, 1, 2);
        f.put(at + 8, bytes.size(), l);
        f.put(at + header, bytes + std::string((bytes.size() + 7) / 8 * 8 - bytes.size(), '\0'));
        at += header + (bytes.size() + 7) / 8 * 8;
    }
    // The free-space object has index 0. Its size counts its own header: 256 - 72 = 184 here. It
    // is left out when fewer bytes than one header remain, as in the 72-byte collection.
    if (64 + size - at >= header) {
        f.put(at, 0, 2);
        f.put(at + 8, 64 + size - at, l);
    }
    // Writing the collection's last byte makes the file at least as long as the collection.
    f.put(64 + size - 1, 0, 1);
    return f;
}

// The two objects carry indexes 1 and 2.
const std::vector<std::pair<unsigned, std::string>> two_strings = {{1, "healthy"}, {2, "pulse-echo"}};

// The collection of two strings in 256 bytes, then `change` made to it.
file_bytes two_strings_changed(const std::function<void(file_bytes&)>& change) {
    file_bytes f = collection(two_strings, 256);
    change(f);
    return f;
}

}  // namespace

// Each row asks for the problem with one reference. Problems are returned, not thrown, so
// damage_of must always report "sound". A reference must claim exactly the object's unpadded size.
TEST(GlobalHeap, ReferencesMatchTheExactSizeOfObjectsWithinTheirCollection) {
    struct row {
        std::string what;
        std::function<file_bytes()> make;
        heap_reference reference;  // its length, the collection's address, the object's index
        std::string fault;  // "" for a reference that libhdf5 may follow
        std::size_t o = 8;  // and l
    };
    // Field offsets used in rows below: collection byte 8 holds the collection's size, 40 + 8 the
    // second object's size, and 72 + 8 the free space's size.
    std::vector<row> table = {
        {"the second string, after the first padded to 8 bytes", [] { return collection(two_strings, 256); },
         {10, 64, 2}, ""},
        {"claims its padded size", [] { return collection(two_strings, 256); }, {16, 64, 2},
         "claims 16 bytes of a heap object that holds 10"},
        {"claims fewer bytes", [] { return collection(two_strings, 256); }, {3, 64, 1},
         "claims 3 bytes of a heap object that holds 7"},
        {"a null string", [] { return file_bytes{}; }, {0, 0, 0}, ""},
        {"index 0, the free space", [] { return collection(two_strings, 256); }, {7, 64, 0},
         "refers to a heap object that its collection does not hold"},
        {"an index the collection does not hold", [] { return collection(two_strings, 256); }, {7, 64, 5},
         "refers to a heap object that its collection does not hold"},
        {"no free space, the objects filling the collection", [] { return collection(two_strings, 16 + 24 + 32); },
         {10, 64, 2}, ""},
        {"a collection outside the file", [] { return collection(two_strings, 256); }, {7, 1 << 20, 1},
         "refers to a heap collection outside the file"},
        {"a collection past the end of the file",
         [] { return two_strings_changed([](file_bytes& f) { f.put(64 + 8, 1 << 20, 8); }); }, {7, 64, 1},
         "refers to a heap collection that runs past the end of the file"},
        {"not a collection", [] { return two_strings_changed([](file_bytes& f) { f.put(64, "GCOM"); }); },
         {7, 64, 1}, "refers to a damaged heap collection"},
        {"a collection of version 2", [] { return two_strings_changed([](file_bytes& f) { f.put(64 + 4, 2, 1); }); },
         {7, 64, 1}, "refers to a damaged heap collection"},
        {"a collection smaller than its header",
         [] { return two_strings_changed([](file_bytes& f) { f.put(64 + 8, 8, 8); }); }, {7, 64, 1},
         "refers to a damaged heap collection"},
        // The second object claims 8 bytes more than the collection holds after it.
        {"an object past the end of its collection, the last in the file",
         [] {
             file_bytes f = collection(two_strings, 16 + 24 + 32);
             // The second object's header ends at 56 in a 72-byte collection, leaving 16 bytes,
             // but it claims 18. Its padded size, 24, is 8 bytes more.
             f.put(64 + 40 + 8, 10 + 8, 8);
             return f;
         },
         {7, 64, 1}, "refers to a damaged heap collection"},
        {"an object past the end of its collection, more of the file after it",
         [] {
             // After the second object's header, 256 - 56 = 200 bytes remain, and 208 is 8 past
             // them. The file then runs on to 4096, so the limit must come from the collection,
             // not the file's end.
             file_bytes f = two_strings_changed([](file_bytes& g) { g.put(64 + 40 + 8, 208, 8); });
             f.put(4095, 0, 1);
             return f;
         },
         {7, 64, 1}, "refers to a damaged heap collection"},
        {"an object of 2^64 - 1 bytes",
         [] { return two_strings_changed([](file_bytes& f) { f.put(64 + 40 + 8, none, 8); }); }, {7, 64, 1},
         "refers to a damaged heap collection"},
        {"free space of no size",
         [] { return two_strings_changed([](file_bytes& f) { f.put(64 + 72 + 8, 0, 8); }); }, {7, 64, 1},
         "refers to a damaged heap collection"},
        {"free space short of the collection's end",
         [] { return two_strings_changed([](file_bytes& f) { f.put(64 + 72 + 8, 256 - 72 - 8, 8); }); },
         {7, 64, 1}, "refers to a damaged heap collection"},
        {"the last of objects beyond the first MiB",
         [] {
             // Objects of 1000 to 1006 bytes pad to 1000 or 1008. With their headers they total
             // about 1.53 MB, inside 1,600,000 bytes and past the first MiB. The last object's
             // length is 1000 + 1500 % 7 = 1002.
             std::vector<std::pair<unsigned, std::string>> objects;
             for (unsigned i = 1; i <= 1500; ++i) {
                 objects.emplace_back(i, std::string(1000 + i % 7, 'x'));
             }
             return collection(objects, 1600000);
         },
         {1000 + 1500 % 7, 64, 1500}, ""},
    };
    // These sizes cover l = 2, 4 and 16; the default 8 is already in the table. The 16-byte size
    // also widens each object header to 24.
    for (std::size_t o : {2, 4, 16}) {
        table.push_back({"the first string (addresses and lengths of " + std::to_string(o) + " bytes)",
                         [o] { return collection(two_strings, 256, o); }, {7, 64, 1}, "", o});
        table.push_back({"claims its padded size (addresses and lengths of " + std::to_string(o) + " bytes)",
                         [o] { return collection(two_strings, 256, o); }, {8, 64, 1},
                         "claims 8 bytes of a heap object that holds 7", o});
    }
    for (const row& r : table) {
        const file_bytes f = r.make();
        const structure_reader file = f.reader(r.o, r.o);
        // The heap reader works over the file's bytes, and each reference is checked on its own.
        global_heap heap(file);
        std::string fault;
        EXPECT_EQ(damage_of([&] { fault = heap.problem(r.reference).value_or(""); }), "sound") << r.what;
        EXPECT_EQ(fault, r.fault) << r.what;
    }
}

// A stored reference is a 4-byte length, an o-byte collection address, and a 4-byte index, so its
// size is 8 + o. The file bytes are empty, since decoding needs only the sizes the reader was
// given.
TEST(GlobalHeap, ReferenceIsDecodedInTheFileSizes) {
    for (std::size_t o : {2, 4, 8, 16}) {
        const std::string stored = field(10, 4) + field(64, o) + field(2, 4);
        const file_bytes f;
        const structure_reader file = f.reader(o, o);
        ASSERT_EQ(heap_reference_size(file), stored.size()) << o;
        const heap_reference r = decode_heap_reference(file, reinterpret_cast<const unsigned char*>(stored.data()));
        EXPECT_EQ(r.length, 10u) << o;
        EXPECT_EQ(r.collection, 64u) << o;
        EXPECT_EQ(r.index, 2u) << o;
    }
}
