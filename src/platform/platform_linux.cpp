// Linux: the test and demo platform. /proc for the executable and the processes,
// renameat2 for the exchange, fsync and syncfs for the flushes.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/files.h"
#include "platform/embedded_signature.h"
#include "platform/platform.h"

extern char** environ;

namespace vorle::platform {

namespace {

// What glibc reads from the environment before main and on its own later: the search path
// of a name-service module that nsswitch.conf names (the static C library still loads
// those), its tunables and its allocator's settings. A tunable can crash the C library
// before main (a huge glibc.malloc.top_pad does, in _dl_init_paths), which no code of ours
// can prevent; what it and the others steer after main, the restart takes away.
bool steers_the_c_library(std::string_view entry) {
  return entry.starts_with("LD_") || entry.starts_with("GLIBC_TUNABLES=") || entry.starts_with("MALLOC_");
}

}  // namespace

void restart_without_loader_settings(char** argv) {
  std::vector<char*> kept;
  std::vector<std::string> dropped;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!steers_the_c_library(text)) {
      kept.push_back(*entry);
    } else {
      dropped.emplace_back(text.substr(0, text.find('=')));
    }
  }
  if (dropped.empty()) return;
  kept.push_back(nullptr);
  // The resolved path, not argv[0]: the same file, and the same bundle around it. The new
  // environment holds none of the variables, so the second start never restarts again.
  if (auto self = executable_path(); self.has_value()) ::execve(self.value().c_str(), argv, kept.data());
  for (const std::string& name : dropped) ::unsetenv(name.c_str());
}

Result<std::string> executable_path() {
  // The kernel's own name for the file: links and ".." already resolved.
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return last_os_error();
  if (static_cast<std::size_t>(n) >= path.size()) return os_error(ENAMETOOLONG);
  path.resize(static_cast<std::size_t>(n));
  return path;
}

// The kernel keeps no signature here: the running file carries its own (see
// embedded_signature.h). /proc/self/exe is that file, whatever its path names now.
Result<std::optional<std::string>> running_team() {
  UniqueFd self(retry_eintr([] { return ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC); }));
  if (!self.valid()) return last_os_error();
  auto signature = read_embedded_signature(self.get());
  if (!signature.has_value()) return signature.failure();
  if (!signature.value() || signature.value()->team == "-") return std::optional<std::string>();
  return std::optional<std::string>(signature.value()->team);
}

std::vector<pid_t> list_pids() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  const uid_t self = ::getuid();
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    // A process's folder belongs to the user the process runs as.
    struct stat st;
    if (::fstatat(::dirfd(proc), entry->d_name, &st, 0) != 0 || st.st_uid != self) continue;
    pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

bool pid_executable_path(pid_t pid, std::string& buffer) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  buffer.resize(4096);
  ssize_t n = ::readlink(link, buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return false;
  buffer.resize(static_cast<std::size_t>(n));
  return true;
}

Result<void> exchange_entries(int first_folder, const std::string& first, int second_folder,
                              const std::string& second) {
  if (::syscall(SYS_renameat2, first_folder, first.c_str(), second_folder, second.c_str(),
                RENAME_EXCHANGE) != 0) {
    return last_os_error();
  }
  return ok();
}

namespace {

// The answers of a file system that cannot do what was asked of it, as opposed to a failure
// of the copy itself.
bool cannot(int err) { return err == EOPNOTSUPP || err == ENOTTY || err == EXDEV || err == EINVAL || err == ENOSYS; }

// The kernel's own copy, piece by piece, from the start of both files; false when this file
// system cannot copy that way, before anything was copied.
Result<bool> copy_in_kernel(int source, std::uint64_t limit, int target) {
  loff_t in = 0, out = 0;
  while (static_cast<std::uint64_t>(in) < limit) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(limit - in, 1 << 30));
    ssize_t n = retry_eintr([&] { return ::copy_file_range(source, &in, target, &out, wanted, 0); });
    if (n < 0) {
      if (in == 0 && cannot(errno)) return false;
      return last_os_error();
    }
    if (n == 0) break;
  }
  return true;
}

}  // namespace

