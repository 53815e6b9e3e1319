// An HDF5 file driver for new files that records I/O failures instead of reporting them to HDF5.
#include "storage/writing/recording_file_driver.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrix {

namespace {

// What the property list hands to the driver's open.
struct driver_settings {
    int fd = -1;
    std::shared_ptr<io_failure> failure;
};

struct recording_file {
    H5FD_t pub;  // first: HDF5 holds a pointer to it
    int fd = -1;
    std::shared_ptr<io_failure> failure;  // shared, so it outlives whichever side closes last
    haddr_t eoa = 0;
    haddr_t eof = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t unflushed = 0;  // bytes written since the disk was last asked to take them
};
static_assert(std::is_standard_layout_v<recording_file>, "recording_file must start with its H5FD_t");

// Bytes written between two requests to the disk to start writing them.
constexpr std::uint64_t writeback_bytes = std::uint64_t{8} << 20;

// The largest address a signed 64-bit file offset can reach.
constexpr haddr_t max_address = (haddr_t{1} << 63) - 1;
// Bytes per read or write call, below the kernel's per-call limit.
constexpr std::size_t max_transfer = std::size_t{1} << 30;

recording_file* as_file(H5FD_t* file) { return reinterpret_cast<recording_file*>(file); }
const recording_file* as_file(const H5FD_t* file) { return reinterpret_cast<const recording_file*>(file); }

void record(io_failure& failure, const char* step) {
    if (failure.error == 0) {
        failure.error = errno != 0 ? errno : EIO;
        failure.step = step;
    }
}

void* copy_settings(const void* settings) {
    return new (std::nothrow) driver_settings(*static_cast<const driver_settings*>(settings));
}

herr_t free_settings(void* settings) {
    delete static_cast<driver_settings*>(settings);
    return 0;
}

H5FD_t* open_file(const char*, unsigned flags, hid_t fapl, haddr_t) {
    const auto* settings = static_cast<const driver_settings*>(H5Pget_driver_info(fapl));
    if (settings == nullptr || !settings->failure) {
        return nullptr;
    }
    const int fd = fcntl(settings->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        record(*settings->failure, "cannot open the file");
        return nullptr;
    }
    struct stat st {};
    if (((flags & H5F_ACC_TRUNC) != 0 && ftruncate(fd, 0) != 0) || fstat(fd, &st) != 0) {
        record(*settings->failure, "cannot open the file");
        ::close(fd);
        return nullptr;
    }
    auto* file = new (std::nothrow) recording_file();
    if (file == nullptr) {
        ::close(fd);
        return nullptr;
    }
    file->fd = fd;
    file->failure = settings->failure;
    file->eof = static_cast<haddr_t>(st.st_size);
    file->device = st.st_dev;
    file->inode = st.st_ino;
    return &file->pub;
}

herr_t close_file(H5FD_t* handle) {
    recording_file* file = as_file(handle);
    if (::close(file->fd) != 0) {
        record(*file->failure, "cannot close the file");
    }
    delete file;
    return 0;
}

int compare_files(const H5FD_t* a, const H5FD_t* b) {
    const recording_file* x = as_file(a);
    const recording_file* y = as_file(b);
    if (x->device != y->device) {
        return x->device < y->device ? -1 : 1;
    }
    if (x->inode != y->inode) {
        return x->inode < y->inode ? -1 : 1;
    }
    return 0;
}

// The features of HDF5's own POSIX driver that shape the file's layout, so
// that the files are laid out as that driver would lay them out.
herr_t query_features(const H5FD_t*, unsigned long* flags) {
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
             H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
    return 0;
}

haddr_t get_eoa(const H5FD_t* file, H5FD_mem_t) { return as_file(file)->eoa; }

herr_t set_eoa(H5FD_t* file, H5FD_mem_t, haddr_t address) {
    as_file(file)->eoa = address;
    return 0;
}

haddr_t get_eof(const H5FD_t* file, H5FD_mem_t) { return as_file(file)->eof; }

herr_t read_block(H5FD_t* handle, H5FD_mem_t, hid_t, haddr_t address, std::size_t size, void* buffer) {
    recording_file* file = as_file(handle);
    if (address > max_address || size > max_address - address) {
        return -1;
    }
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = pread(file->fd, out, std::min(size, max_transfer), static_cast<off_t>(address));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            record(*file->failure, "cannot read the file");
            return -1;
        }
        if (n == 0) {
            std::memset(out, 0, size);  // past the end of the file: zeros, as HDF5 expects
            break;
        }
        out += n;
        address += static_cast<haddr_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

herr_t write_block(H5FD_t* handle, H5FD_mem_t, hid_t, haddr_t address, std::size_t size, const void* buffer) {
    recording_file* file = as_file(handle);
    if (address > max_address || size > max_address - address) {
        return -1;
    }
    const haddr_t end = address + size;
    const auto* in = static_cast<const char*>(buffer);
    // After a failure the file is lost anyway: later writes are dropped.
    while (size > 0 && file->failure->error == 0) {
        const ssize_t n = pwrite(file->fd, in, std::min(size, max_transfer), static_cast<off_t>(address));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;  // a regular file that takes no byte is full
            }
            record(*file->failure, "cannot write the file");
            break;
        }
        in += n;
        address += static_cast<haddr_t>(n);
        size -= static_cast<std::size_t>(n);
        file->unflushed += static_cast<std::uint64_t>(n);
    }
    // The disk starts writing every few megabytes while the writer goes on, so
    // that the flush before the file replaces its target waits for little.
    if (file->unflushed >= writeback_bytes) {
        sync_file_range(file->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        file->unflushed = 0;
    }
    file->eof = std::max(file->eof, end);
    return 0;
}

