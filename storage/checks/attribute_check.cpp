// The attribute messages of an object, checked before libhdf5 decodes them:
// each message read field by field (storage/hdf5/attribute_message.h), and
// after each field the rules of this libhdf5 release that concern it, as
// libhdf5 applies them while it decodes the message.
#include "storage/checks/attribute_check.h"

#include <cstdint>
#include <vector>

#include "storage/checks/open_object.h"
#include "storage/hdf5/attribute_message.h"
#include "storage/hdf5/dense_attributes.h"
#include "storage/hdf5/object_header.h"
#include "storage/hdf5/shared_messages.h"

namespace veltrix {

namespace {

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

// One object's attribute messages, checked as they are met.
struct attribute_check {
    const structure_reader& file;
    shared_messages shared;
    unsigned newest = 0;
    std::string release;
    std::string object;
    string_attribute_references& found;

    [[noreturn]] void refuse_as_too_new(const std::string& name, const std::string& cause) const {
        throw H5::AttributeIException("check_attributes_decodable",
                                      "the header attribute " + valid_utf8(name) + " of " + object +
                                          " needs a newer HDF5: " + cause + ", which libhdf5 " + release +
                                          " cannot read");
    }

    // libhdf5 1.10 reads an empty name from the datatype's bytes, and the
    // datatype from what follows; a name with a zero byte inside, or none at
    // its end, it fails to decode.
    void check_name_for_1_10(const std::string& name, std::size_t stored_size) const {
        if (newest != 3) {
            return;
        }
        if (stored_size == 0) {
            refuse_as_too_new(name, "its name is empty");
        }
        if (name.size() + 1 != stored_size) {
            refuse_as_too_new(name, "its name does not end where its message says");
        }
    }

    // libhdf5 sizes a value by its datatype's size field: a datatype of 0
    // bytes, or a variable-length one of another size than a heap reference's,
    // is damage on every release.
    void check_element_size(const std::string& name, const attribute_datatype& type, std::uint64_t size) const {
        if (size == 0) {
            throw structure_damage("the datatype of the attribute " + valid_utf8(name) + " is of 0 bytes");
        }
        if (type.variable_length && size != heap_reference_size(file)) {
            throw structure_damage("the variable-length datatype of the attribute " + valid_utf8(name) + " is of " +
                                   std::to_string(size) + " bytes, not the " +
                                   std::to_string(heap_reference_size(file)) + " of a heap reference");
        }
    }

    // libhdf5 1.10 copies the value by the sizes that its datatype and
    // dataspace give, past the message's end if they say so.
    static void check_value_size(const std::string& name, std::uint64_t elements, std::uint64_t element_size,
                                 std::size_t left) {
        std::uint64_t value_size = 0;
        if (__builtin_mul_overflow(elements, element_size, &value_size) || value_size > left) {
            throw structure_fault("the value of the attribute " + valid_utf8(name) + " runs past its message");
        }
    }

    // An attribute message; `whole`: its bytes are all there (it lies in the
    // header), not only the first of a heap object.
    void message(unsigned flags, const unsigned char* data, std::size_t size, bool whole) {
        attribute_message_reader m(file, shared, flags, data, size, whole);
        const std::string& name = m.name();
        check_name_for_1_10(name, m.name_size());
        const attribute_datatype type = m.datatype();
        if (newest != 0 && type.version > newest) {
            refuse_as_too_new(name, "its datatype is of version " + std::to_string(type.version));
        }
        const std::uint64_t elements = m.elements();
        const std::uint64_t element_size = m.element_size();
        check_element_size(name, type, element_size);
        if (m.whole()) {
            check_value_size(name, elements, element_size, m.value_bytes());
        }
        if (elements == 1 && type.variable_length_string) {
            found.by_name.emplace(name, m.string_reference());
        }
    }
};

}  // namespace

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
            walk_dense_attributes(*found.file, check.shared, info.data(), info.size(),
                                  [&](const std::vector<unsigned char>& m) {
                                      check.message(0, m.data(), m.size(), false);
                                  });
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
