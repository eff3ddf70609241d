#include "install/swap.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/folder.h"
#include "bundle/candidate.h"
#include "bundle/epoch.h"
#include "install/layout.h"
#include "install/processes.h"
#include "install/repair.h"
#include "install/state.h"
#include "install/watch.h"
#include "platform/platform.h"

namespace vorle {

namespace {

// A release that is still what passed its judgement may start again; an app already
// running is not started twice, since the opener would only bring it forward.
void start_if_unchanged(const InstallLayout& layout, const Seal& seal) {
  if (!running_processes(app_executable(layout)).empty()) return;
  auto unchanged = still_sealed(layout.apps, layout.bundle_name, seal);
  if (unchanged.has_value() && unchanged.value()) launch_app(layout.bundle);
}

// The marker proves the start; it must reach the medium before the record's removal does,
// or a power cut could leave the record and lose the proof.
void flush_marker(const InstallLayout& layout) {
  auto fd = layout.update.open_file(LAUNCHED_NAME, O_RDONLY | O_NONBLOCK);
  if (fd.has_value()) (void)platform::full_fsync(fd.value().get());
}

// A rename between two held folders, flushed in both, so that what follows it never reaches
// the medium first.
Result<void> move_entry(const Folder& from, std::string_view from_name, const Folder& to,
                        std::string_view to_name) {
  if (::renameat(from.fd(), std::string(from_name).c_str(), to.fd(), std::string(to_name).c_str()) != 0) {
    return last_os_error();
  }
  (void)platform::flush_folder(to.fd());
  (void)platform::flush_folder(from.fd());
  return ok();
}

// The staged release goes beside the app, where the earlier app will wait for it in turn.
// Whatever an earlier run left there is no bundle of this install.
Result<void> move_beside_app(const InstallLayout& layout) {
  layout.apps.remove_tree(beside_name(layout));
  return move_entry(layout.update, CANDIDATE_NAME, layout.apps, beside_name(layout));
}

// The exchange of the bundle beside the app with the bundle at its place, and a flush of
// their folder.
Result<void> exchange(const InstallLayout& layout) {
  if (auto swapped = platform::exchange_entries(layout.apps.fd(), beside_name(layout),
                                                layout.apps.fd(), layout.bundle_name);
      !swapped.has_value()) {
    return swapped;
  }
  // Not undone when it fails: the exchange is made, and the record covers either outcome.
  (void)platform::flush_folder(layout.apps.fd());
  return ok();
}

bool meets(Admission::Rule rule, std::uint64_t epoch, std::uint64_t installed) {
  switch (rule) {
    case Admission::newer: return epoch_acceptable(epoch, installed);
    case Admission::not_older: return epoch_acceptable(epoch, installed, true);
    case Admission::same_build: return true;
  }
  return false;
}

// After an exchange that had to be taken back: what is at the app's place again must be
// what left it, unchanged since it left, and pass its judgement as the same build.
Placement judge_return(const InstallLayout& layout, const Seal& left, std::uint64_t epoch) {
  auto unchanged = still_sealed(layout.apps, layout.bundle_name, left);
  if (!unchanged.has_value()) return {Placement::spoiled, unchanged.failure()};
  if (!unchanged.value()) return {Placement::spoiled};
  auto back = judge_bundle(layout.requirement, installed_entry(layout));
  if (!back.has_value()) return {Placement::spoiled, back.failure()};
  if (!back.value().passed || back.value().epoch != epoch) return {Placement::spoiled};
  return {Placement::refused};
}

}  // namespace

Placement place_bundle(const InstallLayout& layout, const Admission& admission) {
  const BundleEntry beside = beside_entry(layout);
  auto found = beside_identity(layout);
  if (!found.has_value()) return {Placement::unchecked, found.failure()};
  if (!found.value() || *found.value() != admission.folder) return {Placement::refused};
  if (admission.unchanged_since != nullptr) {
    auto unchanged = still_sealed(layout.apps, beside.name, *admission.unchanged_since);
    if (!unchanged.has_value()) return {Placement::unchecked, unchanged.failure()};
    if (!unchanged.value()) return {Placement::refused};
  }
  auto judged = judge_bundle(layout.requirement, beside);
  if (!judged.has_value()) return {Placement::unchecked, judged.failure()};
  if (!judged.value().passed || judged.value().epoch != admission.epoch) return {Placement::refused};
  auto installed = read_build_epoch(layout.apps, layout.bundle_name);
  if (!installed.has_value()) return {Placement::unchecked, installed.failure()};
  if (!meets(admission.rule, admission.epoch, installed.value())) return {Placement::refused};

  // What leaves the app's place is sealed first, so that it can be told unchanged if it has
  // to come back.
  if (auto sealed = seal_bundle(layout.apps, layout.bundle_name); !sealed.has_value()) {
    return {Placement::unchecked, sealed.failure()};
  }
  auto leaving = take_seal(layout.apps, layout.bundle_name);
  if (!leaving.has_value()) return {Placement::unchecked, leaving.failure()};
  if (!leaving.value()) return {Placement::refused};

  // The only exchange with the app's place, made right after the judgement it needs. On
  // failure nothing has changed.
  if (auto swapped = exchange(layout); !swapped.has_value()) {
    return {Placement::unexchanged, swapped.failure()};
  }
  // The last look before anything can start it: a process that kept a way into the bundle
  // could have used it since the judgement. A bundle that changed, or that the machine will
  // not let be looked at, goes straight back out.
  auto holds = still_sealed(layout.apps, layout.bundle_name, judged.value().seal);
  if (holds.has_value() && holds.value()) {
    Placement placement{Placement::placed};
    placement.displaced_epoch = installed.value();
    placement.displaced_seal = std::move(*leaving.value());
    placement.placed_seal = std::move(judged.value().seal);
    return placement;
  }
  if (auto undone = exchange(layout); !undone.has_value()) return {Placement::spoiled, undone.failure()};
  Placement back = judge_return(layout, *leaving.value(), installed.value());
  if (back.outcome == Placement::refused && !holds.has_value()) return {Placement::unchecked, holds.failure()};
  return back;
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
    if (auto moved = move_beside_app(layout); !moved.has_value()) {
      placement = {Placement::unexchanged, moved.failure()};
    } else {
      const auto rule = repair_requested(layout.update) ? Admission::not_older : Admission::newer;
      placement = place_bundle(layout, {swapped.release, swapped.epoch, rule});
    }
  }
  if (placement.outcome == Placement::placed) {
    swapped.earlier_epoch = placement.displaced_epoch;
    swapped.earlier_seal = std::move(placement.displaced_seal);
    swapped.release_seal = std::move(placement.placed_seal);
    return swapped;
  }

