// Paths: the refusal of embedded NUL bytes, and file extensions (from the last dot of the last element).
#pragma once

#include <string>
#include <vector>

namespace veltrix {

// invalid_argument "embedded null byte" for a path that holds a NUL: the
// file system would see only the part before it.
void check_path_has_no_nul(const std::string& path);

// Empty for a last element without a dot, one whose only dot is its first
// character, "." and "..", and an empty last element.
std::string path_extension(const std::string& path);

// path_extension with ASCII letters lower-cased.
std::string lower_extension(const std::string& path);

// invalid_argument "Unsupported file extension for path: " + path unless the
// lower-cased extension is one of `allowed` (lower case, with the dot).
void check_extension(const std::string& path, const std::vector<std::string>& allowed);

}  // namespace veltrix
