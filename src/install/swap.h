#pragma once

// Putting a staged release in place and taking it out again. A release is never copied
// into place: it moves from the update folder to the entry beside the app (hidden, in the
// app's own folder), is judged there, and trades places with the installed bundle in one
// atomic exchange within that folder, so the installed location always holds one whole app,
// and a rollback is a second exchange. The earlier app then waits beside the app, never in
// the update folder, until the install is final.
//
// The rule this file keeps, on every path: the build at the app's place only ever comes
// from a bundle that passed the code-signature check, and its build epoch never goes down,
// with one exception: the install's own take-back of exactly the build it took out in the
// same run. place_bundle is the only way into the app's place, and it places what it
// judged: the bundle is sealed (bundle/seal.h), judged where it stands, and looked at once
// more right after the exchange, which is the last look before anything starts it. A bundle
// that leaves the app's place is sealed first, so that it can be told unchanged should it
// come back. Nothing read from the update folder can ask for an older build: any process of
// the user can write there.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "bundle/seal.h"
#include "install/install_record.h"
#include "install/processes.h"
#include "install/timing.h"

namespace vorle {

struct InstallLayout;
struct State;

// A release that now sits at the app's place, the earlier app beside it: the record of that
// exchange, as it was written before the exchange was made, and what this run learnt of
// both bundles, kept in memory only, never taken from a file.
struct SwappedRelease : InstallRecord {
  // The earlier app's build epoch, read at the app's place before the exchange: a take-back
  // puts back a folder of exactly this build.
  std::uint64_t earlier_epoch = 0;
  Seal earlier_seal;  // the earlier app's, taken before it left the app's place
  Seal release_seal;  // the release's, under which it passed its judgement
};

// What the bundle beside the app must be to go into the app's place.
struct Admission {
  FolderIdentity folder;  // the folder that was judged and recorded
  std::uint64_t epoch;    // the build epoch it must have
  enum Rule {
    newer,       // a later build than the one it replaces: an install
    not_older,   // no older than the one it replaces: an install that repairs (install/repair.h)
    same_build,  // the install's own take-back of the build it took out
  } rule;
  // When given, the bundle must also be unchanged since this seal was taken.
  const Seal* unchanged_since = nullptr;
};

// How an attempt to put a bundle in the app's place ended. Only `placed` leaves the
// exchange made.
struct Placement {
  enum Outcome {
    placed,       // the bundle is in the app's place, unchanged since it passed its judgement
    refused,      // not the folder that was admitted, or the judgement said no, or it changed
                  // after it and the exchange was taken back: what was there is back, unchanged
    unchecked,    // the code-signing tool could not be run, an Info.plist not read, a bundle
                  // not sealed or looked at
    unexchanged,  // the judgement passed, but the exchange failed
    spoiled,      // the exchange was taken back, and what came back changed or failed its
                  // check too, or could not come back: nothing at the app's place may be started
  } outcome;
  Failure why = {};  // the operating system's error, for unchecked, unexchanged and spoiled
  // When placed: the build epoch and the seal of the bundle that left the app's place, and
  // the seal under which the placed bundle passed.
  std::uint64_t displaced_epoch = 0;
  Seal displaced_seal = {};
  Seal placed_seal = {};
};

// The one way a bundle reaches the app's place. The bundle beside the app must be the
// admitted folder, unchanged since `unchanged_since` when that is given, pass its judgement
// (sealed, signed by the team, unchanged while judged) with the admitted epoch, and meet the
// admission's rule against the build at the app's place. The bundle at the app's place is
// then sealed, and the two are exchanged. Right after the exchange the placed bundle must
// still be unchanged since its judgement; if it is not, or the machine will not tell, the
// exchange is taken back at once, and what comes back is judged again.
Placement place_bundle(const InstallLayout& layout, const Admission& admission);

// Records the exchange, unstages the release (saving the state without it), moves it beside
// the app and puts it in place through place_bundle (as a repair when one was asked for).
// Before the record it removes any start marker. The record stays until complete_install or
// a successful take-back. On any failure the result is "the release could not be installed"
// and the earlier app is started again, unless what is at the app's place failed its check:
// then nothing is started, and a repair is asked for. The candidate and the record are
// removed, except when the machine rather than the release failed (the code-signing tool
// would not run, an Info.plist could not be read, the record could not be written): then
// the release goes back to the update folder, staged as it was.
Result<SwappedRelease> swap_in_candidate(const InstallLayout& layout, State& state);

// Moves the release beside the app back to the candidate's path, to be staged again (what
// stood at the candidate's path goes). Fails with the operating system's error text.
Result<void> move_back_to_update_folder(const InstallLayout& layout);

// Makes an install final once the release has confirmed its start: flushes the marker that
// says so, retires the keys (a failed save is ignored), removes the record with a full
// flush, and only then deletes the earlier app beside it, so that no power cut can bring
// back a record whose earlier app is half gone; a repair, if one was asked for, is over.
void complete_install(const InstallLayout& layout, State& state, const InstallRecord& release);

// Takes back a release that did not confirm its start: kills every process of the app,
// waits `settle`, and puts the earlier app back through place_bundle, as the very folder and
// the very build this run took out, unchanged since it left; then deletes the release and
// removes the record. True when the earlier app is back. False when it cannot come back (it
// is no longer that folder or that build, it changed, or it fails its check): then it is
// deleted, the record is removed, and the release stays. The app is then started again if it
// is not running and is still the release as it was judged, and in any case unless what is
// at the app's place failed its check. Fails with the operating system's error text when a
// process of the app could not be stopped (the release then stays, and the record goes),
// or when the check could not be run or the exchange failed.
Result<bool> take_back_release(const InstallLayout& layout, const SwappedRelease& release,
                               Milliseconds settle);

// take_back_release for an install whose release did not start. Returns the message the
// install ends with: "the release did not start, so the earlier Vorle Remote is back"; "the
// release did not start, and the earlier Vorle Remote failed its check, so the release
// stays"; or the operating system's error text.
Failure roll_back_install(const InstallLayout& layout, const SwappedRelease& release,
                          Milliseconds settle = KILL_SETTLE_DELAY);

}  // namespace vorle
