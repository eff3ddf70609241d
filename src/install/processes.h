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

// Where the opener's own output goes. An install's streams are the controller's to read;
// a check's standard output carries exactly one word, and an app started from a check
// must not hold the check's pipes open.
enum class OpenerOutput { inherited, discarded };

// Asks the system's opener to start the app bundle at `bundle` and waits until it has
// handed the request over. Every failure is ignored: the start watch is what notices an
// app that does not come up.
void launch_app(const std::string& bundle, OpenerOutput output = OpenerOutput::inherited);

}  // namespace vorle
