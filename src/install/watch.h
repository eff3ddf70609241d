#pragma once

// The install's two waits: for the controller to quit before the exchange, and for the
// started release to confirm its start through the marker after it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "install/timing.h"

namespace vorle {

class Folder;

// Waits until process `pid` is gone and no process at all runs `executable`. Fails with
// "Vorle Remote did not quit" once more than the quit limit has passed; then nothing has
// been changed.
Result<void> wait_for_quit(pid_t pid, const std::string& executable,
                           const InstallTimings& timings = {});

// Whether the start marker's bytes confirm the start of a release of build epoch `epoch`:
// valid UTF-8 which, with any Unicode white space trimmed at both ends, is the epoch in
// plain decimal (no sign, no leading zeros).
bool marker_confirms(std::string_view marker, std::uint64_t epoch);

// Whether the marker file "launched" in the open update folder confirms `epoch` now. A
// missing, oversized or unreadable file, or a link, confirms nothing.
bool marker_file_confirms(const Folder& update, std::uint64_t epoch);

// Clears the way for a start: whatever stands at the marker's name, or at the name the
// started app writes it through, goes (a folder as a tree), so that an earlier marker
// cannot confirm this start and nothing planted there keeps the app from confirming it.
void clear_start_marker(const Folder& update);

// Watches the marker file from now on, called right after the release was launched. True
// once it confirms `epoch`; false after the start limit, or after the grace period when no
// process runs `executable` any more.
bool watch_start(const Folder& update, const std::string& executable, std::uint64_t epoch,
                 const InstallTimings& timings = {});

}  // namespace vorle
