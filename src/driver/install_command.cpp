#include "driver/install_command.h"

#include <unistd.h>

#include "driver/commands.h"
#include "install/layout.h"
#include "install/processes.h"
#include "install/recovery.h"
#include "install/state.h"
#include "install/swap.h"
#include "install/watch.h"

namespace vorle {

Result<void> install_release(const InstallLayout& layout, std::int32_t pid,
                             const InstallTimings& timings) {
  const std::string executable = app_executable(layout);
  // The wait touches nothing, so a controller that does not quit leaves all as it was.
  if (auto quit = wait_for_quit(pid, executable, timings); !quit.has_value()) return quit;

  // From here on every outcome starts an app again, so the user is never left without one,
  // unless the app at its place failed its check: that is never started.
  const Failure installed_failed = fail(std::string(INSTALLED_FAILED));
  auto finished = finish_interrupted_install(layout);
  if (!finished.has_value()) return restart_installed(layout) ? installed_failed : finished.failure();
  if (finished.value().app_failed_check) return installed_failed;
  State state = load_state(layout.update);
  if (!state.staged) return restart_installed(layout) ? installed_failed : fail("no release is waiting");
  auto swapped = swap_in_candidate(layout, state);
  if (!swapped.has_value()) return swapped.failure();

  // swap_in_candidate has removed any marker an earlier install left, and looked at the
  // release right after the exchange, the last look before this start.
  launch_app(layout.bundle);
  if (!watch_start(layout.update, executable, swapped.value().epoch, timings)) {
    return roll_back_install(layout, swapped.value(), timings.kill_settle);
  }
  complete_install(layout, state, swapped.value());
  return ok();
}

Result<void> run_install(std::int32_t pid) {
  // The install outlives the controller that started it, and must: in a session of its
  // own, neither the end of a launchd job (which kills the job's whole process group) nor
  // a terminal's hang-up reaches it mid-way. A session leader has one already; a process
  // that leads its group cannot start one, and stays where it is.
  if (::getsid(0) != ::getpid()) (void)::setsid();
  auto layout = locate_install();
  if (!layout.has_value()) return layout.failure();
  return install_release(layout.value(), pid);
}

}  // namespace vorle
