// HDF5 pieces shared by the .h5sam and .h5samd formats.
#include "storage/hdf5_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

#include "storage/checks/attribute_check.h"
#include "storage/dataset_reader.h"
#include "storage/exact_conversion.h"
#include "storage/hdf5_calls.h"
#include "storage/local_objects.h"
#include "storage/path_extension.h"

namespace veltrix {

namespace {

// An attribute's value as read from the file: never a bool.
using file_value = std::variant<std::int64_t, double, std::string>;

// Deleter for the strings libhdf5 allocates when it reads variable-length strings. They are handed
// back through H5free_memory, so an hdf5_string owns each one until it goes out of scope.
struct hdf5_memory_release {
    void operator()(char* p) const noexcept { H5free_memory(p); }
};
using hdf5_string = std::unique_ptr<char, hdf5_memory_release>;

// A fixed-length string of `size` bytes without the padding its type names:
// trailing zero bytes for null-terminated and null-padded strings, trailing
// spaces for space-padded ones (as Fortran writers store them).
std::string unpadded(const char* bytes, std::size_t size, H5T_str_t padding) {
    // Only the type's own pad character is stripped, and only from the end. A null-padded "ab\0\0"
    // of size 4 stops at size 2, a space-padded "ab  " gives "ab", and pad bytes inside the text
    // stay.
    const char pad = padding == H5T_STR_SPACEPAD ? ' ' : '\0';
    while (size > 0 && bytes[size - 1] == pad) {
        --size;
    }
    return std::string(bytes, size);
}

// A variable-length string arrives as a char pointer that libhdf5 allocates. It is owned at once,
// so it is freed even if building the std::string throws, and a null pointer gives "". A
// fixed-length string is read into a buffer of the type's size and then unpadded.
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
    // Strings pass on their class alone; any other type passes only when number_type_of yields a
    // value for it.
    return attr.getTypeClass() == H5T_STRING || number_type_of(attr.getDataType().getId()).has_value();
}

// A numeric attribute (its type checked first), read in its stored type with
// this machine's byte order and converted by the module: a float into
// float64, an integer into int64, where a uint64 value beyond the signed ones
// fails instead of being clamped.
file_value read_number_attribute(const H5::Attribute& attr, const std::string& name) {
    // The value is read in native order, so bytes holds it as this machine reads it, which the
    // memcpy below relies on; the buffer is zeroed first.
    const H5::DataType stored = in_native_order(attr.getDataType());
    // Dereferenced without a check, so this relies on readable_attribute_type having accepted the
    // type before the call.
    const number_type from = *number_type_of(stored.getId());
    unsigned char bytes[8] = {};
    attr.read(stored, bytes);
    if (from.kind == number_type::kind_t::ieee_float) {
        double v = 0.0;
        exact_conversion(from, *number_type_of(H5T_NATIVE_DOUBLE)).convert(bytes, 1, &v);  // every float fits
        return v;
    }
    std::int64_t v = 0;
    // Any refusal is reported as a uint64 beyond int64. For example, a stored 2^63 is refused and
    // reported as 9223372036854775808.
    if (exact_conversion(from, *number_type_of(H5T_NATIVE_INT64)).convert(bytes, 1, &v) != refusal::none) {
        std::uint64_t held = 0;  // only a uint64 can be beyond int64
        std::memcpy(&held, bytes, sizeof held);
        // Thrown as an H5::Exception, so rethrow_as_runtime_error turns it into a runtime_error
        // carrying this text as its detail.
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
    // NaN is handled first because it fails every comparison below, and casting it to an integer
    // is undefined.
    if (std::isnan(v)) {
        return 0;
    }
    // The literal rounds to 2^63 as a double, so this catches every double the cast could not
    // hold. Below, the cast truncates toward zero: 3.9 gives 3 and -2.7 gives -2.
    if (v >= 9223372036854775807.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (v <= -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(v);
}

// A string value gives 0 here, and so false through as_bool.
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

// A float such as 0.5 truncates to 0 and so reads as false.
bool as_bool(const file_value& v) { return as_int64(v) != 0; }

// Each known name fills its sam_header field, converted to that field's kind. A string under a
// numeric name gives 0 or false, a number under a string name leaves the field as it was, and
// every other name lands in extra in its file type.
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
        // A numeric value under one of these four names is dropped; it does not go to extra.
        if (auto* s = std::get_if<std::string>(&value)) {
            std::string& field = name == "mode" ? h.mode
                                 : name == "transducer_in" ? h.transducer_in
                                 : name == "transducer_through" ? h.transducer_through
                                                                : h.cellid;
            field = std::move(*s);
        }
    } else {
        // std::visit passes the alternative the value holds, so extra keeps an int64, double or
        // string as read. A later attribute of the same name overwrites an earlier one.
        std::visit([&](auto&& v) { h.extra[name] = header_value(std::move(v)); }, std::move(value));
    }
}

}  // namespace

// The builtin reports wraparound of the 64-bit product. For example, 2^33 elements of 2^31 bytes
// each throws rather than sizing a small buffer.
std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) {
        throw std::overflow_error("HDF5 dataset size overflows size_t");
    }
    return out;
}

