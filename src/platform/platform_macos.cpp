// macOS: the product platform. fsync only hands data to the drive, which may keep it in
// its cache and write it in any order; F_FULLFSYNC and F_BARRIERFSYNC are what make a
// power cut safe.
#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <stdio.h>
#include <sys/param.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "platform/platform.h"

namespace vorle::platform {

Result<std::string> executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return os_error(ENAMETOOLONG);
  path.resize(std::strlen(path.c_str()));
  return path;
}

std::vector<pid_t> list_pids() {
  int count = proc_listallpids(nullptr, 0);
  if (count < 1) return {};
  std::vector<pid_t> pids(static_cast<std::size_t>(count) + 64);
  int filled = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (filled < 1) return {};
  pids.resize(std::min(pids.size(), static_cast<std::size_t>(filled)));
  return pids;
}

bool pid_executable_path(pid_t pid, std::string& buffer) {
  buffer.assign(PROC_PIDPATHINFO_MAXSIZE, '\0');
  int n = proc_pidpath(pid, buffer.data(), static_cast<uint32_t>(buffer.size()));
  if (n <= 0) return false;
  std::size_t end = buffer.find('\0');
  if (end == std::string::npos) return false;
  buffer.resize(end);
  return true;
}

Result<void> exchange_entries(int first_folder, const std::string& first, int second_folder,
                              const std::string& second) {
  if (renameatx_np(first_folder, first.c_str(), second_folder, second.c_str(), RENAME_SWAP) != 0) {
    return last_os_error();
  }
  return ok();
}

// The macOS allocator and pager need no hint for a buffer filled in order.
std::size_t large_buffer_capacity(std::size_t wanted) { return wanted; }
void advise_large_buffer(void*, std::size_t) {}

Result<void> full_fsync(int fd) {
  if (retry_eintr([&] { return ::fcntl(fd, F_FULLFSYNC); }) == -1) return last_os_error();
  return ok();
}

namespace {

// Sends what was written through `fd` to the drive and puts a barrier behind it: nothing
// written later reaches the medium before it. That order is what the update folder needs,
// and it spares a flush of the drive's whole cache; every state file is still written with
// a full flush, which takes all that came before it along. A volume that refuses the
// barrier gets the full flush.
Result<void> flush_before_later_writes(int fd) {
  if (retry_eintr([&] { return ::fcntl(fd, F_BARRIERFSYNC); }) != -1) return ok();
  return full_fsync(fd);
}

}  // namespace

Result<void> flush_folder(int folder) { return flush_before_later_writes(folder); }

// Each file goes to the drive as it is finished; one barrier behind the last of them
// then orders the whole tree before whatever comes next.
Result<void> flush_new_file(int fd) {
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return last_os_error();
  return ok();
}

Result<void> flush_new_tree(int root) {
  if (auto flushed = flush_new_file(root); !flushed.has_value()) return flushed;
  // The root's own name lives in its parent.
  UniqueFd parent(retry_eintr([&] { return ::openat(root, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!parent.valid()) return last_os_error();
  return flush_before_later_writes(parent.get());
}

}  // namespace vorle::platform
