#include "install/swap.h"

#include <signal.h>

#include "base/files.h"
#include "bundle/candidate.h"
#include "bundle/epoch.h"
#include "install/layout.h"
#include "install/processes.h"
#include "install/state.h"
#include "platform/platform.h"

namespace vorle {

Result<void> swap_bundles(const std::string& first, const std::string& second) {
  return platform::swap_paths(first, second);
}

Result<SwappedRelease> swap_in_candidate(const InstallLayout& layout, State& state) {
  TakenRelease taken = take_staged_release(layout.update_dir, state);
  const std::string candidate = candidate_path(layout);
  // Read while the release still sits at the candidate's path.
  SwappedRelease release{read_build_epoch(candidate), std::move(taken.retires)};

  Result<bool> verified = false;
  if (taken.saved) verified = verify_candidate(layout.requirement, layout.bundle, candidate, taken.arriving);
  // A code-signing tool that would not start has said nothing against the release, so it
  // stays staged for the next install, as long as the state can say so again.
  bool kept = !verified.has_value() &&
              restage_release(layout.update_dir, state, release.retires, taken.arriving).has_value();
  // The reasons are not shown: the controller only needs to know the release is not in.
  bool swapped = verified.has_value() && verified.value() &&
                 swap_bundles(candidate, layout.bundle).has_value();
  if (!swapped) {
    if (!kept) remove_tree(candidate);
    launch_app(layout.bundle);
    return fail("the release could not be installed");
  }
  return release;
}

void complete_install(const InstallLayout& layout, State& state, const SwappedRelease& release) {
  retire_keys(layout.update_dir, state, release.retires);
  remove_tree(candidate_path(layout));
}

Failure roll_back_install(const InstallLayout& layout, Milliseconds settle) {
  for (pid_t pid : running_processes(app_executable(layout))) ::kill(pid, SIGKILL);
  sleep_in_full(settle);
  const std::string candidate = candidate_path(layout);
  auto swapped_back = swap_bundles(candidate, layout.bundle);
  if (swapped_back.has_value()) remove_tree(candidate);
  launch_app(layout.bundle);
  if (!swapped_back.has_value()) return swapped_back.failure();
  return fail("the release did not start, so the earlier Vorle Remote is back");
}

}  // namespace vorle
