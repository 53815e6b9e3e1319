// An attribute message (versions 1 to 3): its version, which of its datatype
// and dataspace are shared, the sizes of its name, datatype and dataspace,
// then each of those after the one before (padded to 8 bytes in version 1),
// then its value. A shared datatype or dataspace, or a shared message, is
// read where the shared message says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/hdf5/global_heap.h"
#include "storage/hdf5/shared_messages.h"
#include "storage/hdf5/structure_reader.h"

namespace veltrix {

// The most bytes of an attribute message that are read: its fields, a name,
// a datatype and a dataspace of up to 64 KiB each, and one stored value.
constexpr std::size_t attribute_prefix_bytes = 9 + 3 * 65536 + 64;

// What an attribute's value needs of its datatype.
struct attribute_datatype {
    unsigned version = 0;
    bool variable_length = false;
    bool variable_length_string = false;
};

// Reads the fields of one attribute message in the order the message holds
// them, each once the one before it is read: a reader that stops at a field,
// as libhdf5 stops decoding there, reads none after it. Every field that runs
// past the bytes is structure_fault "an attribute message is cut short".
class attribute_message_reader {
public:
    // The fields before the name of the message in `data` (n bytes) or, where
    // `flags` say it is shared, of the message it stands for (its first
    // attribute_prefix_bytes). `whole`: the n bytes are all of the message (it
    // lies in a header), not only the first of a heap object. structure_fault
    // "an attribute message of version <v>" for a version other than 1 to 3,
    // or shared_messages::resolve's.
    attribute_message_reader(const structure_reader& file, shared_messages& shared, unsigned flags,
                             const unsigned char* data, std::size_t n, bool whole);
    attribute_message_reader(const attribute_message_reader&) = delete;
    attribute_message_reader& operator=(const attribute_message_reader&) = delete;

    // Whether the bytes read are all of the message: it lies in a header and is not shared.
    bool whole() const { return whole_; }

    // The name, up to its first zero byte.
    const std::string& name();
    // The size of the name as the message gives it, its zero byte included.
    std::size_t name_size() const { return name_size_; }
    // The datatype, resolved where shared: structure_fault "the datatype of
    // an attribute message is cut short" when it holds no byte, or
    // shared_messages::resolve's.
    attribute_datatype datatype();
    // The elements of the dataspace, resolved where shared: structure_fault
    // "the dataspace of the attribute <name> is not sound" for one that holds
    // no dimensions that fit, or shared_messages::resolve's.
    std::uint64_t elements();
    // The size of an element as the datatype's size field gives it, by which
    // libhdf5 sizes a value (a variable-length one's too): structure_fault
    // "the datatype of the attribute <name> is cut short" for a datatype of
    // fewer than 8 bytes.
    std::uint64_t element_size() const;
    // The bytes of the message after the dataspace, where the value lies.
    std::size_t value_bytes() const { return c_.left(); }
    // The value as one heap reference: that of a variable-length string.
    heap_reference string_reference();

private:
    // The n bytes of the next field, padded to 8 bytes in version 1.
    const unsigned char* next_field(std::size_t n);

    const structure_reader& file_;
    shared_messages& shared_;
    std::vector<unsigned char> resolved_;  // the message that a shared one stands for
    byte_cursor c_;
    bool whole_;
    unsigned version_ = 0;
    unsigned shared_fields_ = 0;  // bit 0: the datatype, bit 1: the dataspace (versions 2 and 3)
    std::size_t name_size_ = 0;
    std::size_t datatype_size_ = 0;
    std::size_t dataspace_size_ = 0;
    std::string name_;
    std::vector<unsigned char> datatype_;  // its first bytes, resolved where shared
};

// `name` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(const std::string& name);

}  // namespace veltrix
