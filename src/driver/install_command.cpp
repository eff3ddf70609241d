#include "driver/install_command.h"

#include <signal.h>
#include <unistd.h>

#include "base/files.h"
#include "base/utf8.h"
#include "driver/commands.h"
#include "install/layout.h"
#include "install/processes.h"
#include "install/state.h"
#include "install/swap.h"

namespace vorle {

namespace {

// An epoch is at most 20 digits; a marker far larger than that is not read into memory
// every poll, and counts as no confirmation.
constexpr std::size_t MARKER_LIMIT = 65536;

}  // namespace

Result<void> wait_for_quit(pid_t pid, const std::string& executable, const InstallTimings& timings) {
  const auto began = MonotonicClock::now();
  for (;;) {
    // A failed probe, whatever the error, means the controller is gone; the wait is over
    // only when no other instance of the app runs either.
    if (::kill(pid, 0) != 0 && running_processes(executable).empty()) return ok();
    if (MonotonicClock::now() - began > timings.quit_limit) return fail("Vorle Remote did not quit");
    sleep_in_full(timings.quit_poll);
  }
}

bool marker_confirms(std::string_view marker, std::uint64_t epoch) {
  std::size_t begin = std::string_view::npos, end = 0;  // bytes between the outer spaces
  std::size_t pos = 0;
  while (pos < marker.size()) {
    std::size_t at = pos;
    std::int32_t code_point = decode_utf8(marker, pos);
    if (code_point < 0) return false;
    if (is_unicode_space(static_cast<std::uint32_t>(code_point))) continue;
    if (begin == std::string_view::npos) begin = at;
    end = pos;
  }
  if (begin == std::string_view::npos) return false;
  return marker.substr(begin, end - begin) == std::to_string(epoch);
}

bool watch_start(const std::string& marker, const std::string& executable, std::uint64_t epoch,
                 const InstallTimings& timings) {
  const auto launched = MonotonicClock::now();
  for (;;) {
    auto text = read_small_file(marker, MARKER_LIMIT);
    if (text.has_value() && marker_confirms(text.value(), epoch)) return true;
    auto elapsed = MonotonicClock::now() - launched;
    if (elapsed > timings.start_limit) return false;
    // An app may take a while to show up as a process; only after the grace period does
    // its absence mean it has gone.
    if (elapsed > timings.start_grace && running_processes(executable).empty()) return false;
    sleep_in_full(timings.start_poll);
  }
}

Result<void> install_release(const InstallLayout& layout, std::int32_t pid,
                             const InstallTimings& timings) {
  const std::string executable = app_executable(layout);
  if (auto quit = wait_for_quit(pid, executable, timings); !quit.has_value()) return quit;

  // From here on every outcome starts an app again, so the user is never left without one.
  State state = load_state(layout.update_dir);
  if (!state.staged) {
    launch_app(layout.bundle);
    return fail("no release is waiting");
  }
  auto swapped = swap_in_candidate(layout, state);
  if (!swapped.has_value()) return swapped.failure();

  // A marker left by an earlier install must not confirm this start.
  const std::string marker = launched_path(layout);
  ::unlink(marker.c_str());
  launch_app(layout.bundle);
  if (!watch_start(marker, executable, swapped.value().epoch, timings)) {
    return roll_back_install(layout, timings.kill_settle);
  }
  complete_install(layout, state, swapped.value());
  return ok();
}

Result<void> run_install(std::int32_t pid) {
  auto layout = locate_install();
  if (!layout.has_value()) return layout.failure();
  return install_release(layout.value(), pid);
}

}  // namespace vorle
