// A reader of an open object's file and its header's address, from libhdf5.
#include "storage/checks/open_object.h"

#include "storage/reading/file_extent.h"

namespace veltrix {

std::optional<structure_reader> structure_reader_of(const H5::H5Object& object) {
    const file_extent file = check_file_extent(object);
    if (file.descriptor < 0 || file.end_of_allocation < file.user_block) {
        return std::nullopt;
    }
    // The sizes stay the same while a file is open; a copy of its creation
    // properties costs more than a small read, so they are asked for once per
    // open file (HDF5 never hands out a file's identifier again).
    struct file_sizes {
        hid_t file = H5I_INVALID_HID;
        std::size_t address = 0;
        std::size_t length = 0;
    };
    thread_local file_sizes last;
    const hid_t f = H5Iget_file_id(object.getId());
    if (f < 0) {
        return std::nullopt;
    }
    if (last.file != f) {
        const hid_t creation = H5Fget_create_plist(f);
        file_sizes sizes{f, 0, 0};
        if (creation >= 0 && H5Pget_sizes(creation, &sizes.address, &sizes.length) >= 0) {
            last = sizes;
        }
        if (creation >= 0) {
            H5Pclose(creation);
        }
    }
    const bool sized = last.file == f;
    H5Fclose(f);
    if (!sized || !valid_field_size(last.address) || !valid_field_size(last.length)) {
        return std::nullopt;
    }
    return structure_reader(file.descriptor, file.user_block, file.end_of_allocation - file.user_block, last.address,
                            last.length);
}

std::uint64_t object_header_address(const H5::H5Object& object) {
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info;
    if (H5Oget_info3(object.getId(), &info, H5O_INFO_BASIC) < 0) {
        return undefined_address;
    }
    const hid_t file = H5Iget_file_id(object.getId());
    if (file < 0) {
        return undefined_address;
    }
    haddr_t address = HADDR_UNDEF;
    const bool known = H5VLnative_token_to_addr(file, info.token, &address) >= 0;
    H5Fclose(file);
    return known && address != HADDR_UNDEF ? address : undefined_address;
#else
    H5O_info_t info;
    if (H5Oget_info2(object.getId(), &info, H5O_INFO_BASIC) < 0 || info.addr == HADDR_UNDEF) {
        return undefined_address;
    }
    return info.addr;
#endif
}

}  // namespace veltrix
