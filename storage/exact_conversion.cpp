// Conversions of stored values to the types the readers hold them in that fail
// instead of changing a value: by default HDF5 clamps a value out of range and
// truncates a fraction without a word.
#include "storage/exact_conversion.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace veltrix {

namespace {

// The float at `value` of the IEEE type `type` (its layout checked before any
// read), as a double: exact for binary16, 32 and 64.
double decoded_float(hid_t type, const void* value) {
    const std::size_t size = H5Tget_size(type);
    std::size_t sign = 0, exponent_at = 0, exponent_bits = 0, mantissa_at = 0, mantissa_bits = 0;
    if (size == 0 || size > 8 ||
        H5Tget_fields(type, &sign, &exponent_at, &exponent_bits, &mantissa_at, &mantissa_bits) < 0 ||
        exponent_bits >= 64 || mantissa_bits >= 64) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const auto* bytes = static_cast<const unsigned char*>(value);
    const bool big_endian = H5Tget_order(type) == H5T_ORDER_BE;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bits |= std::uint64_t{bytes[big_endian ? size - 1 - i : i]} << (8 * i);
    }
    const std::uint64_t exponent = (bits >> exponent_at) & ((std::uint64_t{1} << exponent_bits) - 1);
    const std::uint64_t mantissa = (bits >> mantissa_at) & ((std::uint64_t{1} << mantissa_bits) - 1);
    const double negative = (bits >> sign) & 1 ? -1.0 : 1.0;
    if (exponent == (std::uint64_t{1} << exponent_bits) - 1) {
        return mantissa == 0 ? negative * std::numeric_limits<double>::infinity()
                             : std::numeric_limits<double>::quiet_NaN();
    }
    const auto bias = static_cast<long>(H5Tget_ebias(type));
    const auto m = static_cast<double>(mantissa);
    const int shift = -static_cast<int>(mantissa_bits);
    if (exponent == 0) {  // subnormal
        return negative * std::ldexp(m, static_cast<int>(1 - bias) + shift);
    }
    return negative * std::ldexp(m + std::ldexp(1.0, static_cast<int>(mantissa_bits)),
                                 static_cast<int>(static_cast<long>(exponent) - bias) + shift);
}

// Whether `v` is a whole number that the integer type `type` holds.
bool integer_holds(hid_t type, double v) {
    if (!std::isfinite(v) || std::trunc(v) != v) {
        return false;
    }
    const double bits = static_cast<double>(8 * H5Tget_size(type));
    if (H5Tget_sign(type) == H5T_SGN_NONE) {
        return v >= 0 && v < std::ldexp(1.0, static_cast<int>(bits));
    }
    return v >= -std::ldexp(1.0, static_cast<int>(bits) - 1) && v < std::ldexp(1.0, static_cast<int>(bits) - 1);
}

}  // namespace

exact_conversion::exact_conversion() {
    if (H5Pset_type_conv_cb(transfer_.getId(), &exact_conversion::on_exception, &refusal_) < 0) {
        throw H5::PropListIException("exact_conversion", "H5Pset_type_conv_cb failed");
    }
}

H5T_conv_ret_t exact_conversion::on_exception(H5T_conv_except_t kind, hid_t source_type, hid_t memory_type,
                                              void* source, void*, void* data) {
    auto& r = *static_cast<refusal*>(data);
    r.not_a_number = false;
    if (H5Tget_class(source_type) == H5T_FLOAT && source != nullptr) {
        const double v = decoded_float(source_type, source);
        if (H5Tget_class(memory_type) == H5T_FLOAT && !std::isfinite(v)) {
            // HDF5 reports an infinity converted between float types as out
            // of range: the infinity it writes is the same value.
            return H5T_CONV_UNHANDLED;
        }
        if (H5Tget_class(memory_type) == H5T_INTEGER && integer_holds(memory_type, v)) {
            // HDF5 (1.10 and 1.14) reports every big-endian or half-precision
            // float converted to an integer as truncated, whole or not.
            return H5T_CONV_UNHANDLED;
        }
        r.not_a_number = std::isnan(v);
    }
    r.raised = true;
    r.kind = kind;
    return H5T_CONV_ABORT;
}

std::string exact_conversion::refusal_text(const std::string& object, const H5::DataType& memory_type) const {
    const std::string type = numeric_type_name(memory_type.getId());
    const std::string value = "a value of " + object;
    if (refusal_.not_a_number) {
        return value + " is not a number, which " + type + " cannot hold";
    }
    switch (refusal_.kind) {
        case H5T_CONV_EXCEPT_TRUNCATE:
            return value + " has a fraction, which " + type + " cannot hold";
        case H5T_CONV_EXCEPT_PRECISION:
            return value + " loses precision in " + type;
        default:
            return value + " is out of the range of " + type;
    }
}

std::string numeric_type_name(hid_t type) {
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

}  // namespace veltrix
