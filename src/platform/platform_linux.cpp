// Linux: the test and demo platform. The loader's record of the executable, /proc for
// processes, renameat2 for the exchange, fsync and syncfs for the flushes.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "platform/platform.h"

namespace vorle::platform {

Result<std::string> executable_path() {
  errno = 0;
  auto path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (path == nullptr) return os_error(errno != 0 ? errno : ENOENT);
  return std::string(path);
}

std::vector<pid_t> list_pids() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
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
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

Result<void> full_fsync(int fd) {
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return last_os_error();
  return ok();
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
