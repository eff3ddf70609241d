#pragma once

#include <functional>
#include <string>

#include "base/folder.h"

namespace vorle::test {

// A fresh folder under /tmp, removed with everything in it when the object ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& bytes, int mode = 0644);
std::string read_file(const std::string& path);
bool exists(const std::string& path);  // without following a link at the path

// A user whom permissions bind: this process's own, or 65534 when it runs as root.
unsigned unprivileged_user();
// Runs `act` with unprivileged_user() as the effective user, and switches back. False when
// the switch was refused.
bool as_unprivileged_user(const std::function<void()>& act);

// Sets or clears the flag that keeps even its owner from changing or removing `path` (Linux's
// immutable flag, as macOS's uchg). False where the file system or this user may not set it.
bool set_immutable(const std::string& path, bool immutable);

// The folder at `path`, made if missing, opened as the updater holds its folders.
Folder held(const std::string& path);
// A folder that was held and then removed: every operation in it fails with ENOENT.
Folder held_and_removed(const std::string& path);

}  // namespace vorle::test
