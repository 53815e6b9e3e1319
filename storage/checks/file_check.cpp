// The checks made before libhdf5 opens a file that the readers read.
#include "storage/checks/file_check.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include <H5Cpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/hdf5/group_links.h"
#include "storage/hdf5/local_heap.h"
#include "storage/hdf5/object_messages.h"
#include "storage/hdf5/structure_reader.h"
#include "storage/hdf5/superblock.h"
#include "storage/hdf5/symbol_table.h"
#include "storage/reading/file_extent.h"

namespace veltrix {

namespace {

// libhdf5 follows soft links 16 deep at most.
constexpr int deepest_soft_links = 16;

// Whether this libhdf5 is a 1.10 release, which crashes on damage that the
// checks of links and object headers find.
bool libhdf5_1_10() {
    unsigned major = 0, minor = 0, release = 0;
    H5get_libversion(&major, &minor, &release);
    return major == 1 && minor <= 10;
}

struct open_descriptor {
    int fd;
    ~open_descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// "<what> is damaged: <fault>" or "<what> cannot be checked: <fault>".
[[noreturn]] void refuse_structure_fault(const std::string& what, const char* verdict, const structure_fault& e) {
    throw H5::FileIException("check_file_before_open", what + " " + verdict + ": " + e.what());
}

// The checks of one file. A file cut short, before or while they read it,
// is refused as such, not for what they meet past its end.
struct file_checks {
    int descriptor;
    std::uint64_t expected_size = 0;  // once the superblock is read: its end of file (the user block counted)

    // Runs `check`: its damage is refused, what it cannot read with libhdf5 1.10 only.
    template <typename Check>
    bool checked(const std::string& what, bool everything, Check&& check) const {
        try {
            check();
            return true;
        } catch (const structure_damage& e) {
            check_file_size(descriptor, expected_size);
            refuse_structure_fault(what, "is damaged", e);
        } catch (const structure_fault& e) {
            check_file_size(descriptor, expected_size);
            if (everything) {
                refuse_structure_fault(what, "cannot be checked", e);
            }
            return false;
        }
    }
};

struct link_walk {
    const file_checks& checks;
    const structure_reader& file;
    const superblock& s;
    std::map<std::uint64_t, std::vector<group_link>> groups;  // the links of each group read, by its header

    const std::vector<group_link>& links_of(std::uint64_t header, const std::string& group) {
        auto found = groups.find(header);
        if (found == groups.end()) {
            std::vector<group_link> links;
            checks.checked(group == "/" ? "the root group" : "the group " + group, true,
                           [&] { links = read_group_links(file, s, header); });
            found = groups.emplace(header, std::move(links)).first;
        }
        return found->second;
    }

    // The header that the link `name` of the group at `header` leads to,
    // soft links followed; none for a link out of the file or a name the
    // group does not hold.
    std::optional<std::uint64_t> follow(std::uint64_t header, const std::string& group, const std::string& name,
                                        int depth) {
        const std::vector<group_link>& links = links_of(header, group);
        const auto link = std::find_if(links.begin(), links.end(), [&](const group_link& l) { return l.name == name; });
        if (link == links.end() || link->type == group_link::kind::other) {
            return std::nullopt;
        }
        if (link->type == group_link::kind::hard) {
            return link->header;
        }
        if (depth >= deepest_soft_links) {
            return std::nullopt;  // libhdf5 refuses it
        }
        return resolve(link->soft, depth + 1);
    }

    // A path from the root group (a relative path starts there too, as the
    // readers look their names up in the root).
    std::optional<std::uint64_t> resolve(const std::string& path, int depth) {
        std::optional<std::uint64_t> at = s.root_header;
        std::string group = "/";
        for (std::size_t start = 0; at && start <= path.size();) {
            const std::size_t end = std::min(path.find('/', start), path.size());
            const std::string part = path.substr(start, end - start);
            start = end + 1;
            if (part.empty() || part == ".") {
                continue;
            }
            at = follow(*at, group, part, depth);
            group += (group == "/" ? "" : "/") + part;
            if (at && end < path.size()) {  // a group on the way: its header is opened too
                const std::uint64_t header = *at;
                checks.checked("the header of " + group, true, [&] { check_object_messages(file, header); });
            }
        }
        return at;
    }
};

}  // namespace

void check_file_before_open(const std::string& path, const std::vector<const char*>& names) {
    const open_descriptor descriptor{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (descriptor.fd < 0 || fstat(descriptor.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    const structure_reader whole(descriptor.fd, 0, static_cast<std::uint64_t>(st.st_size), 8, 8);
    const bool everything = libhdf5_1_10();
    file_checks checks{descriptor.fd};
    superblock s;
    std::optional<structure_reader> file;
    const bool read = checks.checked("the superblock", everything, [&] {
        s = read_superblock(whole);
        checks.expected_size = s.end_of_file;
        check_file_size(descriptor.fd, checks.expected_size);
        file = reader_of(whole, s);
        if (s.version < 2 && s.driver_info != undefined_address) {
            check_driver_info(*file, s.driver_info);
        }
        if (s.extension != undefined_address) {
            check_extension_messages(*file, s.extension);
        }
    });
    if (!read || !everything) {
        return;
    }
    if (s.root_heap != undefined_address) {  // the root's symbol table as the superblock caches it
        checks.checked("the root group", true, [&] {
            walk_symbol_table(*file, s.root_btree, local_heap(*file, s.root_heap), s.group_leaf_k,
                              s.group_internal_k, [](const symbol_table_entry&) {});
        });
    }
    link_walk walk{checks, *file, s, {}};
    for (const char* name : names) {
        const std::optional<std::uint64_t> header = walk.follow(s.root_header, "/", name, 0);
        if (header) {
            checks.checked("the header of /" + std::string(name), true,
                           [&] { check_object_messages(*file, *header); });
        }
    }
}

}  // namespace veltrix
