#pragma once

// Putting a staged release in place and taking it out again. A release is never copied
// into place: the candidate folder and the installed bundle trade places in one atomic
// exchange, so the installed location always holds one whole app, and a rollback is a
// second exchange.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "install/timing.h"

namespace vorle {

struct InstallLayout;
struct State;

// A release that now sits at the installed bundle's path, the earlier app at the
// candidate's path.
struct SwappedRelease {
  std::uint64_t epoch = 0;            // the release's build epoch, read before the exchange
  std::vector<std::string> retires;   // keys to retire once it has started
};

// Exchanges two directory entries in one step; both must exist on one volume. Fails with
// the operating system's error text, and then nothing has changed.
Result<void> swap_bundles(const std::string& first, const std::string& second);

// Unstages the release (saving the state without it), checks the candidate's signature
// once more and swaps it with the installed bundle. Before the exchange it removes the
// start marker and records the exchange (install_record.h); the record stays until
// complete_install or a successful rollback. On any failure the record is removed, the
// earlier app is started again, and the result is "the release could not be installed".
// The candidate is removed too, except when the code-signing tool could not be run at
// all: then the release is staged again, as it was, for a later install.
Result<SwappedRelease> swap_in_candidate(const InstallLayout& layout, State& state);

// Makes an install final once the release has confirmed its start: retires its keys
// (a failed save is ignored), deletes the earlier app, and removes the install's record.
void complete_install(const InstallLayout& layout, State& state, const SwappedRelease& release);

// Kills every process of the release that did not start and, after `settle`, swaps the
// earlier app back, deletes the release and removes the install's record; then starts
// whatever is installed when `start_app` says so. Fails with the error text of the
// exchange back: then the candidate's path holds the only copy of the earlier app, and
// the record stays, so that a later run tries again rather than delete it.
Result<void> take_back_release(const InstallLayout& layout, Milliseconds settle, bool start_app);

// take_back_release, starting the app. Returns the message the install ends with:
// "the release did not start, so the earlier Vorle Remote is back", or the error text of
// the exchange back.
Failure roll_back_install(const InstallLayout& layout, Milliseconds settle = KILL_SETTLE_DELAY);

}  // namespace vorle
