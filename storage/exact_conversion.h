// Conversions of stored values to the types the readers hold them in that fail
// instead of changing a value: by default HDF5 clamps a value out of range and
// truncates a fraction without a word.
#pragma once

#include <string>

#include <H5Cpp.h>

namespace veltrix {

// A dataset transfer property list (for H5Dread and H5Tconvert) whose
// conversions abort on a value out of range of the memory type, a fraction or
// NaN converted to an integer, and an integer that loses precision as a float;
// an infinity or NaN converted between float types keeps its value.
class exact_conversion {
public:
    exact_conversion();
    exact_conversion(const exact_conversion&) = delete;
    exact_conversion& operator=(const exact_conversion&) = delete;

    const H5::DSetMemXferPropList& transfer() const { return transfer_; }
    // Whether the last failed conversion was refused for a value.
    bool refused() const { return refusal_.raised; }
    // What was refused, for `object` read as `memory_type`, e.g. "a value of
    // /data is out of the range of int8".
    std::string refusal_text(const std::string& object, const H5::DataType& memory_type) const;

private:
    struct refusal {
        bool raised = false;
        H5T_conv_except_t kind = H5T_CONV_EXCEPT_RANGE_HI;
        bool not_a_number = false;
    };
    static H5T_conv_ret_t on_exception(H5T_conv_except_t kind, hid_t source_type, hid_t memory_type, void* source,
                                       void* destination, void* data);

    H5::DSetMemXferPropList transfer_;
    refusal refusal_;
};

// "int8", "uint64", "float32" and so on: the name of a numeric type for messages.
std::string numeric_type_name(hid_t type);

}  // namespace veltrix
