// The walk of an object header's messages on bytes made here: headers of
// versions 1 and 2, their continuation blocks, and the damage that would hold
// libhdf5 or the walk in a loop or lead either past a chunk; the layout
// message read from a header, and a committed datatype from its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/hdf5/layout_message.h"
#include "storage/hdf5/object_header.h"
#include "storage/hdf5/shared_messages.h"
#include "tests/cpp/metadata_bytes.h"

using namespace veltrix;
using namespace veltrix_test;

namespace {

constexpr unsigned continuation = 0x10;
constexpr std::size_t at = 64;  // of every header here

struct message {
    unsigned type;
    std::string data;
};

// The messages of a chunk as a header of `version` lays them out: version 1
// with headers of 8 bytes and data padded to 8; version 2 with headers of 4
// bytes, or of 6 with `ordered` (the creation order tracked).
std::string chunk_of(unsigned version, const std::vector<message>& messages, bool ordered = false) {
    std::string out;
    for (const message& m : messages) {
        if (version == 1) {
            const std::size_t padded = (m.data.size() + 7) / 8 * 8;
            out += field(m.type, 2) + field(padded, 2) + std::string(4, '\0') + m.data +
                   std::string(padded - m.data.size(), '\0');
        } else {
            out += field(m.type, 1) + field(m.data.size(), 2) + field(0, ordered ? 3 : 1) + m.data;
        }
    }
    return out;
}

std::string continuation_to(std::uint64_t address, std::uint64_t length, std::size_t o) {
    return field(address, o) + field(length, o);
}

// A header of version 1 at `at` whose first chunk is `chunk`.
file_bytes version1(const std::string& chunk) {
    file_bytes f;
    f.put(at, 1, 1);
    f.put(at + 2, 1, 2);  // messages (the walk goes by the chunk's size)
    f.put(at + 4, 1, 4);  // references
    f.put(at + 8, chunk.size(), 4);
    f.put(at + 16, chunk);
    return f;
}

// Where the first chunk of a version 2 header of `flags` starts at `at`: after
// "OHDR", the version, the flags, times, phase change values and the chunk's size.
std::size_t version2_chunk(unsigned flags) {
    return at + 6 + ((flags & 0x20) != 0 ? 16 : 0) + ((flags & 0x10) != 0 ? 4 : 0) + (std::size_t{1} << (flags & 3));
}

// A header of version 2 at `at`, its first chunk `chunk`, its checksum right.
file_bytes version2(const std::string& chunk, unsigned flags = 0) {
    file_bytes f;
    f.put(at, "OHDR");
    f.put(at + 4, 2, 1);
    f.put(at + 5, flags, 1);
    const std::size_t first = version2_chunk(flags);
    f.put(first - (std::size_t{1} << (flags & 3)), chunk.size(), std::size_t{1} << (flags & 3));
    f.put(first, chunk);
    f.put_checksum(at, first + chunk.size() - at);
    return f;
}

// The bytes of a version 2 continuation block of `chunk`: "OCHK", the messages, a checksum.
std::size_t block_size(const std::string& chunk) { return 4 + chunk.size() + 4; }
void put_block(file_bytes& f, std::size_t address, const std::string& chunk) {
    f.put(address, "OCHK" + chunk);
    f.put_checksum(address, 4 + chunk.size());
}

const std::vector<message> space_and_type = {{1, "space"}, {3, "type"}};

// `chunk` with the size field of the message that starts at `message` made `size`.
std::string sized(std::string chunk, std::size_t message, std::size_t size_at, std::uint64_t size) {
    chunk.replace(message + size_at, 2, field(size, 2));
    return chunk;
}

// The type and data (up to a zero byte) of each message of the header at `at`, in the walk's order.
std::string messages_of(const structure_reader& file) {
    std::string seen;
    walk_object_header(file, at, [&](const header_message& m) {
        const std::string data(reinterpret_cast<const char*>(m.data), m.size);
        seen += (seen.empty() ? "" : " ") + std::to_string(m.type) + ":" + data.substr(0, data.find('\0'));
    });
    return seen;
}

}  // namespace

