#include "install/watch.h"

#include <signal.h>

#include "base/folder.h"
#include "base/utf8.h"
#include "install/layout.h"
#include "install/processes.h"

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

bool marker_file_confirms(const Folder& update, std::uint64_t epoch) {
  auto text = update.read_file(LAUNCHED_NAME, MARKER_LIMIT);
  return text.has_value() && marker_confirms(text.value(), epoch);
}

void clear_start_marker(const Folder& update) {
  update.remove_tree(LAUNCHED_NAME);
  update.remove_tree(LAUNCHED_NEXT_NAME);
}

bool watch_start(const Folder& update, const std::string& executable, std::uint64_t epoch,
                 const InstallTimings& timings) {
  const auto launched = MonotonicClock::now();
  for (;;) {
    if (marker_file_confirms(update, epoch)) return true;
    auto elapsed = MonotonicClock::now() - launched;
    if (elapsed > timings.start_limit) return false;
    // An app may take a while to show up as a process; only after the grace period does
    // its absence mean it has gone.
    if (elapsed > timings.start_grace && running_processes(executable).empty()) return false;
    sleep_in_full(timings.start_poll);
  }
}

}  // namespace vorle
