// What a read asks of an open HDF5 file: the facts that stay the same while it is open, asked once, and
// its extent on disk, checked against what HDF5 expects.
#pragma once

#include <cstddef>
#include <cstdint>

#include <H5Cpp.h>

namespace veltrix {

// What stays the same while a file is open, asked of libhdf5 once per open
// file, here only: copies of a file's property lists cost more than the read
// of a small dataset.
struct open_file_facts {
    std::uint64_t user_block = 0;   // bytes before HDF5's address 0
    int descriptor = -1;            // HDF5's own POSIX descriptor of the file; -1 for another driver
    std::size_t address_size = 0;   // bytes of an address in the file's structures; 0 when HDF5 does not tell
    std::size_t length_size = 0;    // bytes of a length; 0 when HDF5 does not tell
};

// The facts of the file that holds `object`. An HDF5 exception "cannot query
// the file's extent" when HDF5 tells no user block or no file.
open_file_facts facts_of_open_file(const H5::H5Object& object);

// The file that holds an open object, as a read sees it.
struct file_extent : open_file_facts {
    std::uint64_t end_of_allocation = 0;  // the bytes HDF5's addresses reach, the user block included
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