TEST(ObjectHeader, EveryChunkOnceAndNoMessagePastIt) {
    struct row {
        std::string what;
        std::function<file_bytes()> make;
        std::string outcome;  // "sound", the damage, or "fault: " and the fault
        std::string messages = "";  // of a sound header: type and data of each, in their order
        std::size_t o = 8;     // and l
    };
    std::vector<row> table = {
        {"version 1, one chunk", [] { return version1(chunk_of(1, space_and_type)); }, "sound", "1:space 3:type"},
        {"version 1, a continuation back to its first chunk",
         [] {
             const std::size_t size = chunk_of(1, {{1, "space"}, {continuation, continuation_to(0, 0, 8)}}).size();
             return version1(chunk_of(1, {{1, "space"}, {continuation, continuation_to(at + 16, size, 8)}}));
         },
         "its continuation blocks form a loop"},
        {"version 1, a continuation block that continues to itself",
         [] {
             const std::size_t size = chunk_of(1, {{3, "type"}, {continuation, continuation_to(0, 0, 8)}}).size();
             file_bytes f = version1(chunk_of(1, {{1, "space"}, {continuation, continuation_to(512, size, 8)}}));
             f.put(512, chunk_of(1, {{3, "type"}, {continuation, continuation_to(512, size, 8)}}));
             return f;
         },
         "its continuation blocks form a loop"},
        {"version 1, a continuation to the header's prefix",
         [] { return version1(chunk_of(1, {{1, "space"}, {continuation, continuation_to(at, 16, 8)}})); },
         "its continuation blocks form a loop"},
        {"version 1, a message past its chunk",
         [] { return version1(sized(chunk_of(1, space_and_type), 16, 2, 16)); }, "fault: a message runs past its chunk of an object header"},
        {"version 1, a continuation message cut short",
         [] { return version1(chunk_of(1, {{1, "space"}, {continuation, field(512, 8)}})); },
         "fault: a continuation message is cut short"},
        {"version 1, a continuation block outside the file",
         [] { return version1(chunk_of(1, {{1, "space"}, {continuation, continuation_to(1 << 20, 16, 8)}})); },
         "fault: a chunk of an object header lies outside the file"},
        {"version 1, a continuation block of more bytes than the file",
         [] {
             return version1(
                 chunk_of(1, {{1, "space"}, {continuation, continuation_to(512, std::uint64_t{1} << 40, 8)}}));
         },
         "its chunks hold more bytes than the file"},
        {"version 1, cut short in its prefix",
         [] {
             file_bytes f = version1(chunk_of(1, space_and_type));
             f.b.resize(at + 10);
             return f;
         },
         "fault: an object header lies outside the file"},
        {"version 1, cut short in its first chunk",
         [] {
             file_bytes f = version1(chunk_of(1, space_and_type));
             f.b.resize(f.b.size() - 1);
             return f;
         },
         "fault: a chunk of an object header lies outside the file"},
        {"a header of version 3",
         [] {
             file_bytes f = version1(chunk_of(1, space_and_type));
             f.put(at, 3, 1);
             return f;
         },
         "fault: the object header at 64 is not one"},
        {"version 2, one chunk", [] { return version2(chunk_of(2, space_and_type)); }, "sound", "1:space 3:type"},
        {"version 2, with times, phase change values and creation order, its size in 2 bytes",
         [] { return version2(chunk_of(2, space_and_type, true), 0x20 | 0x10 | 0x04 | 1); }, "sound",
         "1:space 3:type"},
        {"version 2, a gap of 3 bytes at its chunk's end",
         [] { return version2(chunk_of(2, space_and_type) + std::string(3, '\0')); }, "sound", "1:space 3:type"},
        {"version 2, a continuation block that continues to itself",
         [] {
             const std::string block = chunk_of(2, {{3, "type"}, {continuation, continuation_to(512, 0, 8)}});
             const std::size_t size = block_size(block);
             file_bytes f = version2(chunk_of(2, {{1, "space"}, {continuation, continuation_to(512, size, 8)}}));
             put_block(f, 512, chunk_of(2, {{3, "type"}, {continuation, continuation_to(512, size, 8)}}));
             return f;
         },
         "its continuation blocks form a loop"},
        {"version 2, a message past its first chunk",
         [] { return version2(sized(chunk_of(2, space_and_type), 9, 1, 5)); },
         "fault: a message runs past its chunk of an object header"},
        {"version 2, a message over the checksum of its continuation block",
         [] {
             const std::string block = sized(chunk_of(2, {{3, "type"}}), 0, 1, 8);
             file_bytes f = version2(
                 chunk_of(2, {{1, "space"}, {continuation, continuation_to(512, block_size(block), 8)}}));
             put_block(f, 512, block);
             return f;
         },
         "fault: a message runs past its chunk of an object header"},
        {"version 2, its checksum",
         [] {
             file_bytes f = version2(chunk_of(2, space_and_type));
             f.b[version2_chunk(0) + 4] ^= 1;
             return f;
         },
         "the checksum of an object header does not match"},
        {"version 2, a continuation block without its signature",
         [] {
             const std::string block = chunk_of(2, {{3, "type"}});
             file_bytes f = version2(
                 chunk_of(2, {{1, "space"}, {continuation, continuation_to(512, block_size(block), 8)}}));
             put_block(f, 512, block);
             f.put(512, "OHDR");
             return f;
         },
         "fault: a continuation block of an object header is not one"},
        {"version 2, the checksum of a continuation block",
         [] {
             const std::string block = chunk_of(2, {{3, "type"}});
             file_bytes f = version2(
                 chunk_of(2, {{1, "space"}, {continuation, continuation_to(512, block_size(block), 8)}}));
             put_block(f, 512, block);
             f.b[512 + 4 + 4] ^= 1;
             return f;
         },
         "the checksum of a continuation block of an object header does not match"},
        {"version 2, cut short in its first chunk",
         [] {
             file_bytes f = version2(chunk_of(2, space_and_type));
             f.b.resize(f.b.size() - 5);
             return f;
         },
         "fault: a chunk of an object header lies outside the file"},
    };
    for (std::size_t o : {2, 4, 8, 16}) {
        const std::string sizes = " (addresses and lengths of " + std::to_string(o) + " bytes)";
        table.push_back({"version 1, a continuation block" + sizes,
                         [o] {
                             const std::string block = chunk_of(1, {{3, "type"}});
                             file_bytes f = version1(
                                 chunk_of(1, {{1, "space"}, {continuation, continuation_to(512, block.size(), o)}}));
                             f.put(512, block);
                             return f;
                         },
                         "sound", "1:space 3:type", o});
        table.push_back({"version 2, a continuation block" + sizes,
                         [o] {
                             const std::string block = chunk_of(2, {{3, "type"}});
                             file_bytes f = version2(chunk_of(
                                 2, {{1, "space"}, {continuation, continuation_to(512, block_size(block), o)}}));
                             put_block(f, 512, block);
                             return f;
                         },
                         "sound", "1:space 3:type", o});
    }
    for (const row& r : table) {
        const file_bytes f = r.make();
        const structure_reader file = f.reader(r.o, r.o);
        std::string seen;
        EXPECT_EQ(damage_of([&] { seen = messages_of(file); }), r.outcome) << r.what;
        if (r.outcome == "sound") {
            EXPECT_EQ(seen, r.messages) << r.what;
        }
    }
}

