/*
 * Gives tests a throwaway folder and file helpers that report failures through gtest. It can also
 * run code as an unprivileged user or set the immutable flag. Folders can be opened the way the
 * updater holds them.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"

namespace vorle::test {

TempDir::TempDir() {
  char pattern[] = "/tmp/vorle-test-XXXXXX";
  char* made = ::mkdtemp(pattern);
  // mkdtemp replaces the XXXXXX in place. Without a folder no test can proceed, so a failure
  // aborts.
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  // Tests may leave folders unwritable on purpose; make them removable again.
  std::string fix = "chmod -R u+rwx '" + path_ + "' 2>/dev/null";
  (void)!std::system(fix.c_str());
  remove_tree(path_);
}

void write_file(const std::string& path, const std::string& bytes, int mode) {
  auto slash = path.rfind('/');
  // A slash at position 0 means the parent is /, which needs no making.
  if (slash != std::string::npos && slash > 0) {
    ASSERT_TRUE(make_folders(path.substr(0, slash)).has_value());
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  ASSERT_TRUE(fd.valid()) << path;
  // fchmod follows the write because open's mode is reduced by the umask and is ignored for a file
  // that already exists.
  ASSERT_TRUE(write_all(fd.get(), bytes).has_value()) << path;
  ::fchmod(fd.get(), static_cast<mode_t>(mode));
}

std::string read_file(const std::string& path) {
  // Reads at most 1 GiB. On failure the test is marked failed but continues with an empty string.
  auto bytes = read_small_file(path, std::size_t(1) << 30);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes.has_value() ? bytes.value() : std::string();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned unprivileged_user() { return ::getuid() == 0 ? 65534 : ::getuid(); }

bool as_unprivileged_user(const std::function<void()>& act) {
  const uid_t own = ::geteuid();
  // Only a root process changes its effective user; any other user runs `act` as itself.
  if (own == 0 && ::seteuid(unprivileged_user()) != 0) return false;
  act();
  if (own == 0 && ::seteuid(0) != 0) std::abort();  // the rest of the run needs its rights
  return true;
}

bool set_immutable(const std::string& path, bool immutable) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int flags = 0;
  if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  // Only the immutable bit is changed; every other flag read back is written unchanged.
  flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

Folder held(const std::string& path) {
  EXPECT_TRUE(make_folders(path).has_value()) << path;
  auto folder = Folder::open_path(path);
  EXPECT_TRUE(folder.has_value()) << path;
  return folder.has_value() ? std::move(folder).value() : Folder();
}

Folder held_and_removed(const std::string& path) {
  Folder folder = held(path);
  // rmdir removes the folder while `folder` still refers to it. It succeeds only because the
  // folder is empty.
  EXPECT_EQ(::rmdir(path.c_str()), 0) << path;
  return folder;
}

}  // namespace vorle::test
