// The extent of an open HDF5 file on disk, checked against what HDF5 expects before a read.
#pragma once

#include <cstdint>

#include <H5Cpp.h>

namespace veltrix {

// The file that holds an open object, as a read sees it.
struct file_extent {
    std::uint64_t end_of_allocation = 0;  // the bytes HDF5's addresses reach, the user block included
    std::uint64_t user_block = 0;         // bytes before HDF5's address 0
    int descriptor = -1;                  // HDF5's own POSIX descriptor of the file; -1 for another driver
};

// The extent of the file that holds `object`. A file that is shorter on disk
// than HDF5's end of allocation (cut short after it was opened) is an HDF5
// exception "the file is shorter than HDF5 expects: <size> of <expected>
// bytes": HDF5 itself would read zeros past its end, or see no chunks at all.
file_extent check_file_extent(const H5::H5Object& object);

// The exception of check_file_extent when the file open as `descriptor`
// holds fewer than `expected` bytes.
void check_file_size(int descriptor, std::uint64_t expected);

// read(), whose HDF5 calls read the open `file`: an HDF5 exception from it is
// the exception of check_file_extent when the file was cut short since it was
// opened, whichever call met its end; otherwise it passes unchanged.
template <typename Read>
auto read_reporting_cut(const H5::H5File& file, Read&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const H5::Exception&) {
        check_file_extent(file);
        throw;
    }
}

}  // namespace veltrix
