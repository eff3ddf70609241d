// macOS: the product platform. fsync only hands data to the drive, which may keep it in
// its cache and write it in any order; F_FULLFSYNC and F_BARRIERFSYNC are what make a
// power cut safe.
#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/attr.h>
#include <sys/clonefile.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/free_with.h"
#include "platform/platform.h"

// The kernel's own account of a process's code signature. libSystem exports it; no header
// of the SDK declares it.
extern "C" int csops(pid_t pid, unsigned int ops, void* useraddr, size_t usersize);

namespace vorle::platform {

// The hardened runtime has the loader ignore DYLD_* variables, the ones that could add or
// swap a library; the C library has no tunables to clear.
void restart_without_loader_settings(char**) {}

Result<std::string> executable_path() {
  // The loader gives the path the program was started by, which may run through a link or
  // "..": realpath makes it the name proc_pidpath gives for the same file, the data
  // volume's firmlinks mapped back.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string started(size, '\0');
  if (_NSGetExecutablePath(started.data(), &size) != 0) return os_error(ENAMETOOLONG);
  std::unique_ptr<char, FreeWith<::free>> resolved(::realpath(started.c_str(), nullptr));
  if (resolved == nullptr) return last_os_error();
  return std::string(resolved.get());
}

Result<std::optional<std::string>> running_team() {
  constexpr unsigned int CS_OPS_TEAMID = 14;
  constexpr std::size_t CS_MAX_TEAMID_LEN = 64;
  // An 8-byte header whose last four bytes are the big-endian length of the whole answer,
  // then the team with its terminating NUL.
  unsigned char answer[8 + CS_MAX_TEAMID_LEN + 1] = {};
  const std::optional<std::string> none;
  if (csops(::getpid(), CS_OPS_TEAMID, answer, sizeof answer) != 0) {
    // ENOENT: signed without a team (ad hoc); EINVAL: no valid signature in the kernel.
    if (errno == ENOENT || errno == EINVAL) return none;
    return last_os_error();
  }
  const std::uint32_t length = std::uint32_t{answer[4]} << 24 | std::uint32_t{answer[5]} << 16 |
                               std::uint32_t{answer[6]} << 8 | std::uint32_t{answer[7]};
  if (length <= 9 || length > sizeof answer || answer[length - 1] != '\0') return none;
  std::string team(reinterpret_cast<const char*>(answer + 8), length - 9);
  if (team.find('\0') != std::string::npos) return none;
  return std::optional<std::string>(std::move(team));
}

std::vector<pid_t> list_pids() {
  // proc_listpids counts in bytes; with no buffer it gives the room the list needs now.
  const uid_t self = ::getuid();
  int needed = proc_listpids(PROC_UID_ONLY, self, nullptr, 0);
  if (needed < static_cast<int>(sizeof(pid_t))) return {};
  std::vector<pid_t> pids(static_cast<std::size_t>(needed) / sizeof(pid_t) + 64);
  const int room = static_cast<int>(pids.size() * sizeof(pid_t));
  int filled = proc_listpids(PROC_UID_ONLY, self, pids.data(), room);
  if (filled < static_cast<int>(sizeof(pid_t))) return {};
  pids.resize(std::min(pids.size(), static_cast<std::size_t>(filled) / sizeof(pid_t)));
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

// APFS clones a file in one call, sharing its blocks until either changes; other volumes
// (HFS+, exFAT, network shares) get a plain copy.
Result<UniqueFd> copy_file(int source, std::uint64_t limit, int folder, const std::string& name,
                           mode_t mode) {
  UniqueFd copy;
  if (::fclonefileat(source, folder, name.c_str(), CLONE_NOFOLLOW | CLONE_NOOWNERCOPY) == 0) {
    copy.reset(retry_eintr([&] { return ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!copy.valid()) return last_os_error();
  } else {
    if (errno != ENOTSUP && errno != EXDEV) return last_os_error();
    copy.reset(retry_eintr([&] {
      return ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    }));
    if (!copy.valid()) return last_os_error();
    if (auto read = copy_bytes(source, limit, copy.get()); !read.has_value()) return read.failure();
  }
  // On the open file, so that the bits land exactly, whatever the clone or the umask gave.
  if (retry_eintr([&] { return ::fchmod(copy.get(), mode); }) != 0) return last_os_error();
  return copy;
}

// The macOS allocator and pager need no hint for a buffer filled in order.
std::size_t large_buffer_capacity(std::size_t wanted) { return wanted; }
void advise_large_buffer(void*, std::size_t) {}

// F_FULLFSYNC exists on APFS, HFS, FAT and UDF only; SMB, exFAT and others answer ENOTSUP,
// ENOTTY or EINVAL. There fsync, the most such a volume offers, stands in: refusing would
// fail every save of the state for a user whose home folder is on one.
Result<void> full_fsync(int fd) {
  if (retry_eintr([&] { return ::fcntl(fd, F_FULLFSYNC); }) != -1) return ok();
  if (errno != ENOTSUP && errno != ENOTTY && errno != EINVAL) return last_os_error();
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return last_os_error();
  return ok();
}

// Asked of the volume's root, which answers for every volume attribute.
Result<bool> volume_can_exchange(const std::string& folder) {
  struct statfs volume;
  if (::statfs(folder.c_str(), &volume) != 0) return last_os_error();
  attrlist request{};
  request.bitmapcount = ATTR_BIT_MAP_COUNT;
  request.volattr = ATTR_VOL_INFO | ATTR_VOL_CAPABILITIES;
  // The answer: its length, then the capabilities, packed.
  alignas(4) char answer[sizeof(std::uint32_t) + sizeof(vol_capabilities_attr_t)] = {};
  if (::getattrlist(volume.f_mntonname, &request, answer, sizeof answer, 0) != 0) return last_os_error();
  vol_capabilities_attr_t capabilities;
  std::memcpy(&capabilities, answer + sizeof(std::uint32_t), sizeof capabilities);
  const auto swap = VOL_CAP_INT_RENAME_SWAP;
  return (capabilities.valid[VOL_CAPABILITIES_INTERFACES] & swap) != 0 &&
         (capabilities.capabilities[VOL_CAPABILITIES_INTERFACES] & swap) != 0;
}

Timestamp change_time(const struct stat& st) {
  return Timestamp{st.st_ctimespec.tv_sec, st.st_ctimespec.tv_nsec};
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
