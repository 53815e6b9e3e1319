// Paths: the refusal of embedded NUL bytes, and file extensions.
#include "storage/path_extension.h"

#include <algorithm>
#include <stdexcept>

namespace veltrix {

void check_path_has_no_nul(const std::string& path) {
    // A NUL anywhere is refused, a trailing one included.
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument("embedded null byte");
    }
}

std::string path_extension(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // Only '/' separates elements. "dir/x.tar.gz" gives ".gz", while "a.b/c" and ".bashrc" give an
    // empty string.
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..") {
        return {};
    }
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return {};
    }
    return name.substr(dot);
}

std::string lower_extension(const std::string& path) {
    std::string ext = path_extension(path);
    for (char& c : ext) {
        // Only ASCII letters are lowered. Other bytes, UTF-8 sequences among them, are left as
        // they are.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return ext;
}

void check_extension(const std::string& path, const std::vector<std::string>& allowed) {
    // The match is exact: an empty `allowed` refuses every path, and "" within it admits paths
    // without an extension.
    if (std::find(allowed.begin(), allowed.end(), lower_extension(path)) == allowed.end()) {
        throw std::invalid_argument("Unsupported file extension for path: " + path);
    }
}

}  // namespace veltrix
