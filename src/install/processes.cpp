/*
 * Scans the system's process list for the pids whose executable path matches the given one.
 * launch_app hands the bundle to the opener tool and discards its result.
 */
#include "install/processes.h"

#include "base/built_in.h"
#include "base/path.h"
#include "platform/platform.h"

namespace vorle {

std::vector<pid_t> running_processes(const std::string& executable_path) {
  std::vector<pid_t> found;
  std::string path;  // one buffer serves every process of the scan
  for (pid_t pid : platform::list_pids()) {
    if (pid <= 0) continue;
    // A pid whose path cannot be read is left out rather than failing the whole scan.
    if (!platform::pid_executable_path(pid, path)) continue;
    if (same_path(path, executable_path)) found.push_back(pid);
  }
  return found;
}

void launch_app(const std::string& bundle) {
  using platform::Stream;
  (void)platform::spawn_and_wait({std::string(OPEN_TOOL), bundle}, Stream::inherit, Stream::inherit,
                                 Stream::inherit);
}

}  // namespace vorle
