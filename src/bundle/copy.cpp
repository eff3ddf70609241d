#include "bundle/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.h"
#include "platform/platform.h"

namespace vorle {

namespace {

// As deep as the seal looks; the copy holds two descriptors per level.
constexpr std::size_t DEPTH_LIMIT = 128;

constexpr mode_t WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;

// True once copied; false when the source is no bundle to copy; a failure when the machine
// failed.
using Copied = Result<bool>;

// What reading the source can answer that speaks of the source, not the machine: it changed
// kind or vanished while it was read, or it may not be read. False for those; the failure
// itself for anything else.
Copied from_source(const Failure& failure) {
  switch (failure.os_code) {
    case ENOENT: case ENOTDIR: case ELOOP: case EACCES: case EPERM: case ENAMETOOLONG:
      return false;
    default:
      return failure;
  }
}

Copied copy_link(const Folder& from, const std::string& name, const struct stat& st, const Folder& to) {
  std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
  ssize_t n = ::readlinkat(from.fd(), name.c_str(), target.data(), target.size());
  if (n < 0) return from_source(last_os_error());
  // A link that is not the one looked at any more has changed.
  if (static_cast<std::size_t>(n) != static_cast<std::size_t>(st.st_size)) return false;
  target.resize(static_cast<std::size_t>(n));
  if (::symlinkat(target.c_str(), to.fd(), name.c_str()) != 0) return last_os_error();
  return true;
}

Copied copy_file(const Folder& from, const std::string& name, const struct stat& st, const Folder& to) {
  auto source = from.open_file(name, O_RDONLY | O_NONBLOCK);
  if (!source.has_value()) return from_source(source.failure());
  struct stat opened;
  if (::fstat(source.value().get(), &opened) != 0) return last_os_error();
  if (!S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino) return false;
  const mode_t mode = (opened.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 ? 0555 : 0444;
  auto copy = platform::copy_file(source.value().get(), static_cast<std::uint64_t>(opened.st_size),
                                  to.fd(), name, mode);
  if (!copy.has_value()) return copy.failure();
  if (auto flushed = platform::flush_new_file(copy.value().get()); !flushed.has_value()) {
    return flushed.failure();
  }
  return true;
}

// Copies what the folder `from` holds into the new, empty folder `to`.
Copied copy_entries(const Folder& from, const Folder& to, std::size_t depth) {
  auto names = from.names();
  if (!names.has_value()) return from_source(names.failure());
  for (const std::string& name : names.value()) {
    struct stat st;
    if (::fstatat(from.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return from_source(last_os_error());
    Copied copied = false;
    if (S_ISREG(st.st_mode)) {
      copied = copy_file(from, name, st, to);
    } else if (S_ISLNK(st.st_mode)) {
      copied = copy_link(from, name, st, to);
    } else if (S_ISDIR(st.st_mode) && depth < DEPTH_LIMIT) {
      auto source = from.open_folder(name);
      if (!source.has_value()) return from_source(source.failure());
      auto entered = source.value().identity();
      if (!entered.has_value()) return entered.failure();
      if (entered.value().inode != static_cast<std::uint64_t>(st.st_ino)) return false;
      if (::mkdirat(to.fd(), name.c_str(), 0777) != 0) return last_os_error();
      auto made = to.open_folder(name);
      if (!made.has_value()) return made.failure();
      copied = copy_entries(source.value(), made.value(), depth + 1);
      if (!copied.has_value() || !copied.value()) return copied;
      // Read-only once filled, as the check leaves what it unpacks.
      struct stat own;
      if (::fstat(made.value().fd(), &own) != 0) return last_os_error();
      if (retry_eintr([&] { return ::fchmod(made.value().fd(), (own.st_mode & 07777) & ~WRITE_BITS); }) != 0) {
        return last_os_error();
      }
      if (auto flushed = platform::flush_new_file(made.value().fd()); !flushed.has_value()) {
        return flushed.failure();
      }
    }
    if (!copied.has_value() || !copied.value()) return copied;
  }
  return true;
}

}  // namespace

Result<Folder> begin_copy(const Folder& folder, std::string_view name) {
  const std::string top(name);
  if (::mkdirat(folder.fd(), top.c_str(), 0777) != 0) return last_os_error();
  return folder.open_folder(top);
}

Result<bool> fill_copy(const Folder& from, std::string_view name, const Folder& top) {
  auto source = from.open_folder(name);
  if (!source.has_value()) return from_source(source.failure());
  return copy_entries(source.value(), top, 1);
}

Result<std::optional<Folder>> copy_bundle(const Folder& from, std::string_view name, const Folder& to,
                                          std::string_view to_name) {
  auto top = begin_copy(to, to_name);
  if (!top.has_value()) {
    if (top.failure().os_code != EEXIST) to.remove_tree(to_name);
    return top.failure();
  }
  auto filled = fill_copy(from, name, top.value());
  if (filled.has_value() && filled.value()) return std::optional<Folder>(std::move(top).value());
  to.remove_tree(to_name);
  if (!filled.has_value()) return filled.failure();
  return std::optional<Folder>();
}

}  // namespace vorle
