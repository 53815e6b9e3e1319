// The readers of HDF5's metadata structures on bytes made here: the checksum,
// the superblock, local heaps and symbol tables, sound and damaged.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/hdf5/checksum.h"
#include "storage/hdf5/local_heap.h"
#include "storage/hdf5/structure_reader.h"
#include "storage/hdf5/superblock.h"
#include "storage/hdf5/symbol_table.h"
#include "tests/cpp/metadata_bytes.h"

using namespace veltrix;
using namespace veltrix_test;

namespace {

// The file signature that read_superblock searches for, built with an explicit length of 8 so the
// string holds exactly those bytes.
const std::string signature("\x89HDF\r\n\x1a\n", 8);

// A superblock of version 0 at `at`: sizes o and l, group K values 4 and 16,
// the end of the file `end`, the root's header at 96 + at with its symbol table cached.
file_bytes version0(std::size_t at, std::size_t o, std::size_t l, std::uint64_t end) {
    file_bytes f;
    f.put(at, signature);
    f.put(at + 8, 0, 5);  // versions of the superblock, free space, root entry, reserved, shared headers
    f.put(at + 13, o, 1);
    f.put(at + 14, l, 1);
    f.put(at + 16, 4, 2);
    f.put(at + 18, 16, 2);
    std::size_t p = at + 24;
    // These are the base address 0, an undefined free-space address, the end-of-file address `end`
    // and an undefined driver-information address, each o bytes wide; with o = 8 they fill 24..56.
    for (std::uint64_t address : {std::uint64_t{0}, none, end, none}) {
        f.put(p, address, o);
        p += o;
    }
    // The root's entry follows: the name offset (written l bytes wide here), the header address,
    // cache type 1, 4 reserved bytes, then the scratch pad's B-tree and heap addresses. With o = l
    // = 8 it spans 56..96 and ends where the root's header starts.
    f.put(p, 0, l);
    f.put(p + l, 96, o);
    f.put(p + l + o, 1, 4);
    f.put(p + l + o + 8, 136, o);
    f.put(p + l + o + 8 + o, 680, o);
    f.put(at + 96 + 64, 0, 1);  // room for the root's header
    return f;
}

// A superblock of version 2 (offsets and lengths of 8 bytes), its checksum right.
file_bytes version2(std::uint64_t root) {
    file_bytes f;
    f.put(0, signature);
    f.put(8, 2, 1);
    f.put(9, 8, 1);
    f.put(10, 8, 1);
    f.put(11, 0, 1);
    f.put(12, 0, 8);
    f.put(20, none, 8);
    f.put(28, 4096, 8);
    f.put(36, root, 8);
    // The checksum covers the 44 bytes before it, so the superblock ends at 48, where the sound
    // version 2 rows put the root's header.
    f.put(44, lookup3(f.b.data(), 44), 4);
    // Stretches the bytes to 4096, the end-of-file address written at 28.
    f.put(4095, 0, 1);
    return f;
}

}  // namespace

TEST(MetadataChecksum, IsLookup3InAnyPieces) {
    const std::string score = "Four score and seven years ago";
    EXPECT_EQ(lookup3(nullptr, 0), 0xdeadbeefu);  // Bob Jenkins' own test values
    EXPECT_EQ(lookup3(reinterpret_cast<const unsigned char*>(score.data()), score.size()), 0x17770551u);
    std::vector<unsigned char> bytes(41);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(37 * i + 11);
    }
    // Every length from 0 to 41 is fed in pieces of 1, 5, 12 and 13 bytes. 12 is lookup3's block
    // and 13 makes pieces straddle blocks. 41 = 3 × 12 + 5, so a tail is left over.
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        for (std::size_t piece : {1, 5, 12, 13}) {
            // The whole length is given before any piece, since lookup3 mixes the length into its
            // starting state.
            lookup3_hash hash(n);
            for (std::size_t at = 0; at < n; at += piece) {
                // The last piece is shortened: for n = 41 and pieces of 12 they are 12, 12, 12 and
                // 5.
                hash.add(bytes.data() + at, std::min(piece, n - at));
            }
            EXPECT_EQ(hash.value(), lookup3(bytes.data(), n)) << n << " bytes in pieces of " << piece;
        }
    }
}