// The failure text is captured inside the block, while printing is still paused and before any
// other HDF5 call runs.
bool has_link(const H5::Group& location, const char* name) {
    htri_t exists = 0;
    std::string failure;
    {
        const hdf5_error_printing_paused quiet;
        exists = H5Lexists(location.getId(), name, H5P_DEFAULT);
        if (exists < 0) {
            failure = innermost_hdf5_error();
        }
    }
    if (exists < 0) {  // a group that cannot be searched, not a name it lacks
        throw H5::GroupIException("has_link", "cannot look " + std::string(name) + " up in " +
                                                  location.getObjName() + ": " + failure);
    }
    // A positive result means the link exists; 0 means the name is absent.
    return exists > 0;
}

// The match is exact, so the entries in allowed must be written in the form lower_extension
// returns.
void check_extension(const std::string& path, const std::vector<std::string>& allowed) {
    if (std::find(allowed.begin(), allowed.end(), lower_extension(path)) == allowed.end()) {
        throw std::invalid_argument("Unsupported file extension for path: " + path);
    }
}

void rethrow_as_runtime_error(const std::string& prefix) {
    try {
        throw;
    } catch (const H5::Exception& e) {
        const std::string detail = e.getDetailMsg();
        throw std::runtime_error(prefix + ": " + (detail.empty() ? e.getFuncName() : detail));
    }
}

// Only number classes get the conversion check; strings and other classes pass it. Every dimension
// must lie within its maximum unless that maximum is unlimited. Rank-0 spaces skip the loop.
void check_dataset_is_sound(const H5::DataSet& dataset) {
    const H5::DataType type = dataset.getDataType();
    const H5T_class_t type_class = type.getClass();
    // Any other class has no conversion into a number.
    const bool number = type_class == H5T_INTEGER || type_class == H5T_ENUM || type_class == H5T_FLOAT;
    if (number && !number_type_of(type.getId())) {
        throw H5::DataSetIException("check_dataset_is_sound", "unsupported datatype of " + dataset.getObjName());
    }
    const H5::DataSpace space = dataset.getSpace();
    const int rank = space.getSimpleExtentNdims();
    if (rank > 0) {
        std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
        std::vector<hsize_t> max_dims(static_cast<std::size_t>(rank));
        space.getSimpleExtentDims(dims.data(), max_dims.data());
        for (int d = 0; d < rank; ++d) {
            if (max_dims[d] != H5S_UNLIMITED && dims[d] > max_dims[d]) {
                throw H5::DataSetIException("check_dataset_is_sound",
                                            "extent beyond its maximum in " + dataset.getObjName());
            }
        }
    }
}

