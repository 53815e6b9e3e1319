// HDF5 pieces shared by the .h5sam and .h5samd formats.
#include "storage/hdf5_helpers.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <variant>

#include "storage/attribute_messages.h"
#include "storage/dataset_reader.h"
#include "storage/local_objects.h"
#include "storage/path_extension.h"

namespace veltrix {

namespace {

// An attribute's value as read from the file: never a bool.
using file_value = std::variant<std::int64_t, double, std::string>;

struct hdf5_memory_release {
    void operator()(char* p) const noexcept { H5free_memory(p); }
};
using hdf5_string = std::unique_ptr<char, hdf5_memory_release>;

// A fixed-length string of `size` bytes without the padding its type names:
// trailing zero bytes for null-terminated and null-padded strings, trailing
// spaces for space-padded ones (as Fortran writers store them).
std::string unpadded(const char* bytes, std::size_t size, H5T_str_t padding) {
    const char pad = padding == H5T_STR_SPACEPAD ? ' ' : '\0';
    while (size > 0 && bytes[size - 1] == pad) {
        --size;
    }
    return std::string(bytes, size);
}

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

// libhdf5 1.10 converts numbers by the layout a type declares and can overrun
// its own buffers on a malformed one (say, 8 bits of precision in 16385
// bytes); numeric types are therefore checked before any conversion.

bool whole_byte_layout(hid_t type, std::size_t size) {
    const H5T_order_t order = H5Tget_order(type);
    return H5Tget_precision(type) == 8 * size && H5Tget_offset(type) == 0 &&
           (order == H5T_ORDER_LE || order == H5T_ORDER_BE || size == 1);
}

// A two's-complement or unsigned integer of 1, 2, 4 or 8 whole bytes.
bool plain_integer_type(hid_t type) {
    const std::size_t size = H5Tget_size(type);
    return (size == 1 || size == 2 || size == 4 || size == 8) && whole_byte_layout(type, size);
}

// IEEE binary16, binary32 or binary64, in either byte order, of at least `smallest` bytes.
bool ieee_float_type(hid_t type, std::size_t smallest) {
    struct ieee_layout {
        std::size_t size, sign, exponent_position, exponent_size, mantissa_size, bias;
    };
    static constexpr ieee_layout layouts[] = {{2, 15, 10, 5, 10, 15}, {4, 31, 23, 8, 23, 127}, {8, 63, 52, 11, 52, 1023}};
    const std::size_t size = H5Tget_size(type);
    std::size_t sign = 0, epos = 0, esize = 0, mpos = 0, msize = 0;
    if (size < smallest || !whole_byte_layout(type, size) ||
        H5Tget_fields(type, &sign, &epos, &esize, &mpos, &msize) < 0 || H5Tget_norm(type) != H5T_NORM_IMPLIED) {
        return false;
    }
    return std::any_of(std::begin(layouts), std::end(layouts), [&](const ieee_layout& l) {
        return l.size == size && l.sign == sign && l.exponent_position == epos && l.exponent_size == esize &&
               mpos == 0 && l.mantissa_size == msize && H5Tget_ebias(type) == l.bias;
    });
}

// Whether the attribute's stored type is one the format holds: an integer (or
// an enumeration over one, as h5py stores bools), an IEEE float of 4 or 8
// bytes, or a string. Any other type is skipped, a malformed one included.
bool readable_attribute_type(const H5::Attribute& attr) {
    switch (attr.getTypeClass()) {
        case H5T_INTEGER:
            return plain_integer_type(attr.getIntType().getId());
        case H5T_ENUM:
            return plain_integer_type(attr.getEnumType().getSuper().getId());
        case H5T_FLOAT:
            return ieee_float_type(attr.getFloatType().getId(), 4);
        case H5T_STRING:
            return true;
        default:
            return false;
    }
}

// An integer attribute, or an enumeration over one (its type checked first),
// decoded from its own bytes: HDF5 would clamp an unsigned 64-bit value beyond
// the signed ones, which fails here instead.
std::int64_t read_integer_attribute(const H5::Attribute& attr, const std::string& name) {
    const H5::DataType type = attr.getDataType();
    const H5::DataType integer_type = attr.getTypeClass() == H5T_ENUM ? attr.getEnumType().getSuper() : type;
    const hid_t integer = integer_type.getId();
    const std::size_t size = H5Tget_size(integer);
    unsigned char bytes[8] = {};
    attr.read(type, bytes);
    const bool big_endian = H5Tget_order(integer) == H5T_ORDER_BE;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bits |= std::uint64_t{bytes[big_endian ? size - 1 - i : i]} << (8 * i);
    }
    const bool is_signed = H5Tget_sign(integer) == H5T_SGN_2;
    if (is_signed && size < 8 && ((bits >> (8 * size - 1)) & 1) != 0) {
        bits |= ~std::uint64_t{0} << (8 * size);  // sign extension
    }
    if (!is_signed && bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw H5::AttributeIException("read_header_attributes", "the header attribute " + name + " holds " +
                                                                    std::to_string(bits) + ", which int64 cannot hold");
    }
    return static_cast<std::int64_t>(bits);
}

file_value read_attribute_value(const H5::Attribute& attr, const std::string& name) {
    switch (attr.getTypeClass()) {
        case H5T_FLOAT: {
            double v = 0.0;
            attr.read(H5::PredType::NATIVE_DOUBLE, &v);
            return v;
        }
        case H5T_STRING:
            return read_string_attribute(attr);
        default:
            return read_integer_attribute(attr, name);
    }
}

// Truncation toward zero, saturating at the 64-bit limits; NaN gives 0.
std::int64_t truncate_to_int64(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 9223372036854775807.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (v <= -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(v);
}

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

bool as_bool(const file_value& v) { return as_int64(v) != 0; }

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
        if (auto* s = std::get_if<std::string>(&value)) {
            std::string& field = name == "mode" ? h.mode
                                 : name == "transducer_in" ? h.transducer_in
                                 : name == "transducer_through" ? h.transducer_through
                                                                : h.cellid;
            field = std::move(*s);
        }
    } else {
        std::visit([&](auto&& v) { h.extra[name] = header_value(std::move(v)); }, std::move(value));
    }
}

}  // namespace

