#include "install/timing.h"

#include <time.h>

namespace vorle {

void sleep_in_full(MonotonicClock::duration pause) {
  // Sleeping towards a deadline rather than for a remainder keeps the total exact however
  // often a signal wakes us.
  const auto deadline = MonotonicClock::now() + pause;
  for (;;) {
    auto left = deadline - MonotonicClock::now();
    if (left <= MonotonicClock::duration::zero()) return;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec request{};
    request.tv_sec = static_cast<time_t>(seconds.count());
    request.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
    ::nanosleep(&request, nullptr);
  }
}

}  // namespace vorle
