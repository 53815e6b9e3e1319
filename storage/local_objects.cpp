// Objects looked up and opened by the readers only where they lie in the file being read.
#include "storage/local_objects.h"

#include <string>

#include "storage/hdf5_calls.h"

namespace veltrix {

namespace {

std::string object_name(const H5::Group& location, const char* name) {
    std::string parent = location.getObjName();
    if (parent.empty() || parent.back() != '/') {
        parent += '/';
    }
    return parent + name;
}

// "<object> <what>", what says how the object or its values lie outside the file.
[[noreturn]] void refuse_as_not_local(const char* function, const std::string& object, const char* what) {
    throw H5::GroupIException(function, object + " " + what);
}

// A link of another kind than hard or soft leads out of the file.
void check_link(const H5::Group& location, const char* name, const char* function) {
    H5L_info_t info{};
    if (H5Lget_info(location.getId(), name, &info, H5P_DEFAULT) >= 0 && info.type != H5L_TYPE_HARD &&
        info.type != H5L_TYPE_SOFT) {
        refuse_as_not_local(function, object_name(location, name), "is an external link to another file");
    }
}

// HDF5 asks this before it follows an external link; a refusal fails the open.
herr_t refuse_external_link(const char*, const char*, const char*, const char*, unsigned*, hid_t, void* followed) {
    *static_cast<bool*>(followed) = true;
    return -1;
}

// Makes `access`, an access property list just created, never follow an
// external link: `followed` tells whether an open met one.
void make_access_local(const hdf5_id& access, bool& followed) {
    if (access.id < 0 || H5Pset_elink_cb(access.id, refuse_external_link, &followed) < 0) {
        throw H5::PropListIException("local_access", "cannot create an access property list");
    }
}

// The opened object, or the reason it was not opened.
hid_t opened(hid_t id, bool followed, const H5::Group& location, const char* name, const char* function,
             const char* failed_call) {
    if (id < 0) {
        if (followed) {
            refuse_as_not_local(function, object_name(location, name),
                                "leads through an external link to another file");
        }
        throw H5::GroupIException(function, failed_call);
    }
    return id;
}

}  // namespace

H5::DataSet open_local_dataset(const H5::Group& location, const char* name) {
    check_link(location, name, "open_local_dataset");
    bool followed = false;
    const hdf5_id access{H5Pcreate(H5P_DATASET_ACCESS), H5Pclose};
    make_access_local(access, followed);
    const hid_t dataset_id = H5Dopen2(location.getId(), name, access.id);
    const hdf5_id id{opened(dataset_id, followed, location, name, "open_local_dataset", "H5Dopen2 failed"), H5Dclose};
    H5::DataSet dataset(id.id);  // a reference of its own
    const std::string object = dataset.getObjName();
    const H5::DSetCreatPropList creation = dataset.getCreatePlist();
    if (creation.getLayout() == H5D_VIRTUAL) {
        refuse_as_not_local("open_local_dataset", object, "is a virtual dataset");
    }
    if (creation.getExternalCount() > 0) {
        refuse_as_not_local("open_local_dataset", object, "keeps its values in external files");
    }
    return dataset;
}

H5::Group open_local_group(const H5::Group& location, const char* name) {
    check_link(location, name, "open_local_group");
    bool followed = false;
    const hdf5_id access{H5Pcreate(H5P_GROUP_ACCESS), H5Pclose};
    make_access_local(access, followed);
    const hid_t group_id = H5Gopen2(location.getId(), name, access.id);
    const hdf5_id id{opened(group_id, followed, location, name, "open_local_group", "H5Gopen2 failed"), H5Gclose};
    return H5::Group(id.id);  // a reference of its own
}

bool has_link(const H5::Group& location, const char* name) {
    htri_t exists = 0;
    std::string failure;
    {
        const hdf5_error_printing_paused quiet;
        exists = H5Lexists(location.getId(), name, H5P_DEFAULT);
        if (exists < 0) {
            failure = innermost_hdf5_error();
        }
    }
    if (exists < 0) {  // a group that cannot be searched, not a name it lacks
        throw H5::GroupIException("has_link", "cannot look " + std::string(name) + " up in " +
                                                  location.getObjName() + ": " + failure);
    }
    return exists > 0;
}

}  // namespace veltrix
