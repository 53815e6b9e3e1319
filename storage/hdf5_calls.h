// Raw HDF5 identifiers closed on every path, HDF5's printing of its error
// stack paused around a call whose failure is looked at, what that failure
// was, and HDF5's exceptions as the module reports them.
#pragma once

#include <string>

#include <H5Cpp.h>

namespace veltrix {

// Closes a raw HDF5 identifier on every path; a negative one is none.
struct hdf5_id {
    hid_t id;
    herr_t (*close)(hid_t);
    ~hdf5_id() {
        if (id >= 0) {
            close(id);
        }
    }
    hdf5_id(const hdf5_id&) = delete;
    hdf5_id& operator=(const hdf5_id&) = delete;
};

// Turns HDF5's printing of its error stack off around a call whose failure is
// expected and looked at, not reported as it stands.
class hdf5_error_printing_paused {
public:
    hdf5_error_printing_paused() {
        H5Eget_auto2(H5E_DEFAULT, &function_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~hdf5_error_printing_paused() { H5Eset_auto2(H5E_DEFAULT, function_, data_); }
    hdf5_error_printing_paused(const hdf5_error_printing_paused&) = delete;
    hdf5_error_printing_paused& operator=(const hdf5_error_printing_paused&) = delete;

private:
    H5E_auto2_t function_ = nullptr;
    void* data_ = nullptr;
};

// The description of the innermost error on HDF5's stack, after a failed
// call; "HDF5 call failed" when it has none.
std::string innermost_hdf5_error();

// Whether HDF5's error stack, after a failed call, holds a failure of its filter pipeline.
bool hdf5_pipeline_failed();

// Call inside a catch handler: an HDF5 exception becomes runtime_error
// prefix + ": " + HDF5's detail text (or the failing function's name);
// any other exception is rethrown unchanged.
[[noreturn]] void rethrow_as_runtime_error(const std::string& prefix);

}  // namespace veltrix
