#pragma once

#include <string_view>
#include <vector>

namespace vorle {

// The POSIX components of a path, compared without touching the file system: a leading
// "/" is a component of its own, repeated and trailing "/" count for nothing, and so does
// a "." anywhere but at the start of a relative path.
std::vector<std::string_view> path_components(std::string_view path);

// Two paths name the same place by their components (no link is resolved).
bool same_path(std::string_view a, std::string_view b);

}  // namespace vorle
