// An attribute message and the first bytes of its datatype and dataspace,
// read as the HDF5 file format lays them out.
#include "storage/hdf5/attribute_message.h"

#include "storage/hdf5/object_header.h"

namespace veltrix {

namespace {

constexpr unsigned variable_length_class = 9;
constexpr unsigned string_kind = 1;  // of a variable-length datatype, in its class bits
constexpr std::size_t datatype_prefix_bytes = 16;  // its class, version and size, and more
constexpr std::size_t dataspace_prefix_bytes = 4096;

bool is_shared(unsigned flags) { return (flags & message_is_shared) != 0; }

std::size_t padded_to_8(std::size_t n) { return (n + 7) / 8 * 8; }

// Elements of a dataspace message (version 1: its version, rank, flags and 5
// reserved bytes; version 2: its version, rank, flags and type; then the
// dimensions); false when it holds no dimensions that fit.
bool dataspace_elements(const std::vector<unsigned char>& s, std::size_t length_size, std::uint64_t& count) {
    if (s.size() < 4) {
        return false;
    }
    byte_cursor c(s.data(), s.size(), "a dataspace message");
    const unsigned version = static_cast<unsigned>(c.number(1));
    const unsigned rank = static_cast<unsigned>(c.number(1));
    c.skip(1);
    const unsigned type = static_cast<unsigned>(c.number(1));  // reserved in version 1
    if (version < 1 || version > 2) {
        return false;
    }
    if (version == 2 && type == 2) {  // the null dataspace
        count = 0;
        return true;
    }
    const std::size_t reserved = version == 1 ? 4 : 0;
    if (c.left() < reserved + rank * length_size) {
        return false;
    }
    c.skip(reserved);
    count = 1;
    for (unsigned d = 0; d < rank; ++d) {
        if (__builtin_mul_overflow(count, c.number(length_size), &count)) {
            return false;
        }
    }
    return true;
}

}  // namespace

attribute_message_reader::attribute_message_reader(const structure_reader& file, shared_messages& shared,
                                                   unsigned flags, const unsigned char* data, std::size_t n,
                                                   bool whole)
    : file_(file),
      shared_(shared),
      resolved_(is_shared(flags) ? shared.resolve(attribute_message, data, n, attribute_prefix_bytes)
                                 : std::vector<unsigned char>()),
      c_(is_shared(flags) ? resolved_.data() : data, is_shared(flags) ? resolved_.size() : n, "an attribute message"),
      whole_(whole && !is_shared(flags)) {
    version_ = static_cast<unsigned>(c_.number(1));
    if (version_ < 1 || version_ > 3) {
        throw structure_fault("an attribute message of version " + std::to_string(version_));
    }
    shared_fields_ = static_cast<unsigned>(c_.number(1));  // reserved in version 1
    name_size_ = c_.number(2);
    datatype_size_ = c_.number(2);
    dataspace_size_ = c_.number(2);
    if (version_ == 3) {
        c_.skip(1);  // the name's character set
    }
}

const unsigned char* attribute_message_reader::next_field(std::size_t n) {
    return c_.take(version_ == 1 ? padded_to_8(n) : n);
}

const std::string& attribute_message_reader::name() {
    const unsigned char* p = next_field(name_size_);
    for (std::size_t i = 0; i < name_size_ && p[i] != 0; ++i) {
        name_ += static_cast<char>(p[i]);
    }
    return name_;
}

// Its class and version, 3 bytes of class bits (a variable-length datatype's
// kind in the low 4 bits of the first), its size.
attribute_datatype attribute_message_reader::datatype() {
    const unsigned char* p = next_field(datatype_size_);
    datatype_.assign(p, p + datatype_size_);
    if (version_ > 1 && (shared_fields_ & 1) != 0) {
        datatype_ = shared_.resolve(datatype_message, p, datatype_size_, datatype_prefix_bytes);
    }
    if (datatype_.empty()) {
        throw structure_fault("the datatype of an attribute message is cut short");
    }
    byte_cursor c(datatype_.data(), datatype_.size(), "the datatype of an attribute message");
    const unsigned head = static_cast<unsigned>(c.number(1));
    attribute_datatype type;
    type.version = head >> 4;
    type.variable_length = (head & 0x0f) == variable_length_class;
    type.variable_length_string =
        type.variable_length && c.left() >= 1 && (c.number(1) & 0x0f) == string_kind;
    return type;
}

std::uint64_t attribute_message_reader::elements() {
    const unsigned char* p = next_field(dataspace_size_);
    std::vector<unsigned char> space(p, p + dataspace_size_);
    if (version_ > 1 && (shared_fields_ & 2) != 0) {
        space = shared_.resolve(dataspace_message, p, dataspace_size_, dataspace_prefix_bytes);
    }
    std::uint64_t count = 0;
    if (!dataspace_elements(space, file_.length_size(), count)) {
        throw structure_fault("the dataspace of the attribute " + valid_utf8(name_) + " is not sound");
    }
    return count;
}

std::uint64_t attribute_message_reader::element_size() const {
    if (datatype_.size() < 8) {
        throw structure_fault("the datatype of the attribute " + valid_utf8(name_) + " is cut short");
    }
    byte_cursor c(datatype_.data(), datatype_.size(), "the datatype of an attribute message");
    c.skip(4);
    return c.number(4);
}

heap_reference attribute_message_reader::string_reference() {
    return decode_heap_reference(file_, c_.take(heap_reference_size(file_)));
}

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

}  // namespace veltrix
