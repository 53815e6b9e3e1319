// An HDF5 file driver for new files that records I/O failures instead of reporting them to HDF5.
#pragma once

#include <memory>

#include <H5Cpp.h>

namespace veltrix {

// The first failed system call on a file being written.
struct io_failure {
    int error = 0;            // errno; 0 while nothing has failed
    const char* step = "";    // what was being done, for the message
};

// A file access property list for creating an HDF5 file on the open
// descriptor `fd`, which stays the caller's (the driver works on its own
// duplicate). Writes go through POSIX calls; the first failure is kept in
// *failure and every later write is dropped, while HDF5 is told that all went
// well. libhdf5 1.10 keeps a half-freed file registered after a failed close
// and crashes on it at exit; with this driver a close cannot fail on I/O, and
// the writer reports the kept failure itself.
H5::FileAccPropList recording_file_access(int fd, std::shared_ptr<io_failure> failure);

}  // namespace veltrix
