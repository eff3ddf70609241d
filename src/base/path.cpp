#include "base/path.h"

namespace vorle {

namespace {

// Walks the components of a path one by one without allocating, so that comparing a path
// with every process's executable costs no memory.
class ComponentCursor {
 public:
  explicit ComponentCursor(std::string_view path) : path_(path) {}

  bool next(std::string_view& component) {
    if (first_ && !path_.empty() && path_[0] == '/') {
      first_ = false;
      pos_ = 1;
      component = path_.substr(0, 1);
      return true;
    }
    while (pos_ < path_.size()) {
      std::size_t end = path_.find('/', pos_);
      if (end == std::string_view::npos) end = path_.size();
      std::string_view piece = path_.substr(pos_, end - pos_);
      pos_ = end + 1;
      bool leading_dot = piece == "." && first_;
      if (!piece.empty() && (piece != "." || leading_dot)) {
        first_ = false;
        component = piece;
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view path_;
  std::size_t pos_ = 0;
  bool first_ = true;  // nothing handed out yet
};

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  ComponentCursor cursor(path);
  std::string_view part;
  while (cursor.next(part)) parts.push_back(part);
  return parts;
}

bool same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  ComponentCursor left(a), right(b);
  std::string_view x, y;
  for (;;) {
    bool more_left = left.next(x);
    bool more_right = right.next(y);
    if (more_left != more_right) return false;
    if (!more_left) return true;
    if (x != y) return false;
  }
}

}  // namespace vorle
