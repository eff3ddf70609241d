#pragma once

// Putting a staged release in place and taking it out again. A release is never copied
// into place: the candidate folder and the installed bundle trade places in one atomic
// exchange, so the installed location always holds one whole app, and a rollback is a
// second exchange.
//
// The rule this file keeps, on every path: the build at the app's place only ever comes
// from a bundle that passed the code-signature check, and its build epoch never goes down,
// with one exception: the install's own take-back of exactly the build it took out in the
// same run. place_bundle is the only way into the app's place, and the only caller that may
// ask for a build that is not newer is the take-back, with the epoch this run read from the
// app's place itself. Nothing read from the update folder can ask for it: any process of
// the user can write there.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "install/install_record.h"
#include "install/processes.h"
#include "install/timing.h"

namespace vorle {

struct InstallLayout;
struct State;

// A release that now sits at the app's place, the earlier app at the candidate's path: the
// record of that exchange, as it was written before the exchange was made, and the build
// epoch that the earlier app had while it was still at the app's place.
struct SwappedRelease : InstallRecord {
  // Read by this run from the app's place before the exchange and kept in memory only: a
  // take-back puts back a folder of exactly this build, never one a file names.
  std::uint64_t earlier_epoch = 0;
};

// What a bundle at the candidate's path must be to go into the app's place.
struct Admission {
  FolderIdentity folder;  // the folder that was judged and recorded
  std::uint64_t epoch;    // the build epoch it must have
  // A release going in must also be a later build than the one it replaces. Only the
  // install's own take-back of the build it took out may leave this false.
  bool must_be_newer;
};

// How an attempt to put a bundle in the app's place ended. Only `placed` leaves the
// exchange made.
struct Placement {
  enum Outcome {
    placed,       // the bundle is in the app's place and passed its check there
    refused,      // not the folder that was judged, the checks said no, or it failed its check at
                  // the app's place and the exchange was taken back
    unchecked,    // the code-signing tool could not be run, or an Info.plist not read
    unexchanged,  // the checks passed, but the exchange failed
    spoiled,      // the exchange was taken back, and what came back failed its check too, or could
                  // not come back: nothing at the app's place may be started
  } outcome;
  Failure why = {};  // the operating system's error, for unchecked, unexchanged and spoiled
};

// The one way a bundle reaches the app's place. The folder at the candidate's path must be
// the admitted folder, pass the code-signing tool's strict check against the layout's
// requirement and have the admitted epoch (and, when it must be newer, exceed the epoch of
// the build at the app's place); it is looked at once more, then exchanged with the
// installed bundle. Since the tool reads a folder that any process of the user can change
// while it reads, the bundle is checked again where it now stands, before anything can start
// it: if that fails, the exchange is taken back at once. `displaced_epoch` (if given)
// receives the epoch of the build that was at the app's place.
Placement place_bundle(const InstallLayout& layout, const Admission& admission,
                       std::uint64_t* displaced_epoch = nullptr);

// Records the exchange, unstages the release (saving the state without it) and puts the
// candidate in place through place_bundle. Before the record it removes any start marker.
// The record stays until complete_install or a successful take-back. On any failure the
// earlier app is started again (unless what is at the app's place failed its check) and the
// result is "the release could not be installed": the candidate and the record are removed,
// except when the machine rather than the release failed (the code-signing tool would not
// run, an Info.plist could not be read, the record could not be written): then the release
// stays staged, as it was.
Result<SwappedRelease> swap_in_candidate(const InstallLayout& layout, State& state);

// Makes an install final once the release has confirmed its start: flushes the marker that
// says so, retires the keys (a failed save is ignored), removes the record with a full
// flush, and only then deletes the earlier app, so that no power cut can bring back a
// record whose earlier app is half gone.
void complete_install(const InstallLayout& layout, State& state, const InstallRecord& release);

// Takes back a release that did not confirm its start: kills every process of the app,
// waits `settle`, and puts the earlier app back through place_bundle, as the very folder
// and the very build this run took out; then deletes the release and removes the record.
// True when the earlier app is back. False when it cannot come back (it is no longer that
// folder or that build, or fails its check): nothing is exchanged, the record is removed,
// and the release stays. Either way the app is started, unless it runs already or failed its
// check at the app's place. Fails with the operating system's error text when a process of
// the app could not be stopped (the release then stays, and the record goes), or when the
// check could not be run or the exchange failed.
Result<bool> take_back_release(const InstallLayout& layout, const SwappedRelease& release,
                               Milliseconds settle);

// take_back_release for an install whose release did not start. Returns the message the
// install ends with: "the release did not start, so the earlier Vorle Remote is back"; "the
// release did not start, and the earlier Vorle Remote failed its check, so the release
// stays"; or the operating system's error text.
Failure roll_back_install(const InstallLayout& layout, const SwappedRelease& release,
                          Milliseconds settle = KILL_SETTLE_DELAY);

}  // namespace vorle
