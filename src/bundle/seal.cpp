#include "bundle/seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"

namespace vorle {

namespace {

constexpr mode_t WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;

// How long take_seal waits for the file system's clock to move on: one tick of it, which is
// a few milliseconds where it is coarsest, and a second on a file system that keeps whole
// seconds. Far beyond that, the clock is not moving.
constexpr int STAMP_TRIES = 3000;
constexpr long STAMP_PAUSE_NS = 1000000;

bool said_no(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Calls `visit(folder, name, st)` for every entry below `top`, depth first, without
// following a link, and goes into each folder after its visit. True when every visit said
// yes; false when one said no, or an entry vanished or changed on the way. Fails with
// ENAMETOOLONG when the tree nests deeper than SEAL_DEPTH_LIMIT, and with the error of the
// machine when it could not tell.
template <class Visit>
Result<bool> walk_below(const Folder& top, Visit&& visit) {
  struct Level {
    Folder owned;  // empty for the top, which the caller holds
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  levels.reserve(SEAL_DEPTH_LIMIT + 1);
  auto first = top.names();
  if (!first.has_value()) return first.failure();
  levels.push_back(Level{Folder(), std::move(first).value(), 0});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      continue;
    }
    const Folder& here = level.owned.valid() ? level.owned : top;
    const std::string name = level.names[level.next++];
    struct stat st;
    if (::fstatat(here.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (said_no(errno)) return false;
      return last_os_error();
    }
    auto go_on = visit(here, name, st);
    if (!go_on.has_value() || !go_on.value()) return go_on;
    if (!S_ISDIR(st.st_mode)) continue;
    if (levels.size() > SEAL_DEPTH_LIMIT) return os_error(ENAMETOOLONG);
    auto child = here.open_folder(name);
    if (!child.has_value()) {
      if (said_no(child.failure().os_code)) return false;
      return child.failure();
    }
    // The folder entered must be the one visited, not one put at its name meanwhile.
    auto entered = child.value().identity();
    if (!entered.has_value()) return entered.failure();
    if (entered.value().inode != static_cast<std::uint64_t>(st.st_ino)) return false;
    auto names = child.value().names();
    if (!names.has_value()) return names.failure();
    levels.push_back(Level{std::move(child).value(), std::move(names).value(), 0});
  }
  return true;
}

// Whether an entry below a top folder is sealed and has not changed since `time`.
bool sealed_entry(const struct stat& st, platform::Timestamp time) {
  if (platform::change_time(st) > time) return false;
  if (S_ISDIR(st.st_mode)) return (st.st_mode & WRITE_BITS) == 0;
  if (S_ISREG(st.st_mode)) return (st.st_mode & WRITE_BITS) == 0 && st.st_nlink == 1;
  if (S_ISLNK(st.st_mode)) return st.st_nlink == 1;
  return false;
}

Result<void> make_read_only(int fd, mode_t mode) {
  if ((mode & WRITE_BITS) == 0) return ok();
  if (retry_eintr([&] { return ::fchmod(fd, (mode & 07777) & ~WRITE_BITS); }) != 0) return last_os_error();
  return ok();
}

// The top folder's change time, moved on by setting its mode to what it is.
Result<platform::Timestamp> touch(const Folder& top, mode_t mode) {
  if (retry_eintr([&] { return ::fchmod(top.fd(), mode & 07777); }) != 0) return last_os_error();
  struct stat st;
  if (::fstat(top.fd(), &st) != 0) return last_os_error();
  return platform::change_time(st);
}

// A stamp of the file system's clock, returned once that clock has moved past it: changes
// made before carry no later stamp, changes made after carry a later one, whatever the
// clock's granularity.
Result<platform::Timestamp> stamp(const Folder& top, mode_t mode) {
  auto first = touch(top, mode);
  if (!first.has_value()) return first;
  for (int tries = 0; tries < STAMP_TRIES; ++tries) {
    auto next = touch(top, mode);
    if (!next.has_value()) return next;
    if (next.value() > first.value()) return first;
    timespec pause{0, STAMP_PAUSE_NS};
    ::nanosleep(&pause, nullptr);
  }
  return os_error(ETIMEDOUT);
}

using Entries = std::vector<std::pair<std::string, std::uint64_t>>;

Result<Entries> top_entries(const Folder& top) {
  auto names = top.names();
  if (!names.has_value()) return names.failure();
  Entries entries;
  for (std::string& name : names.value()) {
    auto entry = top.look_up(name);
    if (!entry.has_value()) return entry.failure();
    // Gone meanwhile: recorded as nothing, which no later look can match.
    entries.emplace_back(std::move(name), entry.value() ? entry.value()->inode : 0);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

Result<void> seal_bundle(const Folder& folder, std::string_view name) {
  auto top = folder.open_folder(name);
  if (!top.has_value()) return top.failure();
  auto walked = walk_below(top.value(), [](const Folder& here, const std::string& entry,
                                           const struct stat& st) -> Result<bool> {
    if (S_ISLNK(st.st_mode)) return true;
    if (S_ISDIR(st.st_mode)) {
      auto sub = here.open_folder(entry);
      if (!sub.has_value()) return sub.failure();
      if (auto sealed = make_read_only(sub.value().fd(), st.st_mode); !sealed.has_value()) {
        return sealed.failure();
      }
      return true;
    }
    if (!S_ISREG(st.st_mode)) return true;  // nothing to seal; still_sealed refuses it
    // Through a descriptor of the very file, so that no link put at the name meanwhile
    // sends the change elsewhere.
    auto file = here.open_file(entry, O_RDONLY | O_NONBLOCK);
    if (!file.has_value()) return file.failure();
    struct stat opened;
    if (::fstat(file.value().get(), &opened) != 0) return last_os_error();
    if (opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode)) return os_error(ESTALE);
    if (auto sealed = make_read_only(file.value().get(), opened.st_mode); !sealed.has_value()) {
      return sealed.failure();
    }
    return true;
  });
  if (!walked.has_value()) return walked.failure();
  if (!walked.value()) return os_error(ESTALE);
  return ok();
}

Result<std::optional<Seal>> take_seal(const Folder& folder, std::string_view name) {
  auto top = folder.open_folder(name);
  if (!top.has_value()) {
    if (said_no(top.failure().os_code)) return std::optional<Seal>();
    return top.failure();
  }
  struct stat st;
  if (::fstat(top.value().fd(), &st) != 0) return last_os_error();
  Seal seal;
  seal.folder = static_cast<std::uint64_t>(st.st_ino);
  auto entries = top_entries(top.value());
  if (!entries.has_value()) return entries.failure();
  seal.entries = std::move(entries).value();
  auto time = stamp(top.value(), st.st_mode);
  if (!time.has_value()) return time.failure();
  seal.time = time.value();
  return std::optional<Seal>(std::move(seal));
}

Result<bool> still_sealed(const Folder& folder, std::string_view name, const Seal& seal) {
  auto top = folder.open_folder(name);
  if (!top.has_value()) {
    if (said_no(top.failure().os_code)) return false;
    return top.failure();
  }
  auto identity = top.value().identity();
  if (!identity.has_value()) return identity.failure();
  if (identity.value().inode != seal.folder) return false;
  auto entries = top_entries(top.value());
  if (!entries.has_value()) return entries.failure();
  if (entries.value() != seal.entries) return false;
  auto walked = walk_below(top.value(), [&](const Folder&, const std::string&, const struct stat& st) -> Result<bool> {
    return sealed_entry(st, seal.time);
  });
  if (!walked.has_value() && walked.failure().os_code == ENAMETOOLONG) return false;
  return walked;
}

}  // namespace vorle
