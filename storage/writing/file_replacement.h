// A new HDF5 file written beside its target and renamed over it only once complete.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include <H5Cpp.h>

#include "storage/writing/recording_file_driver.h"

namespace veltrix {

// Use: create, write through the returned file, close every HDF5 object,
// commit. Until commit has renamed the file, the target (through a symlink,
// the file the link names) is exactly as it was; a replacement that is not
// committed removes its temporary file when destroyed. A new file gets the
// permissions an ordinary create gives; a replaced one keeps its mode bits.
class file_replacement {
public:
    file_replacement() = default;
    file_replacement(const file_replacement&) = delete;
    file_replacement& operator=(const file_replacement&) = delete;
    ~file_replacement();

    // Checks the target and creates the temporary file in the target's
    // directory; std::system_error when either fails.
    H5::H5File create(const std::string& target);
    // std::system_error for an I/O failure that the file's driver has kept.
    void throw_if_failed() const;
    // After every HDF5 object of the file has been closed: flushes the file
    // to disk and renames it over the target; std::system_error on failure.
    void commit();
    // Inside a catch handler: a std::system_error, or an HDF5 exception after a
    // kept I/O failure (its true cause), becomes runtime_error prefix + ": " +
    // the failure's text; other HDF5 exceptions go to rethrow_as_runtime_error;
    // anything else passes unchanged.
    [[noreturn]] void rethrow(const std::string& prefix) const;

private:
    std::string target_;     // the file to replace, symlinks resolved
    std::string temporary_;  // beside it
    int fd_ = -1;            // the temporary file, open until commit
    std::optional<mode_t> kept_mode_;
    std::shared_ptr<io_failure> failure_ = std::make_shared<io_failure>();
    bool committed_ = false;
};

}  // namespace veltrix
