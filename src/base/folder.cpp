/*
 * Gives operations relative to one open folder descriptor, `fd_`, so that each name is resolved
 * inside that folder rather than from a path. `open_path` makes the first `Folder` from a path.
 * `open_folder` goes one level down at a time, never through a link. The file reads, writes,
 * renames and removals hand `fd_` to the `_at` helpers of files.cpp. `look_up` and `identity`
 * report device, inode and kind in one `EntryInfo` form.
 */
#include "base/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorle {

namespace {

// O_NOFOLLOW is not here: `open_path` follows a link at its path, while `open_folder` adds it for
// each name below.
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// A link, fifo or device gives false for both flags; device and inode identify the entry.
EntryInfo info_of(const struct stat& st) {
  return EntryInfo{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   S_ISDIR(st.st_mode), S_ISREG(st.st_mode)};
}

}  // namespace

Result<Folder> Folder::open_path(const std::string& path) {
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), FOLDER_FLAGS); }));
  if (!fd.valid()) return last_os_error();
  return Folder(std::move(fd));
}

Result<Folder> Folder::open_folder(std::string_view name, bool create) const {
  const std::string entry(name);
  auto open = [&] {
    return UniqueFd(retry_eintr(
        [&] { return ::openat(fd_.get(), entry.c_str(), FOLDER_FLAGS | O_NOFOLLOW); }));
  };
  UniqueFd fd = open();
  // Only an absent entry is created, and only on request, with 0777 before the umask; any other
  // open failure is returned as it stands.
  if (!fd.valid() && errno == ENOENT && create) {
    // Another process may make it meanwhile; whatever stands there is then judged by the open.
    if (::mkdirat(fd_.get(), entry.c_str(), 0777) != 0 && errno != EEXIST) return last_os_error();
    fd = open();
  }
  if (!fd.valid()) {
    // Linux judges O_DIRECTORY before O_NOFOLLOW and calls a link "not a folder"; a link is
    // reported as one on every system.
    const int err = errno;
    struct stat st;
    if (err == ENOTDIR && ::fstatat(fd_.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return os_error(ELOOP);
    }
    return os_error(err);
  }
  return Folder(std::move(fd));
}

Result<UniqueFd> Folder::open_file(std::string_view name, int flags, mode_t mode) const {
  const std::string entry(name);
  UniqueFd fd(retry_eintr(
      [&] { return ::openat(fd_.get(), entry.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); }));
  if (!fd.valid()) return last_os_error();
  return fd;
}

// `follow_link` is false, so a link at `name` fails (ELOOP) rather than being read through.
Result<std::string> Folder::read_file(std::string_view name, std::size_t limit) const {
  return read_small_file_at(fd_.get(), std::string(name), limit, false);
}

Result<void> Folder::write_file(std::string_view name, std::string_view temporary,
                                std::string_view bytes, mode_t mode, Flush flush,
                                std::string* failed_file) const {
  return write_file_whole_at(fd_.get(), std::string(name), std::string(temporary), bytes, mode,
                             flush, failed_file);
}

Result<void> Folder::write_temporary(std::string_view temporary, std::string_view bytes, mode_t mode,
                                     Flush flush) const {
  return write_temporary_at(fd_.get(), std::string(temporary), bytes, mode, flush);
}

Result<void> Folder::rename_into_place(std::string_view temporary, std::string_view name) const {
  return rename_into_place_at(fd_.get(), std::string(temporary), std::string(name));
}

void Folder::remove_tree(std::string_view name) const {
  (void)remove_entry_at(fd_.get(), std::string(name));
}

Result<std::optional<EntryInfo>> Folder::look_up(std::string_view name) const {
  struct stat st;
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Absence is a successful answer, an empty optional, not a failure.
    if (errno == ENOENT) return std::optional<EntryInfo>();
    return last_os_error();
  }
  return std::optional<EntryInfo>(info_of(st));
}

Result<std::vector<std::string>> Folder::names() const {
  // A listing of its own, so that this descriptor's position is never shared.
  int fd = retry_eintr([&] { return ::openat(fd_.get(), ".", FOLDER_FLAGS); });
  if (fd < 0) return last_os_error();
  DIR* dir = ::fdopendir(fd);
  // Without a `DIR` the descriptor has no owner yet, so it is closed here after errno is taken.
  if (dir == nullptr) {
    Failure failed = last_os_error();
    ::close(fd);
    return failed;
  }
  std::vector<std::string> names;
  // `readdir` returns null both at the end and on an error; only a nonzero errno tells them apart,
  // so it is cleared before each call.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return os_error(err);
  return names;
}

Result<EntryInfo> Folder::identity() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return last_os_error();
  return info_of(st);
}

}  // namespace vorle
