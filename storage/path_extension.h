// File extensions of paths: the last element's part from its last dot on.
#pragma once

#include <string>

namespace veltrix {

// Empty for a last element without a dot, one whose only dot is its first
// character, "." and "..", and an empty last element.
std::string path_extension(const std::string& path);

// path_extension with ASCII letters lower-cased.
std::string lower_extension(const std::string& path);

}  // namespace veltrix
