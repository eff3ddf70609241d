#include "install/swap.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "base/folder.h"
#include "bundle/candidate.h"
#include "bundle/epoch.h"
#include "install/layout.h"
#include "install/processes.h"
#include "install/state.h"
#include "platform/platform.h"

namespace vorle {

namespace {

// An app already running is not started twice: the opener would only bring it forward.
void start_unless_running(const InstallLayout& layout, std::optional<OpenerOutput> start) {
  if (start && running_processes(app_executable(layout)).empty()) launch_app(layout.bundle, *start);
}

// The marker proves the start; it must reach the medium before the record's removal does,
// or a power cut could leave the record and lose the proof, and a later run would take
// back an install that had been confirmed.
void flush_marker(const InstallLayout& layout) {
  auto fd = layout.update.open_file(LAUNCHED_NAME, O_RDONLY | O_NONBLOCK);
  if (fd.has_value()) (void)platform::full_fsync(fd.value().get());
}

}  // namespace

Placement place_bundle(const InstallLayout& layout, const FolderIdentity& incoming,
                       std::optional<bool> arriving) {
  if (!candidate_is(layout, incoming)) return {Placement::refused};
  Result<bool> verified =
      arriving ? verify_candidate(layout.requirement, installed_entry(layout),
                                  candidate_entry(layout), *arriving)
               : verify_code_signature(layout.requirement, candidate_path(layout));
  if (!verified.has_value()) return {Placement::unchecked, verified.failure()};
  // A folder put at the candidate's path while the tool ran was never checked.
  if (!verified.value() || !candidate_is(layout, incoming)) return {Placement::refused};
  // The only exchange with the app's place, made right after the check it needs. On
  // failure nothing has changed.
  if (auto swapped = platform::exchange_entries(layout.update.fd(), std::string(CANDIDATE_NAME),
                                                layout.apps.fd(), layout.bundle_name);
      !swapped.has_value()) {
    return {Placement::unexchanged, swapped.failure()};
  }
  // Not undone when it fails: the exchange is made, and the record covers either outcome.
  (void)platform::flush_folder(layout.update.fd());
  return {Placement::placed};
}

Result<SwappedRelease> swap_in_candidate(const InstallLayout& layout, State& state) {
  auto not_installed = [&] {
    launch_app(layout.bundle);
    return fail("the release could not be installed");
  };
  // Read while the release still sits at the candidate's path. When the machine fails
  // here, nothing has changed yet and the release stays staged.
  auto epoch = read_build_epoch(layout.update, CANDIDATE_NAME);
  auto release = candidate_identity(layout);
  auto earlier = installed_identity(layout);
  if (!epoch.has_value() || !release.has_value() || !earlier.has_value()) return not_installed();
  SwappedRelease swapped;
  swapped.epoch = epoch.value();
  swapped.arriving = state.arriving;
  swapped.retires = state.staged->retires;

  // With the exchange on record before the state lets go of the release, a run killed
  // anywhere before the exchange leaves what the next one needs to stage it again.
  bool recorded = release.value() && earlier.value();
  if (recorded) {
    swapped.release = *release.value();
    swapped.earlier = *earlier.value();
    // A marker left by an earlier install must confirm neither this start nor, should this
    // run be killed, the finishing of this install by a later one.
    (void)layout.update.remove_file(LAUNCHED_NAME);
    if (!save_install_record(layout.update, swapped).has_value()) return not_installed();
  }
  TakenRelease taken = take_staged_release(layout.update, state);
  Placement placement{Placement::refused};
  if (taken.saved && recorded) placement = place_bundle(layout, swapped.release, taken.arriving);
  if (placement.outcome == Placement::placed) return swapped;

  // The reasons are not shown: the controller only needs to know the release is not in.
  // A release the machine kept from being checked has said nothing against itself, so it
  // stays staged for the next install, as long as the state can say so again.
  bool kept = placement.outcome == Placement::unchecked &&
              restage_release(layout.update, state, swapped.retires, taken.arriving).has_value();
  // The record goes first: a run killed in between leaves a leftover folder, which the next
  // staging removes, never a release staged again.
  if (recorded) remove_install_record(layout.update);
  if (!kept) layout.update.remove_tree(CANDIDATE_NAME);
  return not_installed();
}

void complete_install(const InstallLayout& layout, State& state, const SwappedRelease& release) {
  flush_marker(layout);
  retire_keys(layout.update, state, release.retires);
  remove_install_record(layout.update);
  layout.update.remove_tree(CANDIDATE_NAME);
}

Result<bool> take_back_release(const InstallLayout& layout, const SwappedRelease& release,
                               Milliseconds settle, std::optional<OpenerOutput> start) {
  Placement placement{Placement::refused};
  // Without the earlier app there is nothing to take back with, and no reason to stop
  // the release.
  if (candidate_is(layout, release.earlier)) {
    // A run killed after the exchange back then knows that the folder at the candidate's
    // path is a release that did not start, not one to stage again. Should the note not
    // be written, the take-back goes on: the earlier app matters more.
    SwappedRelease taking_back = release;
    taking_back.taking_back = true;
    (void)save_install_record(layout.update, taking_back);
    for (pid_t pid : running_processes(app_executable(layout))) ::kill(pid, SIGKILL);
    sleep_in_full(settle);
    placement = place_bundle(layout, release.earlier, std::nullopt);
  }
  switch (placement.outcome) {
    case Placement::placed:
      layout.update.remove_tree(CANDIDATE_NAME);  // the release that did not start
      remove_install_record(layout.update);
      if (start) launch_app(layout.bundle, *start);
      return true;
    case Placement::refused:
      remove_install_record(layout.update);
      start_unless_running(layout, start);
      return false;
    case Placement::unchecked:
    case Placement::unexchanged:
      break;
  }
  start_unless_running(layout, start);
  return placement.why;
}

Failure roll_back_install(const InstallLayout& layout, const SwappedRelease& release,
                          Milliseconds settle) {
  auto taken_back = take_back_release(layout, release, settle, OpenerOutput::inherited);
  if (!taken_back.has_value()) return taken_back.failure();
  if (!taken_back.value()) {
    return fail("the release did not start, and the earlier Vorle Remote failed its check, so the release stays");
  }
  return fail("the release did not start, so the earlier Vorle Remote is back");
}

}  // namespace vorle
