// Stored numbers converted into the types the readers hold them in by the
// module itself, one checked loop per pair of types.
#include "storage/reading/exact_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "storage/hdf5_calls.h"
#include "storage/reading/file_extent.h"

namespace veltrix {

namespace {

// Stored numbers are converted into memory types only when every value comes through unchanged.
// number_type_of accepts an HDF5 integer, IEEE float or integer-based enum that fills 1, 2, 4 or 8
// bytes with no padding; loop_for then picks one convert_values instantiation for the stored type,
// its byte order and the memory type, and exact_conversion holds it. Each loop loads an element,
// swapping its bytes when the file's order differs from this machine's, and stops at the first
// value it cannot hold. throw_unheld_value rechecks the file's length and then raises that refusal
// as text naming the dataset and the memory type.
constexpr H5T_order_t native_order = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? H5T_ORDER_BE : H5T_ORDER_LE;

// An IEEE binary16 value, as its bits.
struct half {
    // A type distinct from uint16_t, so that the templates take the binary16 paths instead of
    // treating the bits as an integer.
    std::uint16_t bits;
};

// Only sizes 1, 2, 4 and 8 reach this alias; any other size would also give uint64_t.
template <std::size_t size>
using unsigned_of = std::conditional_t<
    size == 1, std::uint8_t,
    std::conditional_t<size == 2, std::uint16_t, std::conditional_t<size == 4, std::uint32_t, std::uint64_t>>>;

template <typename U>
U byte_swapped(U v) {
    if constexpr (sizeof(U) == 2) {
        return __builtin_bswap16(v);
    } else if constexpr (sizeof(U) == 4) {
        return __builtin_bswap32(v);
    } else if constexpr (sizeof(U) == 8) {
        return __builtin_bswap64(v);
    } else {
        // A single byte has no order to swap.
        return v;
    }
}

// The stored value at `p`, in the file's byte order when `swapped`.
template <typename T, bool swapped>
T load(const unsigned char* p) {
    // The bytes are copied rather than cast, so an element at any offset of a chunk buffer is read
    // without alignment or aliasing trouble.
    unsigned_of<sizeof(T)> bits;
    std::memcpy(&bits, p, sizeof bits);
    if constexpr (swapped) {
        bits = byte_swapped(bits);
    }
    T v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

template <typename To, typename From>
To bits_as(From bits) {
    static_assert(sizeof(To) == sizeof(From));
    To v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// binary16 widened as NumPy does: exactly, and an infinity or NaN with its
// sign and its payload in the top bits of the wider significand.
float half_to_float(half h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h.bits & 0x8000u) << 16;
    const std::uint32_t exponent = h.bits & 0x7c00u;
    const std::uint32_t mantissa = h.bits & 0x03ffu;
    // Infinity or NaN: the exponent becomes all ones, and the 10 payload bits move to the top of
    // float's 23-bit significand.
    if (exponent == 0x7c00u) {
        return bits_as<float>(sign | 0x7f800000u | mantissa << 13);
    }
    if (exponent == 0) {  // zero or subnormal: an exact product
        const float v = static_cast<float>(mantissa) * 0x1p-24f;
        return sign != 0 ? -v : v;
    }
    // Normal values are rebiased in one add: (127 - 15) << 10 = 0x1c000. For 1.0, 0x3c00 + 0x1c000
    // = 0x1fc00, and shifted left by 13 that is 0x3f800000, float's 1.0.
    return bits_as<float>(sign | (static_cast<std::uint32_t>(h.bits & 0x7fffu) + 0x1c000u) << 13);
}

// Only infinity and NaN need their own path here, with the payload shifted 42 bits to the top of
// the 52-bit significand; every other binary16 value is exact in float and widens exactly again to
// double.
double half_to_double(half h) {
    if ((h.bits & 0x7c00u) == 0x7c00u) {
        const std::uint64_t sign = static_cast<std::uint64_t>(h.bits & 0x8000u) << 48;
        return bits_as<double>(sign | 0x7ff0000000000000u | static_cast<std::uint64_t>(h.bits & 0x03ffu) << 42);
    }
    return half_to_float(h);
}

template <typename T>
double as_double(T v) {
    if constexpr (std::is_same_v<T, half>) {
        return half_to_float(v);
    } else {
        return static_cast<double>(v);
    }
}

template <typename To, typename From>
bool integer_to_integer(From v, To& out) {
    // A signed source is widened to int64 and an unsigned one to uint64 before comparing, so no
    // comparison mixes signedness. out is written even when the value does not fit; the caller
    // discards it. For example, int16 300 into int8 fails the max test.
    bool fits = false;
    if constexpr (std::is_signed_v<From>) {
        const auto wide = static_cast<std::int64_t>(v);
        if constexpr (std::is_signed_v<To>) {
            fits = wide >= std::numeric_limits<To>::min() && wide <= std::numeric_limits<To>::max();
        } else {
            fits = wide >= 0 && static_cast<std::uint64_t>(wide) <= std::numeric_limits<To>::max();
        }
    } else {
        fits = static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<To>::max());
    }
    out = static_cast<To>(v);
    return fits;
}

// Exact when the bits from the highest set one to the lowest fit the float's significand.
template <typename To, typename From>
bool integer_to_float(From v, To& out) {
    out = static_cast<To>(v);
    // When the float's significand has at least as many digits as the integer, such as uint8 into
    // float or int32 into double, every value is exact.
    if constexpr (std::numeric_limits<From>::digits <= std::numeric_limits<To>::digits) {
        return true;
    } else {
        using U = std::make_unsigned_t<From>;
        U magnitude = static_cast<U>(v);
        if constexpr (std::is_signed_v<From>) {
            if (v < 0) {
                // Negation in the unsigned type also covers the most negative value: for int64 its
                // magnitude is 2^63.
                magnitude = static_cast<U>(U{0} - magnitude);
            }
        }
        // After dropping the trailing zeros, the remaining bits must fit the significand. For
        // float, 2^24 + 1 keeps 25 bits and is refused, while 2^30 shifts down to 1 and passes.
        return magnitude == 0 || (magnitude >> __builtin_ctzll(magnitude)) >> std::numeric_limits<To>::digits == 0;
    }
}

// Whole and in range; NaN fails every comparison.
template <typename To>
bool float_to_integer(double v, To& out) {
    // The bound is max + 1 built as a power of two, so it is exact in double. Using max itself
    // would not work for int64: 2^63 - 1 rounds up to 2^63. For int8, 127 / 2 + 1 = 64, so the
    // bound is 128.
    constexpr double bound = 2.0 * static_cast<double>(std::numeric_limits<To>::max() / 2 + 1);  // a power of two
    constexpr double low = std::is_signed_v<To> ? -bound : 0.0;
    // The range is [low, bound), so -128.0 fits int8 and 128.0 does not. A NaN fails both
    // comparisons.
    if (!(v >= low && v < bound)) {
        return false;
    }
    out = static_cast<To>(v);
    // The cast truncates, so a fraction shows as a mismatch: 2.5 becomes 2 and is refused.
    return static_cast<double>(out) == v;
}

template <typename To, typename From>
bool convert_value(From v, To& out) {
    if constexpr (std::is_integral_v<From>) {
        if constexpr (std::is_integral_v<To>) {
            return integer_to_integer(v, out);
        } else {
            return integer_to_float(v, out);
        }
    } else if constexpr (std::is_integral_v<To>) {
        // Floats into integers are judged as doubles; binary16 reaches a double exactly through
        // float.
        return float_to_integer(as_double(v), out);
    } else if constexpr (std::is_same_v<From, half> && std::is_same_v<To, float>) {
        out = half_to_float(v);
        return true;
    } else if constexpr (std::is_same_v<From, half>) {
        out = half_to_double(v);
        return true;
    } else if constexpr (sizeof(To) >= sizeof(From)) {
        out = static_cast<To>(v);
        return true;
    } else {  // float64 into float32: the hardware's rounding, as NumPy's cast
        out = static_cast<To>(v);
        // Rounding is accepted here, but a finite double that overflows to infinity in float is
        // refused. An infinity is kept, and so is a NaN.
        return !std::isinf(out) || std::isinf(v);
    }
}

// Why convert_value refused v.
template <typename To, typename From>
refusal refusal_of(From v) {
    if constexpr (std::is_integral_v<From>) {
        // An integer into another integer can only fail on range. An integer into a float fails
        // only for lost low bits, because integer_to_float has no range test.
        return std::is_integral_v<To> ? refusal::out_of_range : refusal::loses_precision;
    } else if constexpr (std::is_integral_v<To>) {
        const double d = as_double(v);
        if (std::isnan(d)) {
            return refusal::not_a_number;
        }
        // A finite value that is not whole is reported as a fraction; anything else refused here,
        // including an infinity, is out of range.
        return std::isfinite(d) && std::trunc(d) != d ? refusal::fraction : refusal::out_of_range;
    } else {
        return refusal::out_of_range;
    }
}

template <typename From, typename To, bool swapped>
refusal convert_values(const unsigned char* in, std::uint64_t n, unsigned char* out) {
    // The loop stops at the first refused value. The elements before it are already written to
    // out, and none after it are.
    for (std::uint64_t i = 0; i < n; ++i) {
        const From v = load<From, swapped>(in + i * sizeof(From));
        To converted{};
        if (!convert_value(v, converted)) {
            return refusal_of<To>(v);
        }
        std::memcpy(out + i * sizeof(To), &converted, sizeof converted);
    }
    return refusal::none;
}

template <typename From, bool swapped>
exact_conversion::loop loop_into(const number_type& memory) {
    // Memory values are written in native order only. Only int8, int32, int64, uint8, float32 and
    // float64 have loops; any other memory type gives nullptr, which the exact_conversion
    // constructor turns into an exception.
    if (memory.swapped) {
        return nullptr;
    }
    switch (memory.kind) {
        case number_type::kind_t::signed_integer:
            return memory.size == 1   ? &convert_values<From, std::int8_t, swapped>
                   : memory.size == 4 ? &convert_values<From, std::int32_t, swapped>
                   : memory.size == 8 ? &convert_values<From, std::int64_t, swapped>
                                      : nullptr;
        case number_type::kind_t::unsigned_integer:
            return memory.size == 1 ? &convert_values<From, std::uint8_t, swapped> : nullptr;
        case number_type::kind_t::ieee_float:
            return memory.size == 4   ? &convert_values<From, float, swapped>
                   : memory.size == 8 ? &convert_values<From, double, swapped>
                                      : nullptr;
    }
    return nullptr;
}

template <typename From>
exact_conversion::loop loop_from(const number_type& stored, const number_type& memory) {
    // The file's byte order is fixed at compile time, so the per-element loop has no branch on it.
    return stored.swapped ? loop_into<From, true>(memory) : loop_into<From, false>(memory);
}

template <typename Signed, typename Unsigned>
exact_conversion::loop integer_loop(const number_type& stored, const number_type& memory) {
    return stored.kind == number_type::kind_t::signed_integer ? loop_from<Signed>(stored, memory)
                                                              : loop_from<Unsigned>(stored, memory);
}

exact_conversion::loop loop_for(const number_type& stored, const number_type& memory) {
    // Floats are dispatched by size alone; integers by size and then by sign, which is how an enum
    // with an integer base arrives.
    if (stored.kind == number_type::kind_t::ieee_float) {
        switch (stored.size) {
            case 2:
                return loop_from<half>(stored, memory);
            case 4:
                return loop_from<float>(stored, memory);
            case 8:
                return loop_from<double>(stored, memory);
            default:
                return nullptr;
        }
    }
    switch (stored.size) {
        case 1:
            return integer_loop<std::int8_t, std::uint8_t>(stored, memory);
        case 2:
            return integer_loop<std::int16_t, std::uint16_t>(stored, memory);
        case 4:
            return integer_loop<std::int32_t, std::uint32_t>(stored, memory);
        case 8:
            return integer_loop<std::int64_t, std::uint64_t>(stored, memory);
        default:
            return nullptr;
    }
}

// IEEE binary16, 32 or 64 with its fields where the standard puts them.
bool ieee_layout(hid_t type, std::size_t size) {
    // Each row gives the size, sign bit, exponent position, exponent width, mantissa width and
    // bias of binary16, 32 and 64. The mantissa must also start at bit 0 and have an implied
    // leading bit.
    struct layout {
        std::size_t size, sign, exponent_position, exponent_size, mantissa_size, bias;
    };
    static constexpr layout layouts[] = {{2, 15, 10, 5, 10, 15}, {4, 31, 23, 8, 23, 127}, {8, 63, 52, 11, 52, 1023}};
    std::size_t sign = 0, epos = 0, esize = 0, mpos = 0, msize = 0;
    if (H5Tget_fields(type, &sign, &epos, &esize, &mpos, &msize) < 0 || H5Tget_norm(type) != H5T_NORM_IMPLIED) {
        return false;
    }
    return std::any_of(std::begin(layouts), std::end(layouts), [&](const layout& l) {
        return l.size == size && l.sign == sign && l.exponent_position == epos && l.exponent_size == esize &&
               mpos == 0 && l.mantissa_size == msize && H5Tget_ebias(type) == l.bias;
    });
}

}  // namespace

std::optional<number_type> number_type_of(hid_t type) {
    const H5T_class_t type_class = H5Tget_class(type);
    if (type_class == H5T_ENUM) {
        // An enum is classified by its base type, and a float base is refused. hdf5_id closes the
        // base type's handle when it goes out of scope.
        const hdf5_id base{H5Tget_super(type), H5Tclose};
        if (base.id < 0) {
            return std::nullopt;
        }
        std::optional<number_type> n = number_type_of(base.id);
        return n && n->kind != number_type::kind_t::ieee_float ? n : std::nullopt;
    }
    if (type_class != H5T_INTEGER && type_class != H5T_FLOAT) {
        return std::nullopt;
    }
    // Nothing more is asked of a type before its size is known sound: libhdf5
    // 1.10 dereferences a null pointer in H5Tget_order on an integer of size 0.
    number_type n;
    n.size = H5Tget_size(type);
    if (n.size != 1 && n.size != 2 && n.size != 4 && n.size != 8) {
        return std::nullopt;
    }
    const H5T_order_t order = H5Tget_order(type);
    // Every bit of the type must be value bits. Byte order matters only above one byte, so a
    // single-byte type of any order passes.
    if (H5Tget_precision(type) != 8 * n.size || H5Tget_offset(type) != 0 ||
        (order != H5T_ORDER_LE && order != H5T_ORDER_BE && n.size != 1)) {
        return std::nullopt;
    }
    n.swapped = n.size > 1 && order != native_order;
    if (type_class == H5T_FLOAT) {
        n.kind = number_type::kind_t::ieee_float;
        return ieee_layout(type, n.size) ? std::optional<number_type>(n) : std::nullopt;
    }
    // A sign other than two's complement or none is refused.
    switch (H5Tget_sign(type)) {
        case H5T_SGN_2:
            n.kind = number_type::kind_t::signed_integer;
            return n;
        case H5T_SGN_NONE:
            n.kind = number_type::kind_t::unsigned_integer;
            return n;
        default:
            return std::nullopt;
    }
}

H5::DataType in_native_order(const H5::DataType& type) {
    // For an enum, the base integer type is taken in place of a copy of the type. A type of one
    // byte keeps its order.
    const hdf5_id copy{type.getClass() == H5T_ENUM ? H5Tget_super(type.getId()) : H5Tcopy(type.getId()), H5Tclose};
    if (copy.id < 0 || (H5Tget_size(copy.id) > 1 && H5Tset_order(copy.id, native_order) < 0)) {
        throw H5::DataTypeIException("in_native_order", "cannot copy the stored type in this machine's byte order");
    }
    return H5::DataType(copy.id);  // a reference of its own
}

exact_conversion::exact_conversion(const number_type& stored, const number_type& memory)
    : loop_(loop_for(stored, memory)), stored_size_(stored.size), memory_size_(memory.size) {
    if (loop_ == nullptr) {
        throw std::logic_error("exact_conversion: no loop into that memory type");
    }
}

std::string refusal_text(refusal why, const std::string& object, const std::string& type) {
    const std::string value = "a value of " + object;
    // For example, refusal::fraction for "/data" and "int8" gives "a value of /data has a
    // fraction, which int8 cannot hold". refusal::out_of_range and any other case share the last
    // wording.
    switch (why) {
        case refusal::fraction:
            return value + " has a fraction, which " + type + " cannot hold";
        case refusal::not_a_number:
            return value + " is not a number, which " + type + " cannot hold";
        case refusal::loses_precision:
            return value + " loses precision in " + type;
        default:
            return value + " is out of the range of " + type;
    }
}

std::string numeric_type_name(hid_t type) {
    // For example, an unsigned integer of 1 byte gives "uint8". An enum, or any other class, is
    // named by the fallback text.
    const std::string bits = std::to_string(8 * H5Tget_size(type));
    switch (H5Tget_class(type)) {
        case H5T_INTEGER:
            return (H5Tget_sign(type) == H5T_SGN_NONE ? "uint" : "int") + bits;
        case H5T_FLOAT:
            return "float" + bits;
        default:
            return "its type in memory";
    }
}

exact_conversion conversion_between(const H5::DataSet& dataset, const H5::DataType& from,
                                    const H5::DataType& memory_type) {
    const std::optional<number_type> stored = number_type_of(from.getId());
    const std::optional<number_type> memory = number_type_of(memory_type.getId());
    // The stored and memory types must both pass number_type_of, or no conversion is attempted.
    if (!stored || !memory) {
        throw H5::DataSetIException("read_every_element",
                                    "no conversion from the stored type of " + dataset.getObjName());
    }
    return exact_conversion(*stored, *memory);
}


void throw_unheld_value(const H5::DataSet& dataset, const std::string& what, refusal why,
                        const H5::DataType& memory_type) {
    // A file cut short makes HDF5 read zeros, which could be what was refused. So the length is
    // checked first, and its own exception takes precedence over the value's.
    check_file_extent(dataset);
    throw H5::DataSetIException("read_every_element",
                                what + refusal_text(why, dataset.getObjName(), numeric_type_name(memory_type.getId())));
}

}  // namespace veltrix
