// The header of a .h5sam scan as the attributes of its "header" group.
#include "storage/h5sam_header_attributes.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "storage/checks/attribute_check.h"
#include "storage/dataset_sizes.h"
#include "storage/hdf5_strings.h"
#include "storage/reading/exact_conversion.h"

namespace veltrix {

namespace {

// An attribute's value as read from the file: never a bool.
using file_value = std::variant<std::int64_t, double, std::string>;

// A variable-length string is read as a pointer that is held by hdf5_string and copied out, with a
// null pointer giving the empty string. A fixed-length string is read into a buffer of exactly the
// type's size, and unpadded then trims it by the type's padding rule.
std::string read_string_attribute(const H5::Attribute& attr) {
    const H5::StrType type = attr.getStrType();
    if (type.isVariableStr()) {
        char* raw = nullptr;
        attr.read(type, &raw);
        hdf5_string owned(raw);
        return owned ? std::string(owned.get()) : std::string();
    }
    std::vector<char> bytes(type.getSize());
    attr.read(type, bytes.data());
    return unpadded(bytes.data(), bytes.size(), type.getStrpad());
}

// Whether the attribute's stored type is one the format holds: an integer (or
// an enumeration over one, as h5py stores bools), an IEEE float of 2, 4 or 8
// bytes, or a string. Any other type is skipped, a malformed one included.
bool readable_attribute_type(const H5::Attribute& attr) {
    // A string is accepted whatever its size. Every numeric type goes through number_type_of, and
    // an empty optional from it means the type is not one the format holds.
    return attr.getTypeClass() == H5T_STRING || number_type_of(attr.getDataType().getId()).has_value();
}

// A numeric attribute (its type checked first), read in its stored type with
// this machine's byte order and converted by the module: a float into
// float64, an integer into int64, where a uint64 value beyond the signed ones
// fails instead of being clamped.
file_value read_number_attribute(const H5::Attribute& attr, const std::string& name) {
    // Converting to native order first lets the raw bytes in `bytes` be passed to exact_conversion
    // and memcpy as host values. Call this only after readable_attribute_type accepted the
    // attribute, because the dereference below assumes number_type_of found a type.
    const H5::DataType stored = in_native_order(attr.getDataType());
    const number_type from = *number_type_of(stored.getId());
    // The buffer is zero-filled so that the uint64 copy in the error path reads defined bytes when
    // the stored type is narrower than 8 bytes.
    unsigned char bytes[8] = {};
    attr.read(stored, bytes);
    if (from.kind == number_type::kind_t::ieee_float) {
        double v = 0.0;
        exact_conversion(from, *number_type_of(H5T_NATIVE_DOUBLE)).convert(bytes, 1, &v);  // every float fits
        return v;
    }
    std::int64_t v = 0;
    // Any refusal means the value cannot be held in int64. For example, a uint64 of
    // 9223372036854775808 (2^63) is refused and reported with that number.
    if (exact_conversion(from, *number_type_of(H5T_NATIVE_INT64)).convert(bytes, 1, &v) != refusal::none) {
        std::uint64_t held = 0;  // only a uint64 can be beyond int64
        std::memcpy(&held, bytes, sizeof held);
        // The error is an HDF5 exception type, so callers that catch H5::Exception also see this
        // failure.
        throw H5::AttributeIException("read_header_attributes", "the header attribute " + name + " holds " +
                                                                    std::to_string(held) + ", which int64 cannot hold");
    }
    return v;
}

file_value read_attribute_value(const H5::Attribute& attr, const std::string& name) {
    if (attr.getTypeClass() == H5T_STRING) {
        return read_string_attribute(attr);
    }
    return read_number_attribute(attr, name);
}

// Truncation toward zero, saturating at the 64-bit limits; NaN gives 0.
std::int64_t truncate_to_int64(double v) {
    // The bounds below are written as doubles because comparing in double avoids the undefined
    // cast of an out-of-range value.
    if (std::isnan(v)) {
        return 0;
    }
    // The literal rounds to 2^63 as a double, so this branch catches every value at or above 2^63.
    if (v >= 9223372036854775807.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // -2^63 is exact as a double, so values at it or below saturate to the minimum.
    if (v <= -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    // In range, the cast truncates toward zero: 3.9 gives 3 and -2.7 gives -2.
    return static_cast<std::int64_t>(v);
}

// A string alternative yields 0, so a string stored under a number field's name reads as zero.
std::int64_t as_int64(const file_value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return truncate_to_int64(*d);
    return 0;
}

double as_double(const file_value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return 0.0;
}

// A float is truncated first, so 0.5 gives false and -1.2 gives true.
bool as_bool(const file_value& v) { return as_int64(v) != 0; }

// Only the listed names fill fields, and every other name goes to `extra`. Because file_value has
// no bool, a bool `extra` entry that was written as uint8 comes back as an int64 1 or 0.
void apply_attribute(sam_header& h, const std::string& name, file_value value) {
    if (name == "scanspline") h.scanspline = as_int64(value);
    else if (name == "nlines") h.nlines = as_int64(value);
    else if (name == "scanlen") h.scanlen = as_int64(value);
    else if (name == "tzero") h.tzero = as_int64(value);
    else if (name == "downsample_factor") h.downsample_factor = as_int64(value);
    else if (name == "samplerate") h.samplerate = as_double(value);
    else if (name == "resolution") h.resolution = as_double(value);
    else if (name == "interpolated") h.interpolated = as_bool(value);
    else if (name == "quality") h.quality = as_bool(value);
    else if (name == "mode" || name == "transducer_in" || name == "transducer_through" || name == "cellid") {
        // A number stored under a string field's name leaves that field as it was.
        if (auto* s = std::get_if<std::string>(&value)) {
            std::string& field = name == "mode" ? h.mode
                                 : name == "transducer_in" ? h.transducer_in
                                 : name == "transducer_through" ? h.transducer_through
                                                                : h.cellid;
            field = std::move(*s);
        }
    } else {
        // The held alternative (int64, double or string) is moved into a header_value keyed by the
        // attribute's name.
        std::visit([&](auto&& v) { h.extra[name] = header_value(std::move(v)); }, std::move(value));
    }
}

// Writes a scalar, variable-length, UTF-8 attribute. HDF5 reads a variable-length string through a
// pointer to its char pointer, which is why `&text` is passed.
void write_string_attribute(const H5::H5Object& object, const std::string& name, const std::string& value) {
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    type.setCset(H5T_CSET_UTF8);
    H5::Attribute attr = object.createAttribute(name, type, H5::DataSpace(H5S_SCALAR));
    const char* text = value.c_str();
    attr.write(type, &text);
    attr.close();
}

// The value's address is passed to write, so T's in-memory layout must match `type`: int64 for
// NATIVE_INT64, double for NATIVE_DOUBLE, uint8 for NATIVE_UINT8.
template <typename T>
void write_scalar_attribute(const H5::Group& group, const char* name, const H5::PredType& type, T value) {
    H5::Attribute attr = group.createAttribute(name, type, H5::DataSpace(H5S_SCALAR));
    attr.write(type, &value);
    attr.close();
}

}  // namespace

// The decodability check runs first, and its string references are later passed to
// check_string_attribute. Attributes are visited by index, in the order the library reports them.
sam_header read_header_attributes(const H5::Group& group) {
    const string_attribute_references strings = check_attributes_decodable(group);
    sam_header h;
    const int count = group.getNumAttrs();
    for (int i = 0; i < count; ++i) {
        const H5::Attribute attr = group.openAttribute(static_cast<unsigned>(i));
        const std::string name = attr.getName();
        if (name == "version" || name == "bytes_p_sample" || name == "headerlen") {
            continue;
        }
        // A header attribute holds one value of a known kind; any other is skipped.
        if (element_count(attr.getSpace()) != 1 || !readable_attribute_type(attr)) {
            continue;
        }
        if (attr.getTypeClass() == H5T_STRING) {
            check_string_attribute(group, strings, name);  // before libhdf5 follows its heap reference
        }
        apply_attribute(h, name, read_attribute_value(attr, name));
    }
    return h;
}

// Fields are written first, then `extra` entries. HDF5 refuses to create an attribute whose name
// already exists, so an `extra` key that repeats a field name makes this call throw.
void write_header_attributes(const H5::Group& group, const sam_header& h) {
    using H5::PredType;
    write_scalar_attribute(group, "scanspline", PredType::NATIVE_INT64, h.scanspline);
    write_scalar_attribute(group, "nlines", PredType::NATIVE_INT64, h.nlines);
    write_scalar_attribute(group, "interpolated", PredType::NATIVE_UINT8, std::uint8_t{h.interpolated});
    write_scalar_attribute(group, "scanlen", PredType::NATIVE_INT64, h.scanlen);
    write_scalar_attribute(group, "samplerate", PredType::NATIVE_DOUBLE, h.samplerate);
    write_scalar_attribute(group, "tzero", PredType::NATIVE_INT64, h.tzero);
    write_scalar_attribute(group, "quality", PredType::NATIVE_UINT8, std::uint8_t{h.quality});
    write_scalar_attribute(group, "resolution", PredType::NATIVE_DOUBLE, h.resolution);
    write_string_attribute(group, "mode", h.mode);
    write_string_attribute(group, "transducer_in", h.transducer_in);
    write_string_attribute(group, "transducer_through", h.transducer_through);
    write_string_attribute(group, "cellid", h.cellid);
    write_scalar_attribute(group, "downsample_factor", PredType::NATIVE_INT64, h.downsample_factor);
    for (const auto& [key, value] : h.extra) {
        // The cases follow header_value's alternative order as the std::get calls use it: int64,
        // double, bool, then string.
        switch (value.index()) {
            case 0:
                write_scalar_attribute(group, key.c_str(), PredType::NATIVE_INT64, std::get<std::int64_t>(value));
                break;
            case 1:
                write_scalar_attribute(group, key.c_str(), PredType::NATIVE_DOUBLE, std::get<double>(value));
                break;
            case 2:
                write_scalar_attribute(group, key.c_str(), PredType::NATIVE_UINT8,
                                       std::uint8_t{std::get<bool>(value)});
                break;
            default:
                write_string_attribute(group, key, std::get<std::string>(value));
                break;
        }
    }
}

}  // namespace veltrix