namespace {

// A layout message of version 3: its class, then a compact dataset's size and
// bytes, a contiguous one's address and size, or (chunked) what follows.
std::string layout3(unsigned layout_class, const std::string& rest) { return field(3, 1) + field(layout_class, 1) + rest; }

// A layout message of version 1 of rank 1: its class, 5 reserved bytes, the
// address of the data (unless compact), a dimension, a compact dataset's size and bytes.
std::string layout1(unsigned layout_class, std::uint64_t address, const std::string& compact = "") {
    return field(1, 1) + field(1, 1) + field(layout_class, 1) + std::string(5, '\0') +
           (layout_class != 0 ? field(address, 8) : "") + field(4, 4) +
           (layout_class == 0 ? field(compact.size(), 4) + compact : "");
}

}  // namespace

TEST(ObjectHeader, LayoutMessageReadWithinItsBytes) {
    struct row {
        std::string what;
        std::vector<message> messages;
        std::string outcome;  // the layout, or the fault
    };
    const std::vector<row> table = {
        {"version 3, compact", {{1, "space"}, {layout_message, layout3(0, field(3, 2) + "abc")}}, "class 0: abc"},
        {"version 3, contiguous", {{layout_message, layout3(1, field(4096, 8) + field(24, 8))}}, "class 1 at 4096"},
        {"version 3, chunked", {{layout_message, layout3(2, field(1, 1) + field(2048, 8))}}, "class 2"},
        {"version 1, compact", {{layout_message, layout1(0, 0, "abc")}}, "class 0: abc"},
        {"version 1, contiguous", {{layout_message, layout1(1, 4096)}}, "class 1 at 4096"},
        {"the first of two", {{layout_message, layout3(0, field(1, 2) + "a")}, {layout_message, layout3(0, field(1, 2) + "b")}},
         "class 0: a"},
        {"version 3, compact bytes past the message", {{layout_message, layout3(0, field(20, 2) + "abc")}},
         "fault: a layout message is cut short"},
        {"version 1, compact bytes past the message", {{layout_message, layout1(0, 0, "abc").replace(12, 4, field(20, 4))}},
         "fault: a layout message is cut short"},
        {"version 6", {{layout_message, field(6, 1) + field(1, 1)}}, "fault: a layout message of version 6"},
        {"none", {{1, "space"}}, "fault: the dataset's header holds no layout message"},
    };
    for (const row& r : table) {
        const file_bytes f = version1(chunk_of(1, r.messages));
        const structure_reader file = f.reader();
        stored_layout layout;
        const std::string outcome = damage_of([&] { layout = read_layout(file, at); });
        std::string read = "class " + std::to_string(layout.layout_class);
        if (!layout.compact.empty()) {
            read += ": " + std::string(layout.compact.begin(), layout.compact.end());
        }
        if (layout.address != undefined_address) {
            read += " at " + std::to_string(layout.address);
        }
        EXPECT_EQ(outcome == "sound" ? read : outcome, r.outcome) << r.what;
    }
}