  // The reasons are not shown: the controller only needs to know the release is not in.
  // A release the machine kept from being judged has said nothing against itself, so it
  // goes back to be staged for the next install, as long as the state can say so again.
  bool kept = placement.outcome == Placement::unchecked &&
              move_back_to_update_folder(layout).has_value() &&
              restage_release(layout.update, state, swapped.retires, taken.arriving).has_value();
  // The record goes first: a run killed in between leaves leftover folders, which the next
  // run removes, never a release staged again.
  if (recorded) remove_install_record(layout.update);
  if (!kept) {
    layout.update.remove_tree(CANDIDATE_NAME);
    layout.apps.remove_tree(beside_name(layout));
  }
  if (placement.outcome == Placement::spoiled) request_repair(layout.update);
  return not_installed(placement.outcome != Placement::spoiled);
}

Result<void> move_back_to_update_folder(const InstallLayout& layout) {
  layout.update.remove_tree(CANDIDATE_NAME);
  return move_entry(layout.apps, beside_name(layout), layout.update, CANDIDATE_NAME);
}

void complete_install(const InstallLayout& layout, State& state, const InstallRecord& release) {
  flush_marker(layout);
  retire_keys(layout.update, state, release.retires);
  remove_install_record(layout.update);
  layout.apps.remove_tree(beside_name(layout));  // the earlier app
  end_repair(layout.update);
}

Result<bool> take_back_release(const InstallLayout& layout, const SwappedRelease& release,
                               Milliseconds settle) {
  Placement placement{Placement::refused};
  // Without the earlier app there is nothing to take back with, and no reason to stop
  // the release.
  auto beside = beside_identity(layout);
  if (beside.has_value() && beside.value() == release.earlier) {
    // A run killed after the exchange back then knows that the folder beside the app is a
    // release that did not start. Should the note not be written, the take-back goes on: the
    // earlier app matters more.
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
    placement = place_bundle(layout, {release.earlier, release.earlier_epoch, Admission::same_build,
                                      &release.earlier_seal});
  }
  switch (placement.outcome) {
    case Placement::placed:
      remove_install_record(layout.update);
      layout.apps.remove_tree(beside_name(layout));  // the release that did not start
      launch_app(layout.bundle);
      return true;
    case Placement::refused:
    case Placement::spoiled:
      remove_install_record(layout.update);
      layout.apps.remove_tree(beside_name(layout));
      if (placement.outcome == Placement::refused) {
        start_if_unchanged(layout, release.release_seal);
        return false;
      }
      request_repair(layout.update);
      if (placement.why.os_code != 0) return placement.why;
      return false;
    case Placement::unchecked:
    case Placement::unexchanged:
      break;
  }
  start_if_unchanged(layout, release.release_seal);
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
