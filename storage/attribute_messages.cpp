// The attribute messages of an object, checked before libhdf5 decodes them (the
// layout of attribute, datatype and dataspace messages and of dense attribute
// storage is that of the HDF5 file format).
#include "storage/attribute_messages.h"

#include <cstdint>
#include <vector>

#include "storage/checks/open_object.h"
#include "storage/hdf5/fractal_heap.h"
#include "storage/hdf5/object_header.h"
#include "storage/hdf5/shared_messages.h"
#include "storage/hdf5/version2_btree.h"

namespace veltrix {

namespace {

constexpr unsigned attribute_name_records = 8;  // of the B-tree that indexes dense attributes by name
constexpr unsigned variable_length_class = 9;
// The most bytes of an attribute message that the check reads: its fields, a
// name, a datatype and a dataspace of up to 64 KiB each, and one stored value.
constexpr std::size_t attribute_prefix_bytes = 9 + 3 * 65536 + 64;
constexpr std::size_t datatype_prefix_bytes = 16;  // its class, version and size, and more
constexpr std::size_t dataspace_prefix_bytes = 4096;

// The newest datatype message this libhdf5 decodes (1.10: 3, 1.12 and 1.14:
// 4), or 0 where nothing is checked.
unsigned newest_datatype_version(std::string& release) {
    unsigned major = 0, minor = 0, patch = 0;
    H5get_libversion(&major, &minor, &patch);
    release = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (major != 1) {
        return 0;
    }
    return minor <= 10 ? 3 : minor <= 14 ? 4 : 0;
}

std::size_t padded_to_8(std::size_t n) { return (n + 7) / 8 * 8; }

// Elements of a dataspace message; false when it holds no dimensions that fit.
bool dataspace_elements(const std::vector<unsigned char>& s, std::size_t length_size, std::uint64_t& count) {
    if (s.size() < 4 || s[0] < 1 || s[0] > 2) {
        return false;
    }
    const unsigned rank = s[1];
    if (s[0] == 2 && s[3] == 2) {  // the null dataspace
        count = 0;
        return true;
    }
    const std::size_t dims_at = s[0] == 1 ? 8 : 4;
    if (s.size() < dims_at + rank * length_size) {
        return false;
    }
    count = 1;
    for (unsigned d = 0; d < rank; ++d) {
        if (__builtin_mul_overflow(count, little_endian(s.data() + dims_at + d * length_size, length_size), &count)) {
            return false;
        }
    }
    return true;
}

// One object's attribute messages, checked as they are met.
struct attribute_check {
    const structure_reader& file;
    shared_messages shared;
    unsigned newest = 0;
    std::string release;
    std::string object;
    string_attribute_references& found;

    [[noreturn]] void refuse(const std::string& name, const std::string& cause) const {
        throw H5::AttributeIException("check_attributes_decodable",
                                      "the header attribute " + valid_utf8(name) + " of " + object +
                                          " needs a newer HDF5: " + cause + ", which libhdf5 " + release +
                                          " cannot read");
    }

    // An attribute message (versions 1 to 3): its name, datatype, dataspace
    // and value, each after the one before (padded to 8 bytes in version 1).
    // `whole`: the message's bytes are all there (it lies in the header), not
    // only the first of a heap object.
    void message(unsigned flags, const unsigned char* data, std::size_t size, bool whole) {
        std::vector<unsigned char> resolved;
        if ((flags & message_is_shared) != 0) {
            resolved = shared.resolve(attribute_message, data, size, attribute_prefix_bytes);
            data = resolved.data();
            size = resolved.size();
            whole = false;
        }
        byte_cursor c(data, size, "an attribute message");
        const unsigned version = static_cast<unsigned>(c.number(1));
        if (version < 1 || version > 3) {
            throw structure_fault("an attribute message of version " + std::to_string(version));
        }
        const unsigned parts_shared = static_cast<unsigned>(c.number(1));  // reserved in version 1
        const std::size_t name_size = c.number(2);
        const std::size_t type_size = c.number(2);
        const std::size_t space_size = c.number(2);
        if (version == 3) {
            c.skip(1);  // the name's character set
        }
        const auto part = [&](std::size_t n) { return c.take(version == 1 ? padded_to_8(n) : n); };
        const unsigned char* name_bytes = part(name_size);
        std::string name;
        for (std::size_t i = 0; i < name_size && name_bytes[i] != 0; ++i) {
            name += static_cast<char>(name_bytes[i]);
        }
        if (newest == 3 && name_size == 0) {
            // libhdf5 1.10 then reads the name from the datatype's bytes, and the datatype from what follows.
            refuse(name, "its name is empty");
        }
        if (newest == 3 && name.size() + 1 != name_size) {
            // A zero byte inside the name, or none at its end: libhdf5 1.10 fails to decode the message.
            refuse(name, "its name does not end where its message says");
        }
        const unsigned char* type_bytes = part(type_size);
        std::vector<unsigned char> type(type_bytes, type_bytes + type_size);
        if (version > 1 && (parts_shared & 1) != 0) {
            type = shared.resolve(datatype_message, type_bytes, type_size, datatype_prefix_bytes);
        }
        if (type.empty()) {
            throw structure_fault("the datatype of an attribute message is cut short");
        }
        const unsigned type_version = type[0] >> 4;
        if (newest != 0 && type_version > newest) {
            refuse(name, "its datatype is of version " + std::to_string(type_version));
        }
        const unsigned char* space_bytes = part(space_size);
        std::vector<unsigned char> space(space_bytes, space_bytes + space_size);
        if (version > 1 && (parts_shared & 2) != 0) {
            space = shared.resolve(dataspace_message, space_bytes, space_size, dataspace_prefix_bytes);
        }
        std::uint64_t elements = 0;
        if (!dataspace_elements(space, file.length_size(), elements)) {
            throw structure_fault("the dataspace of the attribute " + valid_utf8(name) + " is not sound");
        }
        const bool variable_length = (type[0] & 0x0f) == variable_length_class;
        if (type.size() < 8) {
            throw structure_fault("the datatype of the attribute " + valid_utf8(name) + " is cut short");
        }
        // libhdf5 sizes a value by its datatype's size field, a variable-length one's too.
        const std::uint64_t element_size = little_endian(type.data() + 4, 4);
        if (element_size == 0) {
            throw structure_damage("the datatype of the attribute " + valid_utf8(name) + " is of 0 bytes");
        }
        if (variable_length && element_size != heap_reference_size(file)) {
            throw structure_damage("the variable-length datatype of the attribute " + valid_utf8(name) + " is of " +
                                   std::to_string(element_size) + " bytes, not the " +
                                   std::to_string(heap_reference_size(file)) + " of a heap reference");
        }
        if (whole) {
            // libhdf5 1.10 copies the value by the sizes that its datatype and dataspace give, past the
            // message's end if they say so.
            std::uint64_t value_size = 0;
            if (__builtin_mul_overflow(elements, element_size, &value_size) || value_size > c.left()) {
                throw structure_fault("the value of the attribute " + valid_utf8(name) + " runs past its message");
            }
        }
        if (elements == 1 && variable_length && type.size() >= 2 && (type[1] & 0x0f) == 1) {
            found.by_name.emplace(name, decode_heap_reference(file, c.take(heap_reference_size(file))));
        }
    }

