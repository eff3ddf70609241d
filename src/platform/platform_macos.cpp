// macOS: the product platform.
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

Result<void> swap_paths(const std::string& first, const std::string& second) {
  if (renamex_np(first.c_str(), second.c_str(), RENAME_SWAP) != 0) return last_os_error();
  return ok();
}

// The macOS allocator and pager need no hint for a buffer filled in order.
void advise_large_buffer(void*, std::size_t) {}

Result<void> full_fsync(int fd) {
  if (retry_eintr([&] { return ::fcntl(fd, F_FULLFSYNC); }) == -1) return last_os_error();
  return ok();
}

// F_FULLFSYNC on the folder pushes its entries, and the drive's cache with them, to the
// medium; plain fsync would leave them in that cache.
Result<void> flush_directory(const std::string& path) {
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) return last_os_error();
  return full_fsync(fd.get());
}

}  // namespace vorle::platform
