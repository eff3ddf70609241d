#include "driver/install_command.h"

#include <signal.h>
#include <unistd.h>

#include "base/files.h"
#include "base/utf8.h"
#include "driver/commands.h"
#include "install/install_record.h"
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

namespace {

bool marker_file_confirms(const std::string& marker, std::uint64_t epoch) {
  auto text = read_small_file(marker, MARKER_LIMIT);
  return text.has_value() && marker_confirms(text.value(), epoch);
}

}  // namespace

bool watch_start(const std::string& marker, const std::string& executable, std::uint64_t epoch,
                 const InstallTimings& timings) {
  const auto launched = MonotonicClock::now();
  for (;;) {
    if (marker_file_confirms(marker, epoch)) return true;
    auto elapsed = MonotonicClock::now() - launched;
    if (elapsed > timings.start_limit) return false;
    // An app may take a while to show up as a process; only after the grace period does
    // its absence mean it has gone.
    if (elapsed > timings.start_grace && running_processes(executable).empty()) return false;
    sleep_in_full(timings.start_poll);
  }
}

Result<void> finish_interrupted_install(const InstallLayout& layout, bool start_app,
                                        const InstallTimings& timings) {
  auto loaded = load_install_record(layout.update_dir);
  if (!loaded.has_value()) return loaded.failure();
  if (!loaded.value()) return ok();
  const InstallRecord& record = *loaded.value();

  auto installed = folder_identity(layout.bundle);
  if (!installed.has_value()) return installed.failure();
  if (installed.value() != record.release) {
    // The earlier app is in place: the exchange never happened, or was taken back.
    const std::string candidate = candidate_path(layout);
    if (is_folder(candidate, record.release)) remove_tree(candidate);
    remove_install_record(layout.update_dir);
    return ok();
  }

  const std::string marker = launched_path(layout);
  const std::string executable = app_executable(layout);
  // A release that still runs may yet confirm: it may well run a check first.
  bool confirmed = marker_file_confirms(marker, record.epoch) ||
                   (!running_processes(executable).empty() &&
                    watch_start(marker, executable, record.epoch, timings));
  if (!confirmed) return take_back_release(layout, timings.kill_settle, start_app);
  State state = load_state(layout.update_dir);
  complete_install(layout, state, SwappedRelease{record.epoch, record.retires});
  return ok();
}

Result<void> install_release(const InstallLayout& layout, std::int32_t pid,
                             const InstallTimings& timings) {
  const std::string executable = app_executable(layout);
  // The wait touches nothing; an interrupted install is finished once no app runs, so
  // that taking it back never starts an app that this wait would then wait for.
  if (auto quit = wait_for_quit(pid, executable, timings); !quit.has_value()) return quit;

  // From here on every outcome starts an app again, so the user is never left without one.
  if (auto finished = finish_interrupted_install(layout, false, timings); !finished.has_value()) {
    launch_app(layout.bundle);
    return finished;
  }
  State state = load_state(layout.update_dir);
  if (!state.staged) {
    launch_app(layout.bundle);
    return fail("no release is waiting");
  }
  auto swapped = swap_in_candidate(layout, state);
  if (!swapped.has_value()) return swapped.failure();

  // swap_in_candidate has removed any marker an earlier install left.
  const std::string marker = launched_path(layout);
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
