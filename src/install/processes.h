#pragma once

// The controller app's processes as seen from outside: which ones run its executable, and
// how to start it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace vorle {

// The processes whose executable is the file at `executable_path`, in the order the system
// lists them. Paths match when their bytes or their POSIX components are equal; no link is
// resolved and no file is touched, so a copy elsewhere or a path differing in letter case
// never matches. Reports no errors: whatever the system does not tell is left out.
std::vector<pid_t> running_processes(const std::string& executable_path);

// Asks the system's opener to start the app bundle at `bundle` and waits until it has
// handed the request over; the opener shares this process's streams, which only an install
// has, for the controller to read. Every failure is ignored: the start watch is what
// notices an app that does not come up.
void launch_app(const std::string& bundle);

}  // namespace vorle