TEST(Superblock, IsFoundAndCheckedBeforeItIsTrusted) {
    struct row {
        const char* what;
        std::function<file_bytes()> make;
        std::string outcome;  // "sound", the damage, or "fault: " and the fault
        std::uint64_t base = 0;
    };
    // Each row builds fresh bytes. The outcome is the string damage_of gives for the read, "sound"
    // when the read finds nothing wrong.
    const std::vector<row> table = {
        {"version 0", [] { return version0(0, 8, 8, 4096); }, "sound"},
        {"behind a user block of 512 bytes", [] { return version0(512, 8, 8, 4096); }, "sound", 512},
        {"offsets and lengths of 4 bytes", [] { return version0(0, 4, 4, 4096); }, "sound"},
        {"offsets and lengths of 2 bytes", [] { return version0(0, 2, 2, 4096); }, "sound"},
        {"lengths of 16 bytes", [] { return version0(0, 8, 16, 4096); }, "sound"},
        // The root entry's 16 bytes cannot cache two addresses of 16 (libhdf5 would read past them).
        {"offsets of 16 bytes", [] { return version0(0, 16, 8, 4096); }, "fault: the superblock is cut short"},
        {"sizes of 3 bytes", [] { return version0(0, 3, 8, 4096); },
         "its sizes of addresses and lengths are 3 and 8 bytes"},
        {"a group K of 0",
         [] {
             file_bytes f = version0(0, 8, 8, 4096);
             // Offset 16 holds the group leaf node K, which version0 wrote as 4.
             f.put(16, 0, 2);
             return f;
         },
         "a B-tree K value of 0"},
        {"the root beyond the end",
         [] { return version0(0, 8, 8, 64); }, "the root group's header lies beyond the end of the file"},
        {"cut short",
         [] {
             file_bytes f = version0(0, 8, 8, 4096);
             // 40 bytes end inside the address fields that start at 24.
             f.b.resize(40);
             return f;
         },
         "it is cut short"},
        {"version 2", [] { return version2(48); }, "sound"},
        {"version 2, a byte changed",
         [] {
             file_bytes f = version2(48);
             // Moves the root address from 48 to 56 without redoing the checksum at 44.
             f.put(36, 56, 8);
             return f;
         },
         "the checksum of the superblock does not match"},
        {"no signature", [] { return file_bytes{std::vector<unsigned char>(2048)}; },
         "fault: the file holds no HDF5 superblock"},
    };
    for (const row& r : table) {
        const file_bytes f = r.make();
        const structure_reader file = f.reader();
        superblock s;
        EXPECT_EQ(damage_of([&] { s = read_superblock(file); }), r.outcome) << r.what;
        if (r.outcome == "sound") {
            EXPECT_EQ(s.base, r.base) << r.what;
            // The root's address is kept as stored, relative to the base: it is 96 even when the
            // header lies at 512 + 96.
            EXPECT_EQ(s.root_header, s.version < 2 ? 96u : 48u) << r.what;
        }
    }
}

namespace {

// A local heap at 0 whose data (`data`) lies at 64, its free list starting at `free_block`.
file_bytes heap_of(const std::string& data, std::uint64_t free_block, std::size_t o = 8, std::size_t l = 8) {
    file_bytes f;
    f.put(0, "HEAP");
    // The data size goes at 8 and the free-list offset at 8 + l, each l bytes; the data address
    // goes at 8 + 2l. Even with o = l = 16 these end at 56, before the data at 64.
    f.put(8, data.size(), l);
    f.put(8 + l, free_block, l);
    f.put(8 + 2 * l, 64, o);
    f.put(64, data);
    return f;
}

}  // namespace

TEST(LocalHeap, FreeListAndNamesStayWithinItsData) {
    const std::string names("a\0bc\0", 5);
    // The names are padded to 8 bytes. A free block at data offset 8 follows, with its next and
    // size fields at offsets 8 and 16, filling the rest: 24 bytes of data, 16 of them from offset
    // 8.
    const std::string with_free_block = names + std::string(3, '\0') + std::string("\x01\0\0\0\0\0\0\0\x10\0\0\0\0\0\0\0", 16);
    struct row {
        const char* what;
        file_bytes f;
        std::string outcome;
        std::size_t o = 8;
    };
    file_bytes outside = heap_of(names, 1);
    // Offset 24 is the data address when l = o = 8; it now points 1 MiB out, past the file.
    outside.put(24, 1 << 20, 8);
    file_bytes looping = heap_of(with_free_block, 8);
    // The block at offset 8 names itself as its next block.
    looping.put(64 + 8, 8, 8);
    file_bytes no_next = heap_of(with_free_block, 8);
    no_next.put(64 + 8, 0, 8);
    file_bytes too_large = heap_of(with_free_block, 8);
    // 17 is one more than the 16 bytes left after offset 8.
    too_large.put(64 + 16, 17, 8);
    // A free_block of 1 is the row without a free list. 20 lies inside the 24 bytes of data, yet
    // two 8-byte fields starting there would end at 36.
    const std::vector<row> table = {
        {"no free block", heap_of(names, 1), "sound"},
        {"a free block", heap_of(with_free_block, 8), "sound"},
        {"offsets and lengths of 4 bytes", heap_of(names, 1, 4, 4), "sound", 4},
        {"offsets and lengths of 2 bytes", heap_of(names, 1, 2, 2), "sound", 2},
        {"offsets and lengths of 16 bytes", heap_of(names, 1, 16, 16), "sound", 16},
        {"its data outside the file", outside, "the data of a local heap lies outside the file"},
        {"a free block past its data", heap_of(with_free_block, 20),
         "the free list of a local heap runs outside its data or loops"},
        {"a free list that loops", looping, "the free list of a local heap runs outside its data or loops"},
        {"a free block whose next is 0", no_next, "a free block of a local heap is not sound"},
        {"a free block larger than the rest", too_large, "a free block of a local heap is not sound"},
    };
    for (const row& r : table) {
        // Offsets and lengths both take the row's size, matching how heap_of laid out the bytes.
        const structure_reader file = r.f.reader(r.o, r.o);
        // Only construction runs here, so every free-list damage in the table is reported by the
        // constructor itself.
        EXPECT_EQ(damage_of([&] { local_heap(file, 0); }), r.outcome) << r.what;
        if (r.outcome == "sound") {
            const local_heap heap(file, 0);
            EXPECT_EQ(heap.name_at(0), "a") << r.what;
            EXPECT_EQ(heap.name_at(2), "bc") << r.what;
            EXPECT_EQ(damage_of([&] { heap.name_at(1 << 20); }), "a name in a local heap runs past its data");
        }
    }
    // "abc" has no terminating zero byte, so even the name at 0 runs past the 3 bytes of data.
    const file_bytes unended = heap_of("abc", 1);
    const structure_reader file = unended.reader();
    const local_heap heap(file, 0);
    EXPECT_EQ(damage_of([&] { heap.name_at(0); }), "a name in a local heap runs past its data");
}