herr_t truncate_file(H5FD_t* handle, hid_t, hbool_t) {
    recording_file* file = as_file(handle);
    if (file->eoa != file->eof && file->failure->error == 0 &&
        ftruncate(file->fd, static_cast<off_t>(file->eoa)) != 0) {
        record(*file->failure, "cannot set the size of the file");
    }
    file->eof = file->eoa;
    return 0;
}

H5FD_class_t make_driver_class() {
    H5FD_class_t cls{};
#ifdef H5FD_CLASS_VERSION
    // Drivers of libhdf5 1.14 and later carry a version and a value of their own.
    cls.version = H5FD_CLASS_VERSION;
    cls.value = 511;
#endif
    cls.name = "veltrix_recording";
    cls.maxaddr = max_address;
    cls.fc_degree = H5F_CLOSE_WEAK;
    cls.fapl_size = sizeof(driver_settings);
    cls.fapl_copy = copy_settings;
    cls.fapl_free = free_settings;
    cls.open = open_file;
    cls.close = close_file;
    cls.cmp = compare_files;
    cls.query = query_features;
    cls.get_eoa = get_eoa;
    cls.set_eoa = set_eoa;
    cls.get_eof = get_eof;
    cls.read = read_block;
    cls.write = write_block;
    cls.truncate = truncate_file;
    const H5FD_mem_t free_list_map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
    std::copy(std::begin(free_list_map), std::end(free_list_map), cls.fl_map);
    return cls;
}

// Registered on first use, and again after the library has been closed and reopened.
hid_t driver_id() {
    static const H5FD_class_t cls = make_driver_class();
    static hid_t id = H5I_INVALID_HID;
    if (id < 0 || H5Iis_valid(id) <= 0) {
        id = H5FDregister(&cls);
    }
    if (id < 0) {
        throw H5::FileIException("recording_file_access", "H5FDregister failed");
    }
    return id;
}

}  // namespace

H5::FileAccPropList recording_file_access(int fd, std::shared_ptr<io_failure> failure) {
    H5::FileAccPropList access;
    const driver_settings settings{fd, std::move(failure)};
    if (H5Pset_driver(access.getId(), driver_id(), &settings) < 0) {
        throw H5::FileIException("recording_file_access", "H5Pset_driver failed");
    }
    return access;
}

}  // namespace veltrix
