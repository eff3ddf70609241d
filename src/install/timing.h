#pragma once

// The install command's clock and pauses. Every limit is measured on the monotonic clock,
// so a wall-clock adjustment during an install neither cuts a wait short nor stretches it.

#include <chrono>

namespace vorle {

using MonotonicClock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// Longest wait for the controller and every app process to be gone.
inline constexpr Milliseconds QUIT_WAIT_LIMIT{60'000};
inline constexpr Milliseconds QUIT_POLL_INTERVAL{100};
// Longest wait for a started release to confirm its start.
inline constexpr Milliseconds START_WAIT_LIMIT{30'000};
// Time after the launch during which a missing app process is not yet a failed start.
inline constexpr Milliseconds START_GRACE{10'000};
inline constexpr Milliseconds START_POLL_INTERVAL{200};
// Pause after killing the app's processes, before the bundles are swapped back.
inline constexpr Milliseconds KILL_SETTLE_DELAY{500};

// The install's waits with their limits open, so that tests can wait briefly; the
// defaults are the product's.
struct InstallTimings {
  Milliseconds quit_limit = QUIT_WAIT_LIMIT;
  Milliseconds quit_poll = QUIT_POLL_INTERVAL;
  Milliseconds start_limit = START_WAIT_LIMIT;
  Milliseconds start_grace = START_GRACE;
  Milliseconds start_poll = START_POLL_INTERVAL;
  Milliseconds kill_settle = KILL_SETTLE_DELAY;
};

// Sleeps for the whole pause: a signal that interrupts the sleep does not shorten it.
void sleep_in_full(MonotonicClock::duration pause);

}  // namespace vorle
