#pragma once

// A folder held by its descriptor. Others may write the update folder, so after the one
// walk that opens it, the descriptor is the place: every operation names an entry relative
// to it, never follows a link at that name, and creates files exclusively, so that a check
// and its use act on one object and a planted link is never written through.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace vorle {

// What an entry is, as the system tells it without following a link.
struct EntryInfo {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool is_folder = false;
  bool is_file = false;  // a regular file
};

class Folder {
 public:
  Folder() = default;
  explicit Folder(UniqueFd fd) : fd_(std::move(fd)) {}

  // The folder at `path` as the system resolves it, links on the way included: only for a
  // place that a path names once, such as the home folder or the app's folder. Fails with
  // the operating system's error text.
  static Result<Folder> open_path(const std::string& path);

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

  // The folder `name` inside this one. A link there is refused (ELOOP, on every system), and
  // so is anything but a folder (ENOTDIR). With `create`, a missing folder is made with mode 0777 before
  // the umask.
  Result<Folder> open_folder(std::string_view name, bool create = false) const;

  // Opens the file `name` with `flags`; O_NOFOLLOW and O_CLOEXEC are always added.
  Result<UniqueFd> open_file(std::string_view name, int flags, mode_t mode = 0) const;

  // The whole of the regular file `name`, a link not followed; refuses anything else and
  // more than `limit` bytes, as read_small_file does.
  Result<std::string> read_file(std::string_view name, std::size_t limit) const;

  // Replaces `name` whole through `temporary`, as write_file_whole does within this folder.
  Result<void> write_file(std::string_view name, std::string_view temporary,
                          std::string_view bytes, mode_t mode, Flush flush,
                          std::string* failed_file = nullptr) const;

  // write_file in its two halves, as write_temporary_at and rename_into_place_at do them.
  Result<void> write_temporary(std::string_view temporary, std::string_view bytes, mode_t mode,
                               Flush flush) const;
  Result<void> rename_into_place(std::string_view temporary, std::string_view name) const;

  // Removes whatever stands at `name`, a folder as a whole tree and a link as a link, as
  // remove_entry_at does; clean-up only, so every error is ignored.
  void remove_tree(std::string_view name) const;

  // What stands at `name`, a link not followed; nothing when nothing does. Fails with the
  // operating system's error text when the system cannot tell.
  Result<std::optional<EntryInfo>> look_up(std::string_view name) const;

  // The names this folder holds, "." and ".." left out, in the order the system lists them.
  // Fails with the operating system's error text.
  Result<std::vector<std::string>> names() const;

  // This folder's own identity.
  Result<EntryInfo> identity() const;

  // Makes this folder's entries durable with `flush`.
  Result<void> flush(Flush flush) const { return flush(fd_.get()); }

 private:
  UniqueFd fd_;
};

}  // namespace vorle