    // Attributes in dense storage: the messages are objects of a fractal
    // heap, found through the B-tree that indexes their names; a shared one's
    // record holds its ID in the shared-message table's heap instead.
    void dense(const std::vector<unsigned char>& info) {
        const std::size_t o = file.address_size();
        byte_cursor c(info.data(), info.size(), "an attribute info message");
        c.skip(1);
        const unsigned flags = static_cast<unsigned>(c.number(1));
        if ((flags & 1) != 0) {
            c.skip(2);  // the largest creation index
        }
        const std::uint64_t heap_address = file.address(c.take(o));
        const std::uint64_t names = file.address(c.take(o));
        if (heap_address == undefined_address) {
            return;  // every attribute lies in the header
        }
        const fractal_heap heap(file, heap_address);
        walk_version2_btree(file, names, attribute_name_records, [&](const unsigned char* r, std::size_t n) {
            if (n < heap.id_length() + 1) {
                throw structure_fault("a record of dense attributes is cut short");
            }
            std::uint64_t length = 0;
            const std::vector<unsigned char> m =
                (r[heap.id_length()] & message_is_shared) != 0
                    ? shared.table_message(attribute_message, r, heap.id_length(), attribute_prefix_bytes)
                    : heap.object(r, attribute_prefix_bytes, length);
            message(0, m.data(), m.size(), false);
        });
    }
};

}  // namespace

std::string valid_utf8(const std::string& name) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const std::size_t n = name.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned b = p[i];
        std::size_t length = b < 0x80 ? 1 : b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
        // The second byte's range excludes overlong forms, surrogates and code points beyond U+10FFFF.
        const unsigned low = b == 0xe0 ? 0xa0 : b == 0xf0 ? 0x90 : 0x80;
        const unsigned high = b == 0xed ? 0x9f : b == 0xf4 ? 0x8f : 0xbf;
        bool valid = length != 0 && i + length <= n;
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = k == 1 ? p[i + 1] >= low && p[i + 1] <= high : (p[i + k] & 0xc0) == 0x80;
        }
        if (valid) {
            out.append(name, i, length);
            i += length;
        } else {
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

string_attribute_references check_attributes_decodable(const H5::H5Object& object) {
    string_attribute_references found;
    found.file = structure_reader_of(object);
    const std::uint64_t address = object_header_address(object);
    if (!found.file || address == undefined_address) {
        return found;
    }
    attribute_check check{*found.file, shared_messages(*found.file), 0, "", object.getObjName(), found};
    check.newest = newest_datatype_version(check.release);
    try {
        std::vector<std::vector<unsigned char>> dense;
        walk_object_header(*found.file, address, [&](const header_message& m) {
            if (m.type == attribute_message) {
                check.message(m.flags, m.data, m.size, true);
            } else if (m.type == attribute_info_message) {
                dense.emplace_back(m.data, m.data + m.size);
            }
        });
        for (const std::vector<unsigned char>& info : dense) {
            check.dense(info);
        }
    } catch (const structure_damage& e) {
        throw H5::AttributeIException("check_attributes_decodable",
                                      "the header of " + check.object + " is damaged: " + e.what());
    } catch (const structure_fault& e) {
        if (check.newest == 3) {
            throw H5::AttributeIException("check_attributes_decodable", "the header attributes of " + check.object +
                                                                            " cannot be checked: " + e.what());
        }
    }
    return found;
}

void check_string_attribute(const H5::H5Object& object, const string_attribute_references& references,
                            const std::string& name) {
    const auto r = references.by_name.find(name);
    if (r == references.by_name.end() || !references.file) {
        return;  // a string of fixed length, or one a newer libhdf5 reads unchecked
    }
    global_heap heap(*references.file);
    std::optional<std::string> problem;
    try {
        problem = heap.problem(r->second);
    } catch (const structure_fault& e) {
        problem = std::string("refers to a heap collection that cannot be read: ") + e.what();
    }
    if (problem) {
        throw H5::AttributeIException("read_header_attributes", "the header attribute " + valid_utf8(name) + " of " +
                                                                    object.getObjName() + " " + *problem);
    }
}

}  // namespace veltrix
