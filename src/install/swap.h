#pragma once

// Putting a staged release in place and taking it out again. The release goes beside the app
// (hidden, in the app's own folder) as a copy this run makes of the staged one, is judged
// there, and trades places with the installed bundle in one atomic exchange within that
// folder, so the installed location always holds one whole app. The earlier app then waits
// beside the app, never in the update folder, until the install is final; a take-back puts
// a copy of it, made and judged by this run, back in its place.
//
// The rules this file keeps, on every path: what goes into the app's place is a tree this run
// created and judged, which nothing kept from before reaches (no descriptor, mapping or link
// that a process of the user took into the update folder, or into the installed app); the
// build at the app's place only ever comes from a bundle that passed the code-signature
// check, and its build epoch never goes down, with one exception: the install's own take-back
// of exactly the build it took out in the same run. place_bundle is the only way into the
// app's place. A bundle that failed its check is never started, never believed (its epoch
// included), and never left at the app's place when the updater can help it; a check the
// machine could not make is no failure, and empties nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bundle/seal.h"
#include "install/install_record.h"
#include "install/processes.h"
#include "install/timing.h"

namespace vorle {

struct InstallLayout;
struct State;

// The message of a run that left the app's place empty: what came back to it failed its
// check, and so did what left it.
inline constexpr std::string_view BOTH_FAILED =
    "the release and the earlier Vorle Remote both failed their checks, so neither was kept";
// The message of a run that did not start the installed app because it failed its check.
inline constexpr std::string_view INSTALLED_FAILED = "the installed Vorle Remote failed its check";

// A release that now sits at the app's place, the earlier app beside it: the record of that
// exchange, as it was written before the exchange was made, and what this run learnt of
// both bundles, kept in memory only, never taken from a file.
struct SwappedRelease : InstallRecord {
  // The earlier app's build epoch, read at the app's place before the exchange: a take-back
  // puts back a copy of exactly this build.
  std::uint64_t earlier_epoch = 0;
  Seal release_seal;  // the release's, under which it passed its judgement
};

// What a bundle beside the app must be to go into the app's place.
struct Admission {
  std::string_view entry;  // its name in the app's folder
  FolderIdentity folder;   // the copy this run made there and recorded
  std::uint64_t epoch;     // the build epoch it must have
  enum Rule {
    newer,       // a later build than the one it replaces: an install
    not_older,   // no older than the one it replaces: an install that repairs (install/repair.h)
    same_build,  // the install's own take-back of the build it took out
  } rule;
  // Runs while the code-signing tool judges the bundle (making the copy durable, say).
  std::function<Result<void>()> meanwhile = {};
};

// How an attempt to put a bundle in the app's place ended. Only `placed` leaves the
// exchange made.
struct Placement {
  enum Outcome {
    placed,       // the bundle is in the app's place, unchanged since it passed its judgement
    refused,      // not the folder that was admitted, or the judgement said no, or it changed
                  // after it and the exchange was taken back: what was there is back, and
                  // passes its check
    unchecked,    // the code-signing tool could not be run, an Info.plist not read, a bundle
                  // not sealed or looked at
    unexchanged,  // the judgement passed, but the exchange failed
    spoiled,      // the exchange was taken back, and what came back failed its check too, or
                  // could not come back: nothing at the app's place may be started
  } outcome;
  Failure why = {};  // the operating system's error, for unchecked, unexchanged and a spoiled
                     // placement whose exchange could not be taken back
  // When placed: the build epoch of the bundle that left the app's place, and the seal under
  // which the placed bundle passed.
  std::uint64_t displaced_epoch = 0;
  Seal placed_seal = {};
};

// The one way a bundle reaches the app's place. The bundle beside the app must be the
// admitted folder, pass its judgement (sealed, signed by the team, unchanged while judged)
// with the admitted epoch, and meet the admission's rule against the build at the app's
// place (may_replace). The two are then exchanged. Right after the exchange the placed bundle
// must still be unchanged since its judgement; if it is not, or the machine will not tell, the
// exchange is taken back at once, and what comes back is checked again.
Placement place_bundle(const InstallLayout& layout, const Admission& admission);

// Removes what an earlier run left beside the app (the entries of the release, the earlier
// app and the take-back's copy). Fails with "cannot remove <path>: " and the system's error
// for an entry that will not go, which would otherwise fail every install.
Result<void> clear_beside_app(const InstallLayout& layout);

// Starts the app at its place again, unless it fails its check: that is never started, and a
// repair is asked for. A check the machine could not make starts it all the same, so that a
// passing fault never leaves the user without the app. True when it failed its check.
bool restart_installed(const InstallLayout& layout);

// Copies the staged release beside the app, records the exchange, unstages the release
// (saving the state without it) and puts the copy in place through place_bundle (as a repair
// when one was asked for). Before the record it removes any start marker. The record stays
// until complete_install or a successful take-back. On failure the installed app is started
// again (restart_installed) and the result is "the release could not be installed", or "the
// installed Vorle Remote failed its check" when it is not started; what stood beside the app
// and would not go is named ("cannot remove ..."), and the release stays staged. When neither
// the release nor the earlier app passes, the app's place is left empty, nothing is started,
// and the result is BOTH_FAILED. The copy and the record are removed, and the staged release
// too, except when the machine rather than the release failed (the code-signing tool would
// not run, an Info.plist could not be read, the copy or the record could not be written):
// then the release stays staged as it was. Once the copy is in place, the staged release it
// was made of stays until the install is final or taken back, off the way to the start.
Result<SwappedRelease> swap_in_candidate(const InstallLayout& layout, State& state);

// Makes an install final once the release has confirmed its start: flushes the marker that
// says so, retires the keys (a failed save is ignored), removes the record with a full
// flush, and only then deletes the earlier app beside it, so that no power cut can bring
// back a record whose earlier app is half gone; the staged release the copy was made of goes
// too, and a repair, if one was asked for, is over.
void complete_install(const InstallLayout& layout, State& state, const InstallRecord& release);

// How a take-back ended.
enum class TakeBack {
  back,          // a copy of the earlier app is in its place, started
  release_stays, // the earlier app failed its check; the release stays, started if it passes
  neither,       // both failed their checks: the app's place is empty
};

// Takes back a release that did not confirm its start: kills every process of the app,
// waits `settle`, copies the earlier app that waits beside the app, and puts the copy in
// place through place_bundle, as the very build this run took out; then deletes the release,
// the earlier app and the record. When the earlier app is not there, is not that build, or
// fails its check, the release stays; it is started again if it passes its check, and when it
// fails too, it goes, and the app's place is left empty. Fails with the operating system's
// error text when a process of the app could not be stopped (the release then stays, and the
// record goes), or when a check could not be made or the exchange failed.
Result<TakeBack> take_back_release(const InstallLayout& layout, const SwappedRelease& release,
                                   Milliseconds settle);

// take_back_release for an install whose release did not start. Returns the message the
// install ends with: "the release did not start, so the earlier Vorle Remote is back"; "the
// release did not start, and the earlier Vorle Remote failed its check, so the release
// stays"; BOTH_FAILED; or the operating system's error text. The staged release the copy
// was made of goes too.
Failure roll_back_install(const InstallLayout& layout, const SwappedRelease& release,
                          Milliseconds settle = KILL_SETTLE_DELAY);

}  // namespace vorle