TEST(SharedMessages, CommittedDatatypeFoundInItsHeader) {
    struct row {
        std::string what;
        std::vector<message> committed;  // the messages of the committed datatype's header at 64
        std::string shared;               // the shared message
        std::string outcome;              // the first 4 bytes of the datatype, or the fault
    };
    const std::string address = field(at, 8);
    const std::vector<row> table = {
        {"version 1, after 6 reserved bytes", {{1, "space"}, {datatype_message, "datatype"}},
         field(1, 1) + field(0, 1) + std::string(6, '\0') + address, "data"},
        {"version 2", {{datatype_message, "datatype"}}, field(2, 1) + field(0, 1) + address, "data"},
        {"version 3, committed", {{datatype_message, "datatype"}}, field(3, 1) + field(2, 1) + address, "data"},
        {"a committed object without a datatype", {{1, "space"}}, field(2, 1) + field(0, 1) + address,
         "fault: the committed object at 64 holds no message of type 3"},
        {"its address cut short", {{datatype_message, "datatype"}}, field(2, 1) + field(0, 1) + field(at, 4),
         "fault: a shared message is cut short"},
        {"version 4", {{datatype_message, "datatype"}}, field(4, 1) + field(0, 1) + address,
         "fault: a shared message of version 4 and kind 0"},
        // Version 3 of kind 1 lies in the shared-message table, which the superblock extension names.
        {"in the table of a file without a superblock extension", {{datatype_message, "datatype"}},
         field(3, 1) + field(1, 1) + std::string(8, '\0'), "fault: the file shares messages but has no superblock extension"},
    };
    for (const row& r : table) {
        file_bytes f = version1(chunk_of(1, r.committed));
        f.put(8, 2, 1);      // a superblock of version 2 at 0, without an extension
        f.put(20, none, 8);
        const structure_reader file = f.reader();
        shared_messages shared(file);
        std::vector<unsigned char> type;
        const std::string outcome = damage_of([&] {
            type = shared.resolve(datatype_message, reinterpret_cast<const unsigned char*>(r.shared.data()),
                                  r.shared.size(), 4);
        });
        EXPECT_EQ(outcome == "sound" ? std::string(type.begin(), type.end()) : outcome, r.outcome) << r.what;
    }
}