// FICLONE shares the blocks where the file system keeps copies on write (Btrfs, XFS);
// copy_file_range copies within the kernel elsewhere (ext4, tmpfs).
Result<UniqueFd> copy_file(int source, std::uint64_t limit, int folder, const std::string& name,
                           mode_t mode) {
  UniqueFd copy(retry_eintr([&] {
    return ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
  }));
  if (!copy.valid()) return last_os_error();
  if (::ioctl(copy.get(), FICLONE, source) != 0) {
    if (!cannot(errno)) return last_os_error();
    auto copied = copy_in_kernel(source, limit, copy.get());
    if (!copied.has_value()) return copied.failure();
    if (!copied.value()) {
      if (auto read = copy_bytes(source, limit, copy.get()); !read.has_value()) return read.failure();
    }
  }
  // On the open file, so that the bits land exactly, whatever the umask.
  if (retry_eintr([&] { return ::fchmod(copy.get(), mode); }) != 0) return last_os_error();
  return copy;
}

// glibc serves a block this large from a mapping of its own: the block with its header,
// rounded up to whole pages. The kernel starts a mapping whose length is a multiple of
// 2 MiB on a 2 MiB boundary, and only whole aligned 2 MiB stretches can be huge pages; a
// mapping that starts anywhere else is faulted in page by page at both ends, up to a
// thousand faults more for a 32 MiB payload, as many as its address happens to give.
constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;

std::size_t large_buffer_capacity(std::size_t wanted) {
  // The allocator's header and rounding, and the string's terminator, stay below this.
  constexpr std::size_t BOOKKEEPING = 64;
  if (wanted < HUGE_PAGE || wanted > SIZE_MAX - 2 * HUGE_PAGE) return wanted;
  return (wanted + BOOKKEEPING + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE - BOOKKEEPING;
}

void advise_large_buffer(void* data, std::size_t size) {
  // The pages at either end go too, though they hold the allocator's header or another
  // block: the hint changes no byte, and a range cut short at either end would split off
  // the first and last 2 MiB, which could then only be faulted in page by page.
  if (size < HUGE_PAGE) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size + page - 1) & ~(page - 1);
  if (end <= begin) return;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  // The allocator wrote its header into the first page before the hint, and the kernel
  // backed that page alone: the rest of the first 2 MiB would then be faulted in page by
  // page, 511 faults, as costly as the other 30 MiB in huge pages. Folded into one huge page
  // now, it fills as they do. A kernel without the call (before 6.1) leaves it as it was.
  constexpr int COLLAPSE = 25;  // MADV_COLLAPSE, which glibc 2.36's headers do not name
  if (begin % HUGE_PAGE == 0) ::madvise(reinterpret_cast<void*>(begin), HUGE_PAGE, COLLAPSE);
}

// fsync is Linux's full flush. A file whose file system cannot flush it alone answers
// EINVAL; the flush of that whole file system stands in, as the plain flush does where a
// macOS volume has no full one.
Result<void> full_fsync(int fd) {
  if (retry_eintr([&] { return ::fsync(fd); }) == 0) return ok();
  if (errno != EINVAL && errno != ENOTSUP && errno != ENOTTY) return last_os_error();
  if (::syncfs(fd) != 0) return last_os_error();
  return ok();
}

// Linux has no question for this: whether renameat2 can exchange depends on the file
// system, and the only test is an exchange. A trial one would write in the app's folder,
// outside the update folder, so there is none; the local file systems the tests run on
// all exchange.
Result<bool> volume_can_exchange(const std::string&) { return true; }

Timestamp change_time(const struct stat& st) {
  return Timestamp{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

Result<void> flush_folder(int folder) { return full_fsync(folder); }

// One syncfs of the tree's file system does the work: it took a tenth of a second for a
// full release of 1000 files, where an fsync of each file and folder took ten seconds.
// It also flushes whatever else on that file system was waiting, a cost paid only once
// per staged release. Nothing is started per file: sync_file_range on each file as it
// was written made the unpacking three times slower, since the writeback it starts runs
// in this process and waits for room on the device; syncfs does the same work once, and
// the caller lets it overlap with work in another process.
Result<void> flush_new_file(int) { return ok(); }

Result<void> flush_new_tree(int root) {
  if (::syncfs(root) != 0) return last_os_error();
  return ok();
}

}  // namespace vorle::platform
