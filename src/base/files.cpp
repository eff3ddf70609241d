#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/free_with.h"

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

Result<void> copy_bytes(int source, std::uint64_t limit, int target) {
  char buffer[1 << 16];
  for (std::uint64_t copied = 0; copied < limit;) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - copied));
    ssize_t n = retry_eintr([&] { return ::pread(source, buffer, wanted, static_cast<off_t>(copied)); });
    if (n < 0) return last_os_error();
    if (n == 0) return ok();
    if (auto written = write_all(target, std::string_view(buffer, static_cast<std::size_t>(n))); !written.has_value()) {
      return written;
    }
    copied += static_cast<std::uint64_t>(n);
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
  if (auto written = write_temporary_at(folder, temporary, bytes, mode, flush); !written.has_value()) {
    if (failed_file != nullptr) *failed_file = temporary;
    return written;
  }
  auto placed = rename_into_place_at(folder, temporary, name);
  if (!placed.has_value() && failed_file != nullptr) *failed_file = name;
  return placed;
}

Result<void> write_temporary_at(int folder, const std::string& temporary, std::string_view bytes,
                                mode_t mode, Flush flush) {
  // Whatever stands at the temporary name goes first, a link as a link and a folder as a
  // tree; what is made there then is new, so no link or second name of another file can
  // receive the bytes.
  if (auto cleared = remove_entry_at(folder, temporary); !cleared.has_value()) return cleared;
  UniqueFd fd(retry_eintr([&] {
    return ::openat(folder, temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }));
  if (!fd.valid()) return last_os_error();
  if (auto written = write_all(fd.get(), bytes); !written.has_value()) return written;
  return flush(fd.get());
}

Result<void> rename_into_place_at(int folder, const std::string& temporary, const std::string& name) {
  auto rename = [&] { return ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0; };
  if (rename()) return ok();
  // A file cannot take a folder's place; a folder at a name that only ever holds a file is
  // junk, and goes.
  if (errno != EISDIR) return last_os_error();
  if (auto cleared = remove_entry_at(folder, name); !cleared.has_value()) return cleared;
  if (!rename()) return last_os_error();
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

using UniqueDir = std::unique_ptr<DIR, FreeWith<::closedir>>;

// A folder the removal holds: its listing, who it is, and its mode when it was opened.
struct HeldFolder {
  UniqueDir dir;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
};

// The folder `name` inside `at`, never through a link. Empty when it cannot be opened.
HeldFolder hold(int at, const char* name) {
  HeldFolder held;
  int fd = retry_eintr([&] { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return held;
  struct stat st;
  if (::fstat(fd, &st) == 0) held.dir.reset(::fdopendir(fd));
  if (!held.dir) {
    UniqueFd closing(fd);
    return held;
  }
  held.device = st.st_dev;
  held.inode = st.st_ino;
  held.mode = st.st_mode;
  return held;
}

// Makes a held folder readable, writable and searchable by its owner, so that a sealed
// folder can be emptied. The descriptor names the folder itself, never a link to it.
void open_up(const HeldFolder& folder) {
  if ((folder.mode & S_IRWXU) != S_IRWXU) {
    (void)::fchmod(::dirfd(folder.dir.get()), (folder.mode & 07777) | S_IRWXU);
  }
}

enum class Step { failed, folder, end };

// Reads `folder` on from where its listing stands and removes what it lists until it meets
// a folder, which it names in `found` and leaves; `seen` turns true once anything was
// listed. Only the one entry is kept: a folder of any size costs no more memory than a
// name. A listing that changes while it is read may skip entries on some file systems, so
// a folder counts as empty only once a reading from its start finds nothing.
Step read_on(DIR* folder, std::string& found, bool& seen) {
  const int fd = ::dirfd(folder);
  while (dirent* entry = ::readdir(folder)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    seen = true;
    struct stat st;
    if (entry->d_type == DT_DIR ||
        (entry->d_type == DT_UNKNOWN && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode))) {
      found = name;
      return Step::folder;
    }
    if (::unlinkat(fd, name, 0) != 0 && errno != ENOENT) return Step::failed;
  }
  return Step::end;
}

// Removes what the freshly opened `folder` holds up to its first folder: `end` once a
// reading from its start finds nothing, `folder` when it holds a folder, named in `found`,
// where its reading then stands.
Step remove_files(DIR* folder, std::string& found) {
  for (;;) {
    bool seen = false;
    const Step step = read_on(folder, found, seen);
    if (step != Step::end || !seen) return step;
    ::rewinddir(folder);
  }
}

// Empties the folder `name` inside `parent` as far as it can. It goes down one folder at a
// time and back up through "..", holding two descriptors however deep the tree is and
// keeping in memory only the way back: each folder's identity and the name of the one below
// it. A folder that holds no folder is emptied from its parent, whose reading then goes on,
// so folders side by side cost one reading of their parent. Going up, ".." must be the
// folder the walk came down from; when it is not, a folder was moved meanwhile, and the walk
// stops rather than remove anything in a folder it did not come down into. It stops too at
// the first entry that will not go, and gives the error that entry met (0 when none did).
int empty_folder(int parent, const char* name) {
  struct Level {
    dev_t device;
    ino_t inode;
    std::string below;
  };
  std::vector<Level> way_back;
  HeldFolder current = hold(parent, name);
  if (!current.dir) return errno;
  open_up(current);
  bool seen = false;
  std::string found, inner;
  Step step = Step::end;
  bool read = false;  // whether `step` and `found` already tell the next step in `current`
  for (;;) {
    if (!read) step = read_on(current.dir.get(), found, seen);
    read = false;
    if (step == Step::failed) return errno;
    const int fd = ::dirfd(current.dir.get());
    if (step == Step::folder) {
      HeldFolder child = hold(fd, found.c_str());
      if (!child.dir) {
        if (errno == ENOENT) continue;  // gone meanwhile
        return errno;
      }
      open_up(child);
      const Step inside = remove_files(child.dir.get(), inner);
      if (inside == Step::failed) return errno;
      if (inside == Step::end) {
        if (::unlinkat(fd, found.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
        continue;
      }
      // Down into it, where the reading already stands at its first folder.
      way_back.push_back({current.device, current.inode, std::move(found)});
      current = std::move(child);
      found = std::move(inner);
      seen = read = true;
      continue;
    }
    if (seen) {  // read again until a reading finds it empty
      ::rewinddir(current.dir.get());
      seen = false;
      continue;
    }
    if (way_back.empty()) return 0;
    HeldFolder up = hold(fd, "..");
    if (!up.dir || up.device != way_back.back().device || up.inode != way_back.back().inode) return 0;
    current = std::move(up);
    if (::unlinkat(::dirfd(current.dir.get()), way_back.back().below.c_str(), AT_REMOVEDIR) != 0 &&
        errno != ENOENT) {
      return errno;
    }
    way_back.pop_back();
  }
}

}  // namespace

Result<void> make_folders(const std::string& path) { return make_folders_from(path, 0); }

Result<void> remove_entry_at(int folder, const std::string& name) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return last_os_error();
  }
  const bool is_folder = S_ISDIR(st.st_mode);
  const int inside = is_folder ? empty_folder(folder, name.c_str()) : 0;
  if (::unlinkat(folder, name.c_str(), is_folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    // A folder that is not empty stays for what would not go inside it.
    if (inside != 0 && (errno == ENOTEMPTY || errno == EEXIST)) return os_error(inside);
    return last_os_error();
  }
  return ok();
}

void remove_tree(const std::string& path) {
  if (!path.empty()) (void)remove_entry_at(AT_FDCWD, path);
}

}  // namespace vorle
