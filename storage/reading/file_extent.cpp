// What a read asks of an open HDF5 file: the facts that stay the same while it is open, asked once, and
// its extent on disk, checked against what HDF5 expects.
#include "storage/reading/file_extent.h"

#include <string>

#include <sys/stat.h>

#include "storage/hdf5_calls.h"

namespace veltrix {

namespace {

[[noreturn]] void fail(const char* what) { throw H5::FileIException("check_file_extent", what); }

// The facts of the open `file`. HDF5 never hands out an identifier again, and
// every object of a file opened by name gets that file's identifier, so the
// facts are asked for once per open file and kept by the identifier.
open_file_facts ask_open_file_facts(hid_t file) {
    const hdf5_id access{H5Fget_access_plist(file), H5Pclose};
    const hdf5_id creation{H5Fget_create_plist(file), H5Pclose};
    hsize_t user_block = 0;
    if (access.id < 0 || creation.id < 0 || H5Pget_userblock(creation.id, &user_block) < 0) {
        fail("cannot query the file's extent");
    }
    open_file_facts facts;
    facts.user_block = user_block;
    if (H5Pget_sizes(creation.id, &facts.address_size, &facts.length_size) < 0) {
        facts.address_size = facts.length_size = 0;
    }
    // Only the POSIX driver has a descriptor to ask: the readers open files with it.
    void* handle = nullptr;
    if (H5Pget_driver(access.id) == H5FD_SEC2 && H5Fget_vfd_handle(file, access.id, &handle) >= 0 &&
        handle != nullptr) {
        facts.descriptor = *static_cast<const int*>(handle);
    }
    return facts;
}

open_file_facts facts_of_file(hid_t file) {
    thread_local hid_t last_file = H5I_INVALID_HID;
    thread_local open_file_facts last;
    if (last_file != file) {
        last = ask_open_file_facts(file);
        last_file = file;
    }
    return last;
}

hdf5_id file_of(const H5::H5Object& object) {
    const hid_t file = H5Iget_file_id(object.getId());
    if (file < 0) {
        fail("H5Iget_file_id failed");
    }
    return hdf5_id{file, H5Fclose};
}

}  // namespace

open_file_facts facts_of_open_file(const H5::H5Object& object) { return facts_of_file(file_of(object).id); }

file_extent check_file_extent(const H5::H5Object& object) {
    const hdf5_id file = file_of(object);
    file_extent extent;
    static_cast<open_file_facts&>(extent) = facts_of_file(file.id);
    haddr_t eoa = HADDR_UNDEF;
    if (H5Fget_eoa(file.id, &eoa) < 0) {
        fail("cannot query the file's extent");
    }
    // libhdf5 1.10 counts the user block in the end of allocation.
    extent.end_of_allocation = eoa;
    if (extent.descriptor >= 0) {
        check_file_size(extent.descriptor, extent.end_of_allocation);
    }
    return extent;
}

void check_file_size(int descriptor, std::uint64_t expected) {
    struct stat st {};
    if (fstat(descriptor, &st) != 0) {
        fail("cannot query the file's size");
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < expected) {
        const std::string message = "the file is shorter than HDF5 expects: " + std::to_string(size) + " of " +
                                    std::to_string(expected) + " bytes";
        throw H5::FileIException("check_file_extent", message);
    }
}

}  // namespace veltrix