namespace {

// A group's symbol table: its heap at 0 (names "", "data"), a B-tree leaf at
// 256 whose one child is the symbol-table node at 1024 of `entries` links to
// 4096, addresses and lengths of o bytes.
file_bytes symbol_table(std::uint64_t entries, std::size_t o = 8) {
    // The heap data is "\0data\0", so the name at offset 1 is "data"; each entry below points
    // there.
    file_bytes f = heap_of(std::string("\0data\0", 6), 1, o, o);
    f.put(256, "TREE");
    // One child is used, with undefined left and right siblings; the keys on either side of it are
    // heap offsets 0 and 1.
    f.put(256 + 6, 1, 2);
    f.put(256 + 8, none, o);
    f.put(256 + 8 + o, none, o);
    f.put(256 + 8 + 2 * o, 0, o);     // key 0
    f.put(256 + 8 + 3 * o, 1024, o);  // child 0
    f.put(256 + 8 + 4 * o, 1, o);     // key 1
    f.put(1024, "SNOD");
    f.put(1024 + 4, 1, 1);
    // The count may exceed the 8 entries written below; the row with 9 relies on this.
    f.put(1024 + 6, entries, 2);
    // Each entry holds a name offset and a header address (o bytes each), a cache type, 4 reserved
    // bytes and 16 scratch bytes: 40 bytes for o = 8.
    const std::size_t entry = 2 * o + 4 + 4 + 16;
    for (std::uint64_t i = 0; i < entries && i < 8; ++i) {
        f.put(1024 + 8 + entry * i, 1, o);
        f.put(1024 + 8 + o + entry * i, 4096, o);
    }
    // Stretches the bytes over eight whole entries, so a node that claims more still has that many
    // bytes behind it.
    f.put(1024 + 8 + 8 * entry, 0, 1);
    return f;
}

}  // namespace

TEST(SymbolTable, EachNodeOnceAtItsLevel) {
    struct row {
        const char* what;
        file_bytes f;
        std::string outcome;
        std::size_t o = 8;  // and l
    };
    file_bytes own_child = symbol_table(1);
    // Level 1 makes the node internal. 256 + 32 is child 0 for o = 8 (256 + 8 + 3o), and it now
    // points back at the node itself.
    own_child.put(256 + 5, 1, 1);
    own_child.put(256 + 32, 256, 8);
    file_bytes wrong_signature = symbol_table(1);
    wrong_signature.put(1024, "DONS");
    file_bytes name_outside = symbol_table(1);
    // The first entry's name offset now lies far past the heap's 6 bytes of data.
    name_outside.put(1024 + 8, 1 << 20, 8);
    const std::vector<row> table = {
        {"one link", symbol_table(1), "sound"},
        {"offsets and lengths of 2 bytes", symbol_table(1, 2), "sound", 2},
        {"offsets and lengths of 4 bytes", symbol_table(1, 4), "sound", 4},
        {"offsets and lengths of 16 bytes", symbol_table(1, 16), "sound", 16},
        {"a node that is its own child", own_child,
         "a node of a group's symbol table is reached twice, or is not set"},
        {"more entries than 2K", symbol_table(9), "a symbol-table node is not sound"},
        {"a node without its signature", wrong_signature, "a symbol-table node is not sound"},
        {"a name outside the heap", name_outside, "a name in a local heap runs past its data"},
    };
    for (const row& r : table) {
        const structure_reader file = r.f.reader(r.o, r.o);
        std::vector<symbol_table_entry> seen;
        EXPECT_EQ(damage_of([&] {
                      // 4 and 16 are the group K values. A leaf symbol-table node holds at most 2
                      // × 4 = 8 entries, so the row with 9 is refused.
                      walk_symbol_table(file, 256, local_heap(file, 0), 4, 16,
                                        [&](const symbol_table_entry& e) { seen.push_back(e); });
                  }),
                  r.outcome)
            << r.what;
        if (r.outcome == "sound") {
            // ASSERT stops the row before seen[0] is read when the count is wrong.
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].name, "data");
            EXPECT_EQ(seen[0].header, 4096u);
        }
    }
}
