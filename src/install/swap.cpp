#include "install/swap.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/folder.h"
#include "bundle/candidate.h"
#include "bundle/epoch.h"
#include "install/layout.h"
#include "install/processes.h"
#include "install/state.h"
#include "install/watch.h"
#include "platform/platform.h"

namespace vorle {

namespace {

// An app already running is not started twice: the opener would only bring it forward.
void start_unless_running(const InstallLayout& layout) {
  if (running_processes(app_executable(layout)).empty()) launch_app(layout.bundle);
}

// The marker proves the start; it must reach the medium before the record's removal does,
// or a power cut could leave the record and lose the proof, and a later run would take
// back an install that had been confirmed.
void flush_marker(const InstallLayout& layout) {
  auto fd = layout.update.open_file(LAUNCHED_NAME, O_RDONLY | O_NONBLOCK);
  if (fd.has_value()) (void)platform::full_fsync(fd.value().get());
}

// Whether `bundle` passes the code-signing tool's check and is the build `epoch`. The
// signature comes first: an Info.plist is read only from a bundle that passed.
Result<bool> is_signed_build(const InstallLayout& layout, const BundleEntry& bundle,
                             std::uint64_t epoch) {
  auto signed_by_team = verify_code_signature(layout.requirement, bundle.path);
  if (!signed_by_team.has_value() || !signed_by_team.value()) return signed_by_team;
  auto found = read_build_epoch(bundle.folder, bundle.name);
  if (!found.has_value()) return found.failure();
  return found.value() == epoch;
}

// The judgement before the exchange, of the folder at the candidate's path.
Placement judge_incoming(const InstallLayout& layout, const Admission& admission,
                         std::uint64_t& displaced) {
  if (!candidate_is(layout, admission.folder)) return {Placement::refused};
  auto verified = is_signed_build(layout, candidate_entry(layout), admission.epoch);
  if (!verified.has_value()) return {Placement::unchecked, verified.failure()};
  if (!verified.value()) return {Placement::refused};
  auto installed = read_build_epoch(layout.apps, layout.bundle_name);
  if (!installed.has_value()) return {Placement::unchecked, installed.failure()};
  displaced = installed.value();
  if (admission.must_be_newer && !epoch_acceptable(admission.epoch, displaced)) {
    return {Placement::refused};
  }
  // A folder put at the candidate's path while the tool ran was never checked.
  if (!candidate_is(layout, admission.folder)) return {Placement::refused};
  return {Placement::placed};
}

// The exchange, and a flush of the update folder, which now names the other bundle.
Result<void> exchange(const InstallLayout& layout) {
  if (auto swapped = platform::exchange_entries(layout.update.fd(), std::string(CANDIDATE_NAME),
                                                layout.apps.fd(), layout.bundle_name);
      !swapped.has_value()) {
    return swapped;
  }
  // Not undone when it fails: the exchange is made, and the record covers either outcome.
  (void)platform::flush_folder(layout.update.fd());
  return ok();
}

}  // namespace

Placement place_bundle(const InstallLayout& layout, const Admission& admission,
                       std::uint64_t* displaced_epoch) {
  std::uint64_t displaced = 0;
  if (Placement judged = judge_incoming(layout, admission, displaced);
      judged.outcome != Placement::placed) {
    return judged;
  }
  if (displaced_epoch != nullptr) *displaced_epoch = displaced;
  // The only exchange with the app's place, made right after the check it needs. On
  // failure nothing has changed.
  if (auto swapped = exchange(layout); !swapped.has_value()) {
    return {Placement::unexchanged, swapped.failure()};
  }
  // The tool read a folder that others can write, file by file, while it read: what it
  // passed need not be what is now in place. Where it stands now, no other program may
  // change it, so this check is the one that holds. A bundle that fails it, or that the
  // machine will not let be checked, goes straight back out.
  auto placed = is_signed_build(layout, installed_entry(layout), admission.epoch);
  if (placed.has_value() && placed.value()) return {Placement::placed};
  if (auto undone = exchange(layout); !undone.has_value()) return {Placement::spoiled, undone.failure()};
  // What comes back spent the check in the update folder; it may start only if it is still
  // the build that was in place.
  auto back = is_signed_build(layout, installed_entry(layout), displaced);
  if (!back.has_value()) return {Placement::spoiled, back.failure()};
  if (!back.value()) return {Placement::spoiled};
  if (!placed.has_value()) return {Placement::unchecked, placed.failure()};
  return {Placement::refused};
}

Result<SwappedRelease> swap_in_candidate(const InstallLayout& layout, State& state) {
  auto not_installed = [&](bool start = true) {
    if (start) launch_app(layout.bundle);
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
    clear_start_marker(layout.update);
    if (!save_install_record(layout.update, swapped).has_value()) return not_installed();
  }
  TakenRelease taken = take_staged_release(layout.update, state);
  Placement placement{Placement::refused};
  if (taken.saved && recorded) {
    placement = place_bundle(layout, {swapped.release, swapped.epoch, true}, &swapped.earlier_epoch);
  }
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
  return not_installed(placement.outcome != Placement::spoiled);
}

void complete_install(const InstallLayout& layout, State& state, const InstallRecord& release) {
  flush_marker(layout);
  retire_keys(layout.update, state, release.retires);
  remove_install_record(layout.update);
  layout.update.remove_tree(CANDIDATE_NAME);
}

Result<bool> take_back_release(const InstallLayout& layout, const SwappedRelease& release,
                               Milliseconds settle) {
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
    // An app that could not be stopped would have its folder exchanged under it: then the
    // release stays, and the install ends with what the system said.
    std::optional<Failure> unstoppable;
    for (pid_t pid : running_processes(app_executable(layout))) {
      if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) unstoppable = last_os_error();
    }
    if (unstoppable) {
      remove_install_record(layout.update);
      return *unstoppable;
    }
    sleep_in_full(settle);
    placement = place_bundle(layout, {release.earlier, release.earlier_epoch, false});
  }
  switch (placement.outcome) {
    case Placement::placed:
      layout.update.remove_tree(CANDIDATE_NAME);  // the release that did not start
      remove_install_record(layout.update);
      launch_app(layout.bundle);
      return true;
    case Placement::refused:
    case Placement::spoiled:
      remove_install_record(layout.update);
      if (placement.outcome == Placement::refused) start_unless_running(layout);
      if (placement.outcome == Placement::spoiled && placement.why.os_code != 0) return placement.why;
      return false;
    case Placement::unchecked:
    case Placement::unexchanged:
      break;
  }
  start_unless_running(layout);
  return placement.why;
}

Failure roll_back_install(const InstallLayout& layout, const SwappedRelease& release,
                          Milliseconds settle) {
  auto taken_back = take_back_release(layout, release, settle);
  if (!taken_back.has_value()) return taken_back.failure();
  if (!taken_back.value()) {
    return fail("the release did not start, and the earlier Vorle Remote failed its check, so the release stays");
  }
  return fail("the release did not start, so the earlier Vorle Remote is back");
}

}  // namespace vorle
