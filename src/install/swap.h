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
// once more and swaps it with the installed bundle. On any failure the earlier app is
// started again and the result is "the release could not be installed". The candidate is
// removed, except when the code-signing tool could not be run at all: then the release is
// staged again, as it was, for a later install.
Result<SwappedRelease> swap_in_candidate(const InstallLayout& layout, State& state);

// Makes an install final once the release has confirmed its start: retires its keys
// (a failed save is ignored) and deletes the earlier app.
void complete_install(const InstallLayout& layout, State& state, const SwappedRelease& release);

// Kills every process of the release that did not start, swaps the earlier app back after
// `settle`, and starts whatever is then installed. Returns the message the install ends
// with: "the release did not start, so the earlier Vorle Remote is back", or the error
// text of the exchange back. When that exchange fails, the candidate's path holds the only
// copy of the earlier app, so it is kept for a later attempt or for the user.
Failure roll_back_install(const InstallLayout& layout, Milliseconds settle = KILL_SETTLE_DELAY);

}  // namespace vorle
