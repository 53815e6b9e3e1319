// What a failed HDF5 call left on HDF5's error stack, and HDF5's exceptions as the module reports them.
#include "storage/hdf5_calls.h"

#include <stdexcept>

namespace veltrix {

// Walks the default stack upward, so the callback sees n == 0 at the innermost record, where the
// failure began. Only that record's description is copied into text; returning 0 lets the walk
// finish.
std::string innermost_hdf5_error() {
    std::string text;
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_UPWARD,
        [](unsigned n, const H5E_error2_t* error, void* out) -> herr_t {
            if (n == 0 && error->desc != nullptr) {
                *static_cast<std::string*>(out) = error->desc;
            }
            return 0;
        },
        &text);
    return text.empty() ? "HDF5 call failed" : text;
}

// Any record of major class H5E_PLINE anywhere on the stack sets the flag, since every record is
// visited.
bool hdf5_pipeline_failed() {
    bool failed = false;
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_UPWARD,
        [](unsigned, const H5E_error2_t* error, void* out) -> herr_t {
            if (error->maj_num == H5E_PLINE) {
                *static_cast<bool*>(out) = true;
            }
            return 0;
        },
        &failed);
    return failed;
}

// Must run inside a catch handler, because the bare throw rethrows the exception being handled.
void rethrow_as_runtime_error(const std::string& prefix) {
    try {
        throw;
    } catch (const H5::Exception& e) {
        const std::string detail = e.getDetailMsg();
        throw std::runtime_error(prefix + ": " + (detail.empty() ? e.getFuncName() : detail));
    }
}

}  // namespace veltrix
