// Stored numbers converted into the types the readers hold them in by the
// module itself, one checked loop per pair of types: a value converts only
// where it stays the same value, and is refused otherwise (HDF5's own
// conversions clamp, truncate, round wrongly and change NaN payloads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <H5Cpp.h>

namespace veltrix {

// The layout of a number as a file stores it or memory holds it.
struct number_type {
    enum class kind_t : unsigned char { signed_integer, unsigned_integer, ieee_float };
    kind_t kind = kind_t::signed_integer;
    std::size_t size = 0;  // bytes: 1, 2, 4 or 8; a float 2, 4 or 8
    bool swapped = false;  // in the byte order other than this machine's
};

// The number type of `type`: a two's-complement or unsigned integer of 1, 2, 4
// or 8 whole bytes (an enumeration as its base type), or an IEEE binary16, 32
// or 64 float, in either byte order; none for any other type, a malformed one
// included (libhdf5 1.10 can overrun its buffers converting those).
std::optional<number_type> number_type_of(hid_t type);

// `type`, a number type, in this machine's byte order, an enumeration as its
// base type: HDF5 reads stored numbers into it swapping their bytes at most.
H5::DataType in_native_order(const H5::DataType& type);

// Why a value was not converted.
enum class refusal : unsigned char { none, out_of_range, fraction, not_a_number, loses_precision };

// The conversion of numbers of a stored type into a memory type in this
// machine's byte order (int8, uint8, int32, int64, float32 or float64). An
// integer converts when the memory type holds it: into a float, exactly. A
// float converts into an integer type when it is whole and in range; float64
// into float32 rounds to nearest even, as NumPy does, and a finite value that
// rounds to an infinity is refused. Infinities and NaN stay as they are
// between floats, payloads included (a narrower float keeps what fits, as a
// NumPy cast does).
class exact_conversion {
public:
    // std::logic_error for a memory type outside those above.
    exact_conversion(const number_type& stored, const number_type& memory);

    std::size_t stored_size() const { return stored_size_; }
    std::size_t memory_size() const { return memory_size_; }
    // Converts n stored values from `in` into n values at `out` (which does
    // not overlap it), in order, up to the first one that would change: the
    // result says why that one was refused.
    refusal convert(const void* in, std::uint64_t n, void* out) const {
        return loop_(static_cast<const unsigned char*>(in), n, static_cast<unsigned char*>(out));
    }

    using loop = refusal (*)(const unsigned char* in, std::uint64_t n, unsigned char* out);

private:
    loop loop_;
    std::size_t stored_size_;
    std::size_t memory_size_;
};

// What was refused, for `object` read as the type named `type` (a refusal
// other than none), e.g. "a value of /data is out of the range of int8".
std::string refusal_text(refusal why, const std::string& object, const std::string& type);

// "int8", "uint64", "float32" and so on: the name of a numeric type for messages.
std::string numeric_type_name(hid_t type);

// The module's conversion of values of the number type `from` into
// `memory_type`, for `dataset`; an HDF5 exception "no conversion from the
// stored type of <name>" when either is no number.
exact_conversion conversion_between(const H5::DataSet& dataset, const H5::DataType& from,
                                    const H5::DataType& memory_type);

// The HDF5 exception `what` + refusal_text for a value of `dataset` that
// `memory_type` cannot hold; a file cut short while it was read is reported as
// such instead (file_extent.h).
[[noreturn]] void throw_unheld_value(const H5::DataSet& dataset, const std::string& what, refusal why,
                                     const H5::DataType& memory_type);

}  // namespace veltrix
