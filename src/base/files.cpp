#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace vorle {

Failure os_error(int err) {
  return Failure{std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")", err};
}

Failure last_os_error() { return os_error(errno); }

std::string join_path(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return last_os_error();
    if (n == 0) return os_error(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<void> fsync_file(int fd) {
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return last_os_error();
  return ok();
}

Result<void> write_file_whole(const std::string& path, const std::string& temporary,
                              std::string_view bytes, mode_t mode, Flush flush,
                              std::string* failed_file) {
  return write_file_whole_at(AT_FDCWD, path, temporary, bytes, mode, flush, failed_file);
}

Result<void> write_file_whole_at(int folder, const std::string& name, const std::string& temporary,
                                 std::string_view bytes, mode_t mode, Flush flush,
                                 std::string* failed_file) {
  auto failed = [&](const std::string& file, Failure failure) {
    if (failed_file != nullptr) *failed_file = file;
    return failure;
  };
  // Whatever stands at the temporary name goes first, a link as a link; what is made there
  // then is new, so no link or second name of another file can receive the bytes.
  if (::unlinkat(folder, temporary.c_str(), 0) != 0 && errno != ENOENT) {
    return failed(temporary, last_os_error());
  }
  UniqueFd fd(retry_eintr([&] {
    return ::openat(folder, temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }));
  if (!fd.valid()) return failed(temporary, last_os_error());
  if (auto written = write_all(fd.get(), bytes); !written.has_value()) {
    return failed(temporary, written.failure());
  }
  if (auto flushed = flush(fd.get()); !flushed.has_value()) return failed(temporary, flushed.failure());
  fd.reset();
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    return failed(name, last_os_error());
  }
  return ok();
}

Result<std::string> read_small_file(const std::string& path, std::size_t limit, bool follow_link) {
  return read_small_file_at(AT_FDCWD, path, limit, follow_link);
}

Result<std::string> read_small_file_at(int folder, const std::string& name, std::size_t limit,
                                       bool follow_link) {
  // Without O_NONBLOCK a fifo at the path would stall the caller until a writer came.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  UniqueFd fd(retry_eintr([&] { return ::openat(folder, name.c_str(), flags); }));
  if (!fd.valid()) return last_os_error();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return os_error(EFBIG);
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) return last_os_error();
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) return os_error(EFBIG);
  }
}

bool is_file_fault(int err) {
  switch (err) {
    case ENOENT: case ENOTDIR: case EISDIR: case EINVAL: case ELOOP: case EFBIG:
    case EOVERFLOW: case ENAMETOOLONG: case EACCES: case EPERM: case ENXIO:
      return true;
    default:
      return false;
  }
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

std::string_view parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return parent.empty() ? std::string_view("/") : parent;
}

// Top-down creation would report a file in the way as EEXIST at the file; trying the
// whole path first reports what the caller asked for (ENOTDIR below a file).
Result<void> make_folders_from(const std::string& path, int depth) {
  if (path.empty() || path == "/") return ok();
  if (::mkdir(path.c_str(), 0777) == 0) return ok();
  int err = errno;
  if (err != ENOENT) {
    if (is_directory(path)) return ok();
    return os_error(err);
  }
  if (depth > 4096) return os_error(ENAMETOOLONG);
  std::string_view parent = parent_of(path);
  if (parent.empty() || parent == path) return os_error(err);
  if (auto made = make_folders_from(std::string(parent), depth + 1); !made.has_value()) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return ok();
  // Taken before the look that forgives a folder made meanwhile, which sets errno itself.
  err = errno;
  if (is_directory(path)) return ok();
  return os_error(err);
}

void remove_below(int parent, const char* name) {
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(parent, name, 0);
    return;
  }
  int fd = retry_eintr([&] {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd >= 0) {
    // A sealed folder of ours is read-only; its entries can go only once it is writable.
    struct stat held;
    if (::fstat(fd, &held) == 0 && (held.st_mode & S_IRWXU) != S_IRWXU) {
      (void)::fchmod(fd, (held.st_mode & 07777) | S_IRWXU);
    }
    if (DIR* dir = ::fdopendir(fd)) {
      // Names are read in full before anything goes: some file systems skip entries in a
      // listing whose folder changes while it is read.
      std::vector<std::string> names;
      while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
      }
      for (const std::string& child : names) remove_below(::dirfd(dir), child.c_str());
      ::closedir(dir);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

Result<void> make_folders(const std::string& path) { return make_folders_from(path, 0); }

void remove_tree(const std::string& path) {
  if (path.empty()) return;
  remove_below(AT_FDCWD, path.c_str());
}

void remove_tree_at(int folder, const std::string& name) {
  if (name.empty()) return;
  remove_below(folder, name.c_str());
}

}  // namespace vorle
