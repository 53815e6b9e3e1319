// A new HDF5 file written beside its target and renamed over it only once complete.
#include "storage/writing/file_replacement.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/hdf5_calls.h"

namespace veltrix {

namespace {

// Linux's limit on symlinks followed while resolving one path.
constexpr int max_link_hops = 40;
// Room left in a 255-byte file name for the temporary name's additions.
constexpr std::size_t max_kept_name = 200;

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The directory part of a path, with its trailing slash; empty for a bare name.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string read_link(const std::string& path) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            throw_errno("cannot read the link " + path);
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The file that an ordinary create of `path` would write: symlinks are
// followed, a relative link from its own directory, and a link that names no
// file yet gives the path it names.
std::string resolve_links(std::string path) {
    for (int hop = 0; hop <= max_link_hops; ++hop) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                return path;
            }
            throw_errno("cannot inspect " + path);
        }
        if (!S_ISLNK(st.st_mode)) {
            return path;
        }
        const std::string link = read_link(path);
        path = !link.empty() && link.front() == '/' ? link : directory_of(path) + link;
    }
    errno = ELOOP;
    throw_errno("cannot resolve " + path);
}

std::string random_suffix() {
    static std::mt19937_64 generator{std::random_device{}()};
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(letters) - 2);
    std::string out(8, '\0');
    for (char& c : out) {
        c = letters[pick(generator)];
    }
    return out;
}

// Syncs the rename itself; a directory that cannot be synced leaves the new
// file complete, so a failure here is not reported.
void sync_directory(const std::string& directory) {
    const int fd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

file_replacement::~file_replacement() {
    if (fd_ >= 0) {
        close(fd_);
    }
    if (!temporary_.empty() && !committed_) {
        unlink(temporary_.c_str());
    }
}

H5::H5File file_replacement::create(const std::string& target) {
    target_ = resolve_links(target);
    struct stat st {};
    if (stat(target_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP;
            throw_errno("cannot replace " + target_);
        }
        // A file that could not be opened for writing is not replaced either.
        if (faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
            throw_errno("cannot replace " + target_);
        }
        kept_mode_ = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        throw_errno("cannot inspect " + target_);
    }

    const std::string directory = directory_of(target_);
    const std::string name = target_.substr(directory.size(), max_kept_name);
    for (int attempt = 0; fd_ < 0; ++attempt) {
        temporary_ = directory + "." + name + "." + random_suffix() + ".tmp";
        // Mode 0666 under the umask: the permissions of an ordinary create.
        fd_ = open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && (errno != EEXIST || attempt == 99)) {
            temporary_.clear();
            throw_errno("cannot create a file in " + (directory.empty() ? std::string(".") : directory));
        }
    }
    return H5::H5File(temporary_, H5F_ACC_TRUNC, H5::FileCreatPropList::DEFAULT,
                      recording_file_access(fd_, failure_));
}

void file_replacement::throw_if_failed() const {
    if (failure_->error != 0) {
        throw std::system_error(failure_->error, std::generic_category(), failure_->step);
    }
}

void file_replacement::commit() {
    throw_if_failed();
    if (kept_mode_ && fchmod(fd_, *kept_mode_) != 0) {
        throw_errno("cannot set the permissions of the new file");
    }
    if (fsync(fd_) != 0) {
        throw_errno("cannot flush the file to disk");
    }
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) {
        throw_errno("cannot flush the file to disk");
    }
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
        throw_errno("cannot replace " + target_);
    }
    committed_ = true;
    sync_directory(directory_of(target_));
}

void file_replacement::rethrow(const std::string& prefix) const {
    try {
        throw;
    } catch (const std::system_error& e) {
        throw std::runtime_error(prefix + ": " + e.what());
    } catch (const H5::Exception&) {
        if (failure_->error != 0) {
            throw std::runtime_error(prefix + ": " + failure_->step + ": " + std::strerror(failure_->error));
        }
        rethrow_as_runtime_error(prefix);
    }
}

}  // namespace veltrix
