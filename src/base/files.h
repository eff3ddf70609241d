#pragma once

// File-system helpers shared by the subsystems. Paths are byte strings.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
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

// Copies the bytes of the open file `source`, from its start, to the open file `target`,
// until the source ends or `limit` bytes are copied, reading and writing in pieces: the way
// for a file system that can neither clone nor copy in the kernel. Fails with the operating
// system's error text.
Result<void> copy_bytes(int source, std::uint64_t limit, int target);

// Makes a written file's data durable; the caller picks how far down the flush must reach.
using Flush = Result<void> (*)(int fd);

// fsync, retried when a signal interrupts it: the data reaches the drive, whose own cache
// is trusted.
Result<void> fsync_file(int fd);

// Replaces `path` whole: the bytes go to `temporary` (whatever stands there removed first,
// a folder as a tree, then created exclusively with `mode` before the umask, so a planted
// link is never written through), `flush` makes them durable, and a rename puts them in
// place, so `path` holds all of its earlier bytes or all of the new ones; a folder at `path`
// is removed as a tree and the rename tried once more. Fails with the operating system's
// error text; `failed_file`, if given, then receives the file the failure is about:
// `temporary`, or `path` when the rename failed. The _at form names both relative to the
// open `folder`.
Result<void> write_file_whole(const std::string& path, const std::string& temporary,
                              std::string_view bytes, mode_t mode, Flush flush,
                              std::string* failed_file = nullptr);
Result<void> write_file_whole_at(int folder, const std::string& name, const std::string& temporary,
                                 std::string_view bytes, mode_t mode, Flush flush,
                                 std::string* failed_file = nullptr);

// write_file_whole_at in its two halves, for a caller with other work to wait on between
// them: the bytes written and flushed at `temporary`, then `temporary` renamed to `name`.
// Each fails with the operating system's error text.
Result<void> write_temporary_at(int folder, const std::string& temporary, std::string_view bytes,
                                mode_t mode, Flush flush);
Result<void> rename_into_place_at(int folder, const std::string& temporary, const std::string& name);

// Reads a whole regular file, refusing anything else (a fifo would block) and files of
// more than `limit` bytes (EFBIG). A link at `path` is followed unless `follow_link` says
// no (then ELOOP). The _at form reads `name` relative to the open `folder`.
Result<std::string> read_small_file(const std::string& path, std::size_t limit,
                                    bool follow_link = true);
Result<std::string> read_small_file_at(int folder, const std::string& name, std::size_t limit,
                                       bool follow_link);

// Whether a failed open or read of a file says something about the file itself: it is
// missing, not a regular file, too large, a link where none may be, or barred to this
// user. Anything else (an I/O error, memory or descriptors running out) is the machine's
// fault, which may pass, so it must never be taken as a verdict on what the file holds.
bool is_file_fault(int err);

// Creates `path` and every missing folder above it with mode 0777 before the umask;
// folders that exist already are fine.
Result<void> make_folders(const std::string& path);

// Removes whatever stands at `name` relative to the open `folder`: a folder as a whole
// tree, anything else (a link included) as that one entry. No link is ever followed, and a
// sealed folder of the user's is opened up, by its own descriptor, to be emptied. However
// deep the tree, it holds two descriptors and remembers only the way back up; it stops, and
// leaves the rest, where a folder it went through was moved meanwhile or an entry will not
// go. Absence counts as success; otherwise fails with the system's error for what still
// stands at `name`: for a folder that stays because something inside it would not go, the
// error that entry met.
Result<void> remove_entry_at(int folder, const std::string& name);
// remove_entry_at of `path` for clean-up: every error is ignored.
void remove_tree(const std::string& path);

bool is_directory(const std::string& path);  // follows a link at `path`

}  // namespace vorle
