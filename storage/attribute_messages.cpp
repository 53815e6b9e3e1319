// The attribute messages in an object's header, checked before libhdf5 decodes
// them (the layout of object headers is that of the HDF5 file format, versions 1 and 2).
#include "storage/attribute_messages.h"

#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

#include "storage/file_extent.h"

namespace veltrix {

namespace {

// Chunks of one object header followed at most, and bytes read for them.
constexpr int largest_chunk_count = 256;
constexpr std::uint64_t largest_header_bytes = std::uint64_t{16} << 20;

constexpr unsigned continuation_message = 0x10;
constexpr unsigned attribute_message = 0x0c;

// The newest datatype message this libhdf5 decodes (1.10: 3, 1.12 and 1.14:
// 4), or 0 where nothing is checked.
unsigned newest_datatype_version(std::string& release) {
    unsigned major = 0, minor = 0, patch = 0;
    H5get_libversion(&major, &minor, &patch);
    release = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (major != 1) {
        return 0;
    }
    return minor <= 10 ? 3 : minor <= 14 ? 4 : 0;
}

std::uint64_t little_endian(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n && i < 8; ++i) {
        v |= std::uint64_t{p[i]} << (8 * i);
    }
    return v;
}

// One object header being walked: its chunks, read from the file whole.
struct header_walk {
    int descriptor = -1;
    std::uint64_t base = 0;  // the file offset of HDF5's address 0
    std::uint64_t end = 0;   // of the file as HDF5 sees it
    std::size_t address_size = 8;
    std::size_t length_size = 8;
    int version = 0;
    unsigned message_flags_with_order = 0;  // v2: messages carry their creation order
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pending;  // continuation chunks
    std::uint64_t bytes_read = 0;

    bool read(std::uint64_t address, std::uint64_t n, std::vector<unsigned char>& out) {
        if (n > largest_header_bytes - bytes_read || address > end || n > end - address) {
            return false;
        }
        bytes_read += n;
        out.resize(n);
        for (std::uint64_t done = 0; done < n;) {
            const ssize_t got = pread(descriptor, out.data() + done, n - done, static_cast<off_t>(base + address + done));
            if (got <= 0) {
                return false;
            }
            done += static_cast<std::uint64_t>(got);
        }
        return true;
    }
};

std::string printable(const unsigned char* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n && p[i] != 0 && s.size() < 64; ++i) {
        if (p[i] >= 0x20 && p[i] < 0x7f) {
            s += static_cast<char>(p[i]);
        }
    }
    return s;
}

// The datatype version of an attribute message, and its name; false when the
// message holds no datatype of its own (a shared one) or is not sound.
bool attribute_datatype(const unsigned char* m, std::size_t n, unsigned& version, std::string& name) {
    if (n < 8) {
        return false;
    }
    const unsigned message_version = m[0];
    const unsigned flags = m[1];
    const std::size_t name_size = little_endian(m + 2, 2);
    std::size_t name_at = 8;
    std::size_t type_at = 0;
    if (message_version == 1) {
        type_at = name_at + (name_size + 7) / 8 * 8;
    } else if (message_version == 2) {
        type_at = name_at + name_size;
    } else if (message_version == 3) {
        name_at = 9;
        type_at = name_at + name_size;
    } else {
        return false;
    }
    if ((message_version > 1 && (flags & 1) != 0) || type_at >= n || name_at + name_size > n) {
        return false;
    }
    version = m[type_at] >> 4;
    name = printable(m + name_at, name_size);
    return true;
}

// Walks the messages of one chunk; throws for an attribute this libhdf5
// cannot decode, queues continuation chunks. False when the chunk is not sound.
bool walk_messages(header_walk& w, const unsigned char* p, std::size_t n, unsigned newest, const std::string& release,
                   const std::string& object) {
    const std::size_t header_size = w.version == 1 ? 8 : 4 + ((w.message_flags_with_order & 0x04) != 0 ? 2 : 0);
    std::size_t at = 0;
    while (n - at >= header_size) {
        unsigned type = 0;
        std::size_t size = 0;
        unsigned flags = 0;
        if (w.version == 1) {
            type = static_cast<unsigned>(little_endian(p + at, 2));
            size = little_endian(p + at + 2, 2);
            flags = p[at + 4];
        } else {
            type = p[at];
            size = little_endian(p + at + 1, 2);
            flags = p[at + 3];
        }
        at += header_size;
        if (size > n - at) {
            return false;
        }
        const unsigned char* data = p + at;
        if (type == continuation_message) {
            if (size < w.address_size + w.length_size) {
                return false;
            }
            w.pending.emplace_back(little_endian(data, w.address_size),
                                   little_endian(data + w.address_size, w.length_size));
        } else if (type == attribute_message && (flags & 0x02) == 0) {  // not a shared message
            unsigned version = 0;
            std::string name;
            if (attribute_datatype(data, size, version, name) && version > newest) {
                throw H5::AttributeIException(
                    "check_attributes_decodable",
                    "the header attribute " + name + " of " + object + " needs a newer HDF5: its datatype is of version " +
                        std::to_string(version) + ", which libhdf5 " + release + " cannot read");
            }
        }
        at += size;
    }
    return true;
}

