#include "install/swap.h"

#include <signal.h>
#include <unistd.h>

#include "base/files.h"
#include "bundle/candidate.h"
#include "bundle/epoch.h"
#include "install/install_record.h"
#include "install/layout.h"
#include "install/processes.h"
#include "install/state.h"
#include "platform/platform.h"

namespace vorle {

Result<void> swap_bundles(const std::string& first, const std::string& second) {
  return platform::swap_paths(first, second);
}

namespace {

// Records the exchange, then makes it. False when either fails; the exchange has then not
// happened and no record is left.
bool put_in_place(const InstallLayout& layout, const SwappedRelease& release) {
  const std::string candidate = candidate_path(layout);
  auto identity = folder_identity(candidate);
  if (!identity.has_value() || !identity.value()) return false;
  // A marker left by an earlier install must confirm neither this start nor, should this
  // run be killed, the finishing of this install by a later one.
  ::unlink(launched_path(layout).c_str());
  InstallRecord record{release.epoch, *identity.value(), release.retires};
  if (!save_install_record(layout.update_dir, record).has_value() ||
      !swap_bundles(candidate, layout.bundle).has_value()) {
    remove_install_record(layout.update_dir);
    return false;
  }
  // Not undone when it fails: the exchange is made, and the record covers either outcome.
  (void)platform::flush_folder(layout.update_dir);
  return true;
}

}  // namespace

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
  bool swapped = verified.has_value() && verified.value() && put_in_place(layout, release);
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
  remove_install_record(layout.update_dir);
}

Result<void> take_back_release(const InstallLayout& layout, Milliseconds settle, bool start_app) {
  for (pid_t pid : running_processes(app_executable(layout))) ::kill(pid, SIGKILL);
  sleep_in_full(settle);
  const std::string candidate = candidate_path(layout);
  auto swapped_back = swap_bundles(candidate, layout.bundle);
  if (swapped_back.has_value()) {
    (void)platform::flush_folder(layout.update_dir);
    remove_tree(candidate);
  }
  if (start_app) launch_app(layout.bundle);
  if (!swapped_back.has_value()) return swapped_back;
  remove_install_record(layout.update_dir);
  return ok();
}

Failure roll_back_install(const InstallLayout& layout, Milliseconds settle) {
  auto taken_back = take_back_release(layout, settle, true);
  if (!taken_back.has_value()) return taken_back.failure();
  return fail("the release did not start, so the earlier Vorle Remote is back");
}

}  // namespace vorle
