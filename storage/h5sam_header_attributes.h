// The header of a .h5sam scan as the attributes of its "header" group.
#pragma once

#include <H5Cpp.h>

#include "model/sam_header.h"

namespace veltrix {

// The header from the attributes of `group`, after every attribute message
// was checked (check_attributes_decodable). Known names map onto the header's fields
// (an integer field takes a float truncated toward zero, a float field an
// integer, a number field a string as 0, a string field a number as the empty
// string); any other name with one value of an integer, float or string type
// becomes an `extra` entry; other attributes, and "version", "bytes_p_sample"
// and "headerlen", are skipped. An HDF5 exception
// "the header attribute <name> holds <value>, which int64 cannot hold" for a
// uint64 beyond int64.
sam_header read_header_attributes(const H5::Group& group);

// The header's fields and `extra` entries as attributes of `group`: integers
// as int64, floats as float64, bools as uint8, strings as variable-length UTF-8.
void write_header_attributes(const H5::Group& group, const sam_header& h);

}  // namespace veltrix
