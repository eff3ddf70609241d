#include "base/path.h"

namespace vorle {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    parts.push_back(path.substr(0, 1));
    i = 1;
  }
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(i, end - i);
    bool leading_dot = piece == "." && parts.empty();
    if (!piece.empty() && (piece != "." || leading_dot)) parts.push_back(piece);
    i = end + 1;
  }
  return parts;
}

bool same_path(std::string_view a, std::string_view b) {
  return a == b || path_components(a) == path_components(b);
}

}  // namespace vorle