std::uint64_t element_count(const H5::DataSpace& space) {
    const hssize_t n = space.getSimpleExtentNpoints();
    // A negative point count is taken as zero elements.
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// check_attributes_decodable runs once over the group, and its result gates each string attribute
// before libhdf5 reads it. Attributes are opened by index from 0 to count-1.
sam_header read_header_attributes(const H5::Group& group) {
    const string_attribute_references strings = check_attributes_decodable(group);
    sam_header h;
    const int count = group.getNumAttrs();
    for (int i = 0; i < count; ++i) {
        const H5::Attribute attr = group.openAttribute(static_cast<unsigned>(i));
        const std::string name = attr.getName();
        // These three names never reach the header fields or extra.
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

// Without a labels link, or with an empty labels dataset, all n entries are unlabeled. label_names
// is optional, but it is read before the emptiness check, so a faulty one still throws.
sam_labels read_labels(const H5::Group& location, std::uint64_t n) {
    if (!has_link(location, "labels")) {
        return sam_labels::create_unlabeled(n);
    }
    std::vector<std::int8_t> values =
        read_all_values<std::int8_t>(open_local_dataset(location, "labels"), H5::PredType::NATIVE_INT8);
    std::vector<std::string> names;
    if (has_link(location, "label_names")) {
        names = read_string_dataset(open_local_dataset(location, "label_names"));
    }
    if (values.empty()) {
        return sam_labels::create_unlabeled(n);
    }
    return sam_labels(std::move(values), std::move(names));
}

std::vector<std::int32_t> read_int32_vector(const H5::DataSet& dataset) {
    return read_all_values<std::int32_t>(dataset, H5::PredType::NATIVE_INT32);
}

// A non-string class throws, and zero elements return before any read.
std::vector<std::string> read_string_dataset(const H5::DataSet& dataset) {
    if (dataset.getTypeClass() != H5T_STRING) {
        throw std::runtime_error("expected a string dataset");
    }
    const H5::StrType type = dataset.getStrType();
    const std::uint64_t count = element_count(dataset.getSpace());
    std::vector<std::string> out;
    if (count == 0) {
        return out;
    }
    out.reserve(count);
    if (type.isVariableStr()) {
        std::vector<char*> raw(count, nullptr);
        // The pointers are wrapped only after the read, each one once, so a null one gives "" and
        // all are freed even if building out throws.
        read_every_element(dataset, type, raw.data());
        std::vector<hdf5_string> owned;  // releases every string on every path
        owned.reserve(count);
        for (char* p : raw) {
            owned.emplace_back(p);
        }
        for (const hdf5_string& s : owned) {
            out.emplace_back(s ? s.get() : "");
        }
        return out;
    }
    const std::size_t width = type.getSize();
    // Guards count * width before sizing the buffer for every fixed-width element.
    std::vector<char> bytes(checked_product(count, width));
    read_every_element(dataset, type, bytes.data());
    const H5T_str_t padding = type.getStrpad();
    for (std::uint64_t i = 0; i < count; ++i) {
        out.push_back(unpadded(bytes.data() + i * width, width, padding));
    }
    return out;
}

// Writes a scalar, variable-length UTF-8 attribute. write takes the address of a char pointer, so
// value needs to live only until the call returns.
void write_string_attribute(const H5::H5Object& object, const std::string& name, const std::string& value) {
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    type.setCset(H5T_CSET_UTF8);
    H5::Attribute attr = object.createAttribute(name, type, H5::DataSpace(H5S_SCALAR));
    const char* text = value.c_str();
    attr.write(type, &text);
    attr.close();
}

void write_string_dataset(const H5::Group& location, const std::string& name,
                          const std::vector<std::string>& strings) {
    // width starts at 1 because HDF5 rejects a fixed string type of size 0, which an empty list or
    // all-empty strings would otherwise give.
    std::size_t width = 1;
    for (const std::string& s : strings) {
        width = std::max(width, s.size());
    }
    const hsize_t dims[1] = {strings.size()};
    const H5::StrType type(H5::PredType::C_S1, width);
    H5::DSetCreatPropList properties;
    // An empty list makes a dataset of 0 elements, with no chunking and nothing written.
    if (!strings.empty()) {
        const hsize_t chunk[1] = {1};
        properties.setChunk(1, chunk);
        properties.setDeflate(3);
    }
    H5::DataSet dataset = location.createDataSet(name, type, H5::DataSpace(1, dims), properties);
    if (!strings.empty()) {
        std::vector<char> bytes(checked_product(strings.size(), width), '\0');
        for (std::size_t i = 0; i < strings.size(); ++i) {
            // Each string is copied into its own width-byte slot; shorter ones keep the zero fill
            // after their text.
            std::copy(strings[i].begin(), strings[i].end(), bytes.begin() + i * width);
        }
        dataset.write(bytes.data(), type);
    }
    dataset.close();
}

template <typename T>
void write_vector_dataset(const H5::Group& location, const std::string& name,
                          const H5::PredType& type, const std::vector<T>& values) {
    const hsize_t dims[1] = {values.size()};
    H5::DSetCreatPropList properties;
    if (!values.empty()) {
        // Chunks hold up to 65536 elements. For example, 100000 values give two chunks and 10
        // values give one chunk of 10. Chunking is needed for the deflate filter.
        const hsize_t chunk[1] = {std::min<hsize_t>(values.size(), 65536)};
        properties.setChunk(1, chunk);
        properties.setDeflate(3);
    }
    H5::DataSet dataset = location.createDataSet(name, type, H5::DataSpace(1, dims), properties);
    if (!values.empty()) {
        dataset.write(values.data(), type);
    }
    dataset.close();
}

// Only the int8 and int32 versions are instantiated here, so calls from other files link only for
// these two types.
template void write_vector_dataset<std::int8_t>(const H5::Group&, const std::string&,
                                                const H5::PredType&, const std::vector<std::int8_t>&);
template void write_vector_dataset<std::int32_t>(const H5::Group&, const std::string&,
                                                 const H5::PredType&, const std::vector<std::int32_t>&);

}  // namespace veltrix
