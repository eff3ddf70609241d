#pragma once

// File-system helpers shared by the subsystems. Paths are byte strings.

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vorle {

// Repeats a system call while a signal interrupts it.
template <class F>
auto retry_eintr(F call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// Joins a relative name onto a folder with exactly one "/" between them; an empty
// folder yields the name alone.
std::string join_path(std::string_view folder, std::string_view name);

// Writes every byte, going on after short writes and retrying interrupted ones. A write
// that accepts nothing counts as a failure.
Result<void> write_all(int fd, std::string_view bytes);

// Replaces the file at `path` whole: writes `bytes` to `temporary` (created or truncated,
// mode 0666 before the umask), flushes it with `flush`, then renames it over `path`, so a
// reader sees the old file or the new one, never a part. Fails with the operating
// system's error text; `path` is then untouched and `temporary` may be left behind.
Result<void> replace_file(const std::string& path, const std::string& temporary,
                          std::string_view bytes, Result<void> (*flush)(int fd));

// Reads a whole regular file, refusing anything else (a fifo would block) and files of
// more than `limit` bytes (EFBIG).
Result<std::string> read_small_file(const std::string& path, std::size_t limit);

// Creates `path` and every missing folder above it with mode 0777 before the umask;
// folders that exist already are fine.
Result<void> make_folders(const std::string& path);

// Removes a folder tree without following links inside it; a link at `path` is removed
// as a link. Clean-up only: every error, absence included, is ignored.
void remove_tree(const std::string& path);

bool is_directory(const std::string& path);  // follows a link at `path`

}  // namespace vorle
