#pragma once

// The one seam to the operating system. Everything above it is plain POSIX; what differs
// between macOS and Linux lives behind these verbs, and CMake picks the file.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vorle::platform {

// Starts this program once more, with the same arguments, when the environment holds
// variables that the C library or its loader obey (LD_*, GLIBC_TUNABLES, MALLOC_*): the
// second start runs without them, and so do its children. Returns only when there is
// nothing to clear or the start failed; the variables are then gone from this process's
// environment at least. Call it first in main, before anything reads the environment.
void restart_without_loader_settings(char** argv);

// The resolved path of the running executable, as the kernel names its file: no link and
// no "." or ".." in it, so that it compares equal to the path the process list gives
// for the app.
Result<std::string> executable_path();

// The signing team of the code this process runs, as the kernel holds it for the process
// (whatever the executable's path names now); nothing when the code is signed without a
// team (ad hoc) or the kernel holds no valid signature for it. Fails with the system's
// error when the kernel cannot be asked.
Result<std::optional<std::string>> running_team();

// The ids of the processes of this process's real user that the system lists, with room
// for 64 that appear during the listing. Another user's copy of the app is none of this
// updater's business, and could not be stopped anyway. An empty list when the system
// tells nothing.
std::vector<pid_t> list_pids();

// The path of a process's executable, written into `buffer` (reused between calls).
// False when the process is gone or its path cannot be read.
bool pid_executable_path(pid_t pid, std::string& buffer);

// Exchanges the entry `first` of the open folder `first_folder` with the entry `second` of
// `second_folder` in one atomic step; both must exist, on one volume. Links at either name
// are exchanged as links. On failure nothing has changed.
Result<void> exchange_entries(int first_folder, const std::string& first, int second_folder,
                              const std::string& second);

// Makes `name` in the open folder `folder` a new file, created exclusively and never through
// a link, that holds the bytes of the open regular file `source` (at most `limit` of them),
// with exactly the permission bits `mode`. Where the file system can, the new file shares the
// source's blocks copy-on-write, so no data is copied; otherwise the kernel copies it, or,
// where it cannot, this process does. Whichever way, nothing that reaches the source (a
// descriptor open for writing, a shared mapping, a second name) reaches the copy. Returns the
// new file, open. Fails with the operating system's error text, and may then leave a partial
// file at `name`.
Result<UniqueFd> copy_file(int source, std::uint64_t limit, int folder, const std::string& name,
                           mode_t mode);

// The capacity to reserve for a buffer of `wanted` bytes so that the system can back all of
// it with large pages; at least `wanted`.
std::size_t large_buffer_capacity(std::size_t wanted);

// Tells the system that a freshly reserved buffer is about to be filled front to back,
// so it can back it with large pages: a 32 MiB payload otherwise costs thousands of
// page faults. Only a hint; nothing fails.
void advise_large_buffer(void* data, std::size_t size);

// A moment as the file system stamps changes: seconds and nanoseconds since 1970.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const Timestamp&) const = default;
};

// The time at which the entry `st` describes last changed: its data, its mode, its links or
// its name. No one but the system sets it, and every change moves it on.
Timestamp change_time(const struct stat& st);

// Flushes a file's data through to the storage device itself. A file system that has no
// such flush (a network or FAT volume) gets the strongest flush it has instead; any other
// failure is the operating system's error.
Result<void> full_fsync(int fd);

// Whether the volume that holds `folder` can exchange two folders in one step. Fails with
// the operating system's error when the volume cannot be asked.
Result<bool> volume_can_exchange(const std::string& folder);

// Flushes the entries of the open folder `folder` through to the storage device, so that a
// rename in it survives a power loss before anything that depends on it is done.
Result<void> flush_folder(int folder);

// Making a freshly written folder tree durable before anything names it takes two verbs:
// flush_new_file on each file and folder of the tree while it is open, then
// flush_new_tree once on the tree's root, which also covers the root's own name in its
// parent. After that, nothing written later reaches the device before the tree.
// Each system puts the work where it costs least, and flush_new_file may leave all of it
// to flush_new_tree, which can then wait a while for the device: call it right before
// anything names the tree, while another process has work of its own to do.
Result<void> flush_new_file(int fd);
Result<void> flush_new_tree(int root);

// How a child's standard stream is connected.
enum class Stream { inherit, null, capture };

struct Spawned {
  int status = 0;       // as waitpid reports it
  std::string output;   // captured standard output
  std::string errors;   // captured standard error
};

// Work the caller does while a child runs, before its streams are drained.
using Meanwhile = std::function<Result<void>()>;

// Runs `argv[0]` (an absolute path, never searched) with exactly `argv`, the
// environment inherited, and waits for it. The child starts in the open folder
// `working_folder`, so that a relative name it is given means an entry of that folder,
// whatever its path names by then; without one it inherits this process's working
// directory. It holds descriptors 0 to 2 and no other, whatever this process has open.
// Captured streams are drained together so that a full pipe cannot stall the child.
// `meanwhile`, if given, runs once the child has started; the child is waited for whatever
// it returns. Fails when the child cannot be started or waited for, or with what
// `meanwhile` failed with.
Result<Spawned> spawn_and_wait(const std::vector<std::string>& argv, Stream in, Stream out,
                               Stream err, const Meanwhile& meanwhile = {},
                               int working_folder = -1);

}  // namespace vorle::platform
