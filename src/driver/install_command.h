#pragma once

// The install command's steps with their timings open, so that tests can wait briefly.
// run_install (commands.h) is these with the product's timings.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "install/timing.h"

namespace vorle {

struct InstallLayout;

struct InstallTimings {
  Milliseconds quit_limit = QUIT_WAIT_LIMIT;
  Milliseconds quit_poll = QUIT_POLL_INTERVAL;
  Milliseconds start_limit = START_WAIT_LIMIT;
  Milliseconds start_grace = START_GRACE;
  Milliseconds start_poll = START_POLL_INTERVAL;
  Milliseconds kill_settle = KILL_SETTLE_DELAY;
};

// Waits until process `pid` is gone and no process at all runs `executable`. Fails with
// "Vorle Remote did not quit" once more than the quit limit has passed; then nothing has
// been changed.
Result<void> wait_for_quit(pid_t pid, const std::string& executable,
                           const InstallTimings& timings = {});

// Whether the start marker's bytes confirm the start of a release of build epoch `epoch`:
// valid UTF-8 which, with any Unicode white space trimmed at both ends, is the epoch in
// plain decimal (no sign, no leading zeros).
bool marker_confirms(std::string_view marker, std::uint64_t epoch);

// Watches the marker file from now on, called right after the release was launched. True
// once it confirms `epoch`; false after the start limit, or after the grace period when no
// process runs `executable` any more.
bool watch_start(const std::string& marker, const std::string& executable, std::uint64_t epoch,
                 const InstallTimings& timings = {});

// Finishes an install that an earlier run began and did not see through (it was killed
// between recording its exchange and making the install final), before anything else
// touches the update folder. Nothing to do without a record. When the exchange had not
// happened, or had been taken back, only what is left of the release goes. When the
// release is installed, it is kept if the start marker holds its epoch, or if it still
// runs and confirms within the start watch's limits; otherwise it is taken back as a
// failed start would be, and the earlier app is started when `start_app` says so (an
// install starts the app itself). Fails, keeping the record for a later run, when the
// record or the installed bundle cannot be read or the exchange back fails.
Result<void> finish_interrupted_install(const InstallLayout& layout, bool start_app,
                                        const InstallTimings& timings = {});

// Everything run_install does once the layout is located and the lock held.
Result<void> install_release(const InstallLayout& layout, std::int32_t pid,
                             const InstallTimings& timings = {});

}  // namespace vorle