std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) {
        throw std::overflow_error("HDF5 dataset size overflows size_t");
    }
    return out;
}

bool has_link(const H5::Group& location, const char* name) {
    return H5Lexists(location.getId(), name, H5P_DEFAULT) > 0;
}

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

void check_dataset_is_sound(const H5::DataSet& dataset) {
    const H5::DataType type = dataset.getDataType();
    bool sound = true;
    switch (type.getClass()) {
        case H5T_INTEGER:
            sound = plain_integer_type(type.getId());
            break;
        case H5T_ENUM:
            sound = plain_integer_type(dataset.getEnumType().getSuper().getId());
            break;
        case H5T_FLOAT:
            sound = ieee_float_type(type.getId(), 2);
            break;
        default:
            break;  // HDF5 refuses the conversions it has no path for
    }
    if (!sound) {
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
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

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
    std::vector<char> bytes(checked_product(count, width));
    read_every_element(dataset, type, bytes.data());
    const H5T_str_t padding = type.getStrpad();
    for (std::uint64_t i = 0; i < count; ++i) {
        out.push_back(unpadded(bytes.data() + i * width, width, padding));
    }
    return out;
}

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
    std::size_t width = 1;
    for (const std::string& s : strings) {
        width = std::max(width, s.size());
    }
    const hsize_t dims[1] = {strings.size()};
    const H5::StrType type(H5::PredType::C_S1, width);
    H5::DSetCreatPropList properties;
    if (!strings.empty()) {
        const hsize_t chunk[1] = {1};
        properties.setChunk(1, chunk);
        properties.setDeflate(3);
    }
    H5::DataSet dataset = location.createDataSet(name, type, H5::DataSpace(1, dims), properties);
    if (!strings.empty()) {
        std::vector<char> bytes(checked_product(strings.size(), width), '\0');
        for (std::size_t i = 0; i < strings.size(); ++i) {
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

template void write_vector_dataset<std::int8_t>(const H5::Group&, const std::string&,
                                                const H5::PredType&, const std::vector<std::int8_t>&);
template void write_vector_dataset<std::int32_t>(const H5::Group&, const std::string&,
                                                 const H5::PredType&, const std::vector<std::int32_t>&);

}  // namespace veltrix