// The address of an object's header.
bool header_address(const H5::H5Object& object, haddr_t& address) {
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info;
    if (H5Oget_info3(object.getId(), &info, H5O_INFO_BASIC) < 0) {
        return false;
    }
    const hid_t file = H5Iget_file_id(object.getId());
    if (file < 0) {
        return false;
    }
    const bool known = H5VLnative_token_to_addr(file, info.token, &address) >= 0;
    H5Fclose(file);
    return known;
#else
    H5O_info_t info;
    if (H5Oget_info2(object.getId(), &info, H5O_INFO_BASIC) < 0) {
        return false;
    }
    address = info.addr;
    return true;
#endif
}

}  // namespace

void check_attributes_decodable(const H5::H5Object& object) {
    std::string release;
    const unsigned newest = newest_datatype_version(release);
    haddr_t address = HADDR_UNDEF;
    if (newest == 0 || !header_address(object, address) || address == HADDR_UNDEF) {
        return;
    }
    const file_extent file = check_file_extent(object);
    if (file.descriptor < 0) {
        return;
    }
    header_walk w;
    w.descriptor = file.descriptor;
    w.base = file.user_block;
    w.end = file.end_of_allocation - file.user_block;
    {
        const hid_t f = H5Iget_file_id(object.getId());
        const hid_t creation = f < 0 ? H5I_INVALID_HID : H5Fget_create_plist(f);
        const bool sized = creation >= 0 && H5Pget_sizes(creation, &w.address_size, &w.length_size) >= 0;
        if (creation >= 0) {
            H5Pclose(creation);
        }
        if (f >= 0) {
            H5Fclose(f);
        }
        if (!sized || w.address_size == 0 || w.address_size > 8 || w.length_size == 0 || w.length_size > 8) {
            return;
        }
    }
    const std::string name = object.getObjName();
    std::vector<unsigned char> bytes;
    // The prefix and the first chunk.
    if (!w.read(address, 16, bytes)) {
        return;
    }
    std::uint64_t first = 0;
    std::uint64_t first_size = 0;
    if (bytes[0] == 1) {
        w.version = 1;
        first = address + 16;
        first_size = little_endian(bytes.data() + 8, 4);
    } else if (bytes[0] == 'O' && bytes[1] == 'H' && bytes[2] == 'D' && bytes[3] == 'R' && bytes[4] == 2) {
        w.version = 2;
        const unsigned flags = bytes[5];
        w.message_flags_with_order = flags;
        std::size_t at = 6 + ((flags & 0x20) != 0 ? 16 : 0) + ((flags & 0x10) != 0 ? 4 : 0);
        const std::size_t size_bytes = std::size_t{1} << (flags & 3);
        if (!w.read(address, at + size_bytes, bytes)) {
            return;
        }
        first_size = little_endian(bytes.data() + at, size_bytes);
        first = address + at + size_bytes;
    } else {
        return;
    }
    if (!w.read(first, first_size, bytes) || !walk_messages(w, bytes.data(), bytes.size(), newest, release, name)) {
        return;
    }
    for (int chunks = 1; !w.pending.empty() && chunks < largest_chunk_count; ++chunks) {
        const auto [at, size] = w.pending.back();
        w.pending.pop_back();
        if (!w.read(at, size, bytes)) {
            return;
        }
        const unsigned char* p = bytes.data();
        std::size_t n = bytes.size();
        if (w.version == 2) {  // "OCHK", the messages, a checksum
            if (n < 8 || p[0] != 'O' || p[1] != 'C' || p[2] != 'H' || p[3] != 'K') {
                return;
            }
            p += 4;
            n -= 8;
        }
        if (!walk_messages(w, p, n, newest, release, name)) {
            return;
        }
    }
}

}  // namespace veltrix
