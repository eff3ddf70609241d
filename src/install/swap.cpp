#include "install/swap.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/folder.h"
#include "bundle/candidate.h"
#include "bundle/copy.h"
#include "bundle/epoch.h"
#include "install/layout.h"
#include "install/processes.h"
#include "install/repair.h"
#include "install/state.h"
#include "install/watch.h"
#include "platform/platform.h"

namespace vorle {

namespace {

// The marker proves the start; it must reach the medium before the record's removal does,
// or a power cut could leave the record and lose the proof.
void flush_marker(const InstallLayout& layout) {
  auto fd = layout.update.open_file(LAUNCHED_NAME, O_RDONLY | O_NONBLOCK);
  if (fd.has_value()) (void)platform::full_fsync(fd.value().get());
}

// The exchange of the bundle `entry` beside the app with the bundle at its place, and a
// flush of their folder.
Result<void> exchange(const InstallLayout& layout, std::string_view entry) {
  if (auto swapped = platform::exchange_entries(layout.apps.fd(), std::string(entry), layout.apps.fd(),
                                                layout.bundle_name);
      !swapped.has_value()) {
    return swapped;
  }
  // Not undone when it fails: the exchange is made, and the record covers either outcome.
  (void)platform::flush_folder(layout.apps.fd());
  return ok();
}

// For a bundle at the app's place that failed its check when what could replace it failed
// too: an empty place is no worse than someone else's code or an older build.
void empty_the_place(const InstallLayout& layout) {
  request_repair(layout.update);
  layout.apps.remove_tree(layout.bundle_name);
  (void)platform::flush_folder(layout.apps.fd());
}

// After an exchange that had to be taken back: what is at the app's place again must pass
// its check as the build that was there.
Placement check_return(const InstallLayout& layout, std::uint64_t epoch) {
  auto back = check_in_place(layout.requirement, installed_entry(layout));
  if (!back.has_value()) return {Placement::unchecked, back.failure()};
  if (!back.value().passed || back.value().epoch != epoch) return {Placement::spoiled};
  return {Placement::refused};
}

// Copies the bundle `from` beside the app to the entry `to` beside it, and puts the copy in
// place as `rule` says for a build of `epoch`. The copy is made durable while it is judged,
// before anything names it.
Placement place_copy(const InstallLayout& layout, std::string_view from, const std::string& to,
                     std::uint64_t epoch, Admission::Rule rule) {
  auto copy = copy_bundle(layout.apps, from, layout.apps, to);
  if (!copy.has_value()) return {Placement::unchecked, copy.failure()};
  if (!copy.value()) return {Placement::refused};
  const Folder& root = *copy.value();
  auto made = root.identity();
  if (!made.has_value()) return {Placement::unchecked, made.failure()};
  return place_bundle(layout, {to, FolderIdentity{made.value().inode}, epoch, rule,
                               [&] { return platform::flush_new_tree(root.fd()); }});
}

// The release that stays at the app's place after a take-back that put nothing back: started
// again (unless it runs already, when the opener would only bring it forward) if it is still
// what passed its judgement, or passes its check as that build now, or the machine cannot
// tell. False when it fails its check: then it is not started.
bool start_release(const InstallLayout& layout, const SwappedRelease& release) {
  if (!running_processes(app_executable(layout)).empty()) return true;
  auto unchanged = still_sealed(layout.apps, layout.bundle_name, release.release_seal);
  if (!unchanged.has_value() || !unchanged.value()) {
    auto verdict = check_in_place(layout.requirement, installed_entry(layout));
    if (verdict.has_value() && (!verdict.value().passed || verdict.value().epoch != release.epoch)) {
      return false;
    }
  }
  launch_app(layout.bundle);
  return true;
}

}  // namespace

Placement place_bundle(const InstallLayout& layout, const Admission& admission) {
  const BundleEntry incoming{layout.apps, std::string(admission.entry)};
  auto found = folder_identity(layout.update, layout.apps, admission.entry);
  if (!found.has_value()) return {Placement::unchecked, found.failure()};
  if (!found.value() || *found.value() != admission.folder) return {Placement::refused};
  auto judged = judge_bundle(layout.requirement, incoming, admission.meanwhile);
  if (!judged.has_value()) return {Placement::unchecked, judged.failure()};
  if (!judged.value().passed || judged.value().epoch != admission.epoch) return {Placement::refused};
  // The build it replaces, as its Info.plist says: a take-back must put back exactly that.
  auto installed = read_build_epoch(layout.apps, layout.bundle_name);
  if (!installed.has_value()) return {Placement::unchecked, installed.failure()};
  if (admission.rule != Admission::same_build) {
    auto may = may_replace(layout.requirement, installed_entry(layout), admission.epoch,
                           admission.rule == Admission::not_older);
    if (!may.has_value()) return {Placement::unchecked, may.failure()};
    if (!may.value()) return {Placement::refused};
  }

  // The only exchange with the app's place, made right after the judgement it needs. On
  // failure nothing has changed.
  if (auto swapped = exchange(layout, admission.entry); !swapped.has_value()) {
    return {Placement::unexchanged, swapped.failure()};
  }
  // The last look before anything can start it: a process that kept a way into the copy
  // while it was made could have used it since the judgement. A bundle that changed, or that
  // the machine will not let be looked at, goes straight back out.
  auto holds = still_sealed(layout.apps, layout.bundle_name, judged.value().seal);
  if (holds.has_value() && holds.value()) {
    Placement placement{Placement::placed};
    placement.displaced_epoch = installed.value();
    placement.placed_seal = std::move(judged.value().seal);
    return placement;
  }
  if (auto undone = exchange(layout, admission.entry); !undone.has_value()) {
    return {Placement::spoiled, undone.failure()};
  }
  Placement back = check_return(layout, installed.value());
  if (back.outcome == Placement::refused && !holds.has_value()) return {Placement::unchecked, holds.failure()};
  return back;
}

Result<void> clear_beside_app(const InstallLayout& layout) {
  for (const std::string& name : {beside_name(layout), restoring_name(layout)}) {
    if (auto removed = remove_entry_at(layout.apps.fd(), name); !removed.has_value()) {
      return fail("cannot remove " + path_beside(layout, name) + ": " + removed.error());
    }
  }
  return ok();
}

bool restart_installed(const InstallLayout& layout) {
  auto verdict = check_in_place(layout.requirement, installed_entry(layout));
  if (verdict.has_value() && !verdict.value().passed) {
    request_repair(layout.update);
    return true;
  }
  launch_app(layout.bundle);
  return false;
}

Result<SwappedRelease> swap_in_candidate(const InstallLayout& layout, State& state) {
  auto not_installed = [&](Failure why = fail("the release could not be installed")) {
    if (restart_installed(layout)) return fail(std::string(INSTALLED_FAILED));
    return why;
  };
  // Read while the release still sits at the candidate's path. When the machine fails here,
  // nothing has changed yet and the release stays staged.
  auto epoch = read_build_epoch(layout.update, CANDIDATE_NAME);
  auto earlier = installed_identity(layout);
  if (!epoch.has_value() || !earlier.has_value()) return not_installed();
  // What an earlier run left beside the app is no bundle of this install; what will not go
  // would fail every install, and is named.
  if (auto cleared = clear_beside_app(layout); !cleared.has_value()) return not_installed(cleared.failure());
  SwappedRelease swapped;
  swapped.epoch = epoch.value();
  swapped.arriving = state.arriving;
  swapped.retires = state.staged->retires;

  const std::string beside = beside_name(layout);
  std::optional<TakenRelease> taken;
  bool recorded = false;
  Placement placement{Placement::refused};
  // The release goes beside the app as a copy this run makes, so that nothing kept from the
  // update folder reaches what is placed. Its folder is made and on record first, and only
  // then filled, so that the judgement follows the copy's making at once: a process that
  // watches the app's folder has the least time to take a way into the copy before its seal.
  std::optional<Folder> copy;
  if (earlier.value()) {
    auto begun = begin_copy(layout.apps, beside);
    if (!begun.has_value()) {
      placement = {Placement::unchecked, begun.failure()};
    } else {
      copy = std::move(begun).value();
    }
  }
  if (copy) {
    auto made = copy->identity();
    swapped.release = FolderIdentity{made.has_value() ? made.value().inode : 0};
    swapped.earlier = *earlier.value();
    // A marker left by an earlier install must confirm neither this start nor, should this
    // run be killed, the finishing of this install by a later one.
    clear_start_marker(layout.update);
    // With the exchange on record before the state lets go of the release, a run killed
    // anywhere before the exchange leaves what the next one needs to stage it again.
    Result<void> saved = made.has_value() ? save_install_record(layout.update, swapped) : made.failure();
    if (!saved.has_value()) {
      placement = {Placement::unchecked, saved.failure()};
    } else {
      recorded = true;
      taken = take_staged_release(layout.update, state);
      auto filled = taken->saved ? fill_copy(layout.update, CANDIDATE_NAME, *copy) : Result<bool>(false);
      if (!filled.has_value()) {
        placement = {Placement::unchecked, filled.failure()};
      } else if (filled.value()) {
        const auto rule = repair_requested(layout.update) ? Admission::not_older : Admission::newer;
        // The copy reaches the disk while it is judged, before the exchange names it.
        placement = place_bundle(layout, {beside, swapped.release, swapped.epoch, rule,
                                          [&] { return platform::flush_new_tree(copy->fd()); }});
      }
    }
  }
  if (placement.outcome == Placement::placed) {
    // The copy's source goes once the install is over, not on the way to the start.
    swapped.earlier_epoch = placement.displaced_epoch;
    swapped.release_seal = std::move(placement.placed_seal);
    return swapped;
  }
  if (placement.outcome == Placement::spoiled && placement.why.os_code != 0) {
    // The exchange is made and would not be taken back. As after a run killed right after
    // it, the record stays, and the next run checks what stands at the app's place; nothing
    // is started meanwhile.
    return placement.why;
  }

  // The reasons are not shown: the controller only needs to know the release is not in. A
  // release the machine kept from being judged has said nothing against itself, so it stays
  // staged for the next install, as long as the state can say so again.
  bool kept = placement.outcome == Placement::unchecked &&
              (!taken || restage_release(layout.update, state, swapped.retires, taken->arriving).has_value());
  // The record goes first: a run killed in between leaves leftover folders, which the next
  // run removes, never a release staged again.
  if (recorded) remove_install_record(layout.update);
  copy.reset();
  layout.apps.remove_tree(beside);
  if (!kept) {
    layout.update.remove_tree(CANDIDATE_NAME);
    if (!taken) (void)take_staged_release(layout.update, state);
  }
  if (placement.outcome == Placement::spoiled) {
    empty_the_place(layout);
    return fail(std::string(BOTH_FAILED));
  }
  return not_installed();
}

void complete_install(const InstallLayout& layout, State& state, const InstallRecord& release) {
  flush_marker(layout);
  retire_keys(layout.update, state, release.retires);
  remove_install_record(layout.update);
  layout.apps.remove_tree(beside_name(layout));  // the earlier app
  layout.apps.remove_tree(restoring_name(layout));
  layout.update.remove_tree(CANDIDATE_NAME);  // what the release was copied from
  end_repair(layout.update);
}

Result<TakeBack> take_back_release(const InstallLayout& layout, const SwappedRelease& release,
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
    // What goes back is a copy this run makes of the earlier app, judged in full as exactly
    // the build it took out: whatever reached the earlier app while it was installed, or
    // while it waited beside the app, reaches nothing that is placed.
    const std::string restoring = restoring_name(layout);
    layout.apps.remove_tree(restoring);
    placement = place_copy(layout, beside_name(layout), restoring, release.earlier_epoch, Admission::same_build);
  }
  switch (placement.outcome) {
    case Placement::placed:
      remove_install_record(layout.update);
      layout.apps.remove_tree(restoring_name(layout));  // the release that did not start
      layout.apps.remove_tree(beside_name(layout));     // the earlier app, copied into its place
      launch_app(layout.bundle);
      return TakeBack::back;
    case Placement::refused:
    case Placement::spoiled:
      // Exchanged, and it would not go back: as after a run killed there, the record stays
      // for the next run, and nothing is started.
      if (placement.why.os_code != 0) return placement.why;
      remove_install_record(layout.update);
      layout.apps.remove_tree(restoring_name(layout));
      layout.apps.remove_tree(beside_name(layout));
      if (placement.outcome == Placement::refused && start_release(layout, release)) return TakeBack::release_stays;
      empty_the_place(layout);
      return TakeBack::neither;
    case Placement::unchecked:
    case Placement::unexchanged:
      break;
  }
  // The machine failed the take-back: the release stays, and so does the record, for the
  // next run to finish.
  layout.apps.remove_tree(restoring_name(layout));
  if (!start_release(layout, release)) request_repair(layout.update);
  return placement.why;
}

Failure roll_back_install(const InstallLayout& layout, const SwappedRelease& release,
                          Milliseconds settle) {
  auto taken_back = take_back_release(layout, release, settle);
  // The staged release that the copy was made of has served, whatever came of it; it goes
  // once an app has been started again.
  layout.update.remove_tree(CANDIDATE_NAME);
  if (!taken_back.has_value()) return taken_back.failure();
  switch (taken_back.value()) {
    case TakeBack::back:
      return fail("the release did not start, so the earlier Vorle Remote is back");
    case TakeBack::release_stays:
      return fail("the release did not start, and the earlier Vorle Remote failed its check, so the release stays");
    case TakeBack::neither:
      break;
  }
  return fail(std::string(BOTH_FAILED));
}

}  // namespace vorle
