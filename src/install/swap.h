#pragma once

// Putting a staged release in place and taking it out again. A release is never copied
// into place: the candidate folder and the installed bundle trade places in one atomic
// exchange, so the installed location always holds one whole app, and a rollback is a
// second exchange. Whatever is exchanged into the app's place, on any path, passes the
// code-signature check right before: place_bundle is the only way there.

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
// record of that exchange, as it was written before the exchange was made.
using SwappedRelease = InstallRecord;

// How an attempt to put a bundle in the app's place ended. Only `placed` exchanged
// anything.
struct Placement {
  enum Outcome {
    placed,       // the bundle is in the app's place, the one that was there at the candidate's path
    refused,      // not the folder that was judged, or the checks said no
    unchecked,    // the code-signing tool could not be run, or an Info.plist not read
    unexchanged,  // the checks passed, but the exchange failed
  } outcome;
  Failure why = {};  // the operating system's error, for unchecked and unexchanged
};

// The one way a bundle reaches the app's place. The folder at the candidate's path must be
// `incoming` (the folder that was judged and recorded), must pass the code-signing tool's
// strict check against the layout's requirement and, when `arriving` is given (a release
// going in), the epoch rule against the installed bundle; it is looked at once more, then
// exchanged with the installed bundle, and the update folder is flushed.
Placement place_bundle(const InstallLayout& layout, const FolderIdentity& incoming,
                       std::optional<bool> arriving);

// Records the exchange, unstages the release (saving the state without it) and puts the
// candidate in place through place_bundle. Before the record it removes any start marker.
// The record stays until complete_install or a successful take-back. On any failure the
// earlier app is started again and the result is "the release could not be installed":
// the candidate and the record are removed, except when the machine rather than the
// release failed (the code-signing tool would not run, an Info.plist could not be read, the
// record could not be written): then the release stays staged, as it was.
Result<SwappedRelease> swap_in_candidate(const InstallLayout& layout, State& state);

// Makes an install final once the release has confirmed its start: flushes the marker that
// says so, retires the keys (a failed save is ignored), removes the record with a full
// flush, and only then deletes the earlier app, so that no power cut can bring back a
// record whose earlier app is half gone.
void complete_install(const InstallLayout& layout, State& state, const SwappedRelease& release);

// Takes back a release that did not confirm its start: kills every process of the app,
// waits `settle`, and puts the earlier app back through place_bundle; then deletes the
// release and removes the record. True when the earlier app is back. False when it cannot
// come back (it is no longer the folder that was recorded, or fails its check): nothing is
// exchanged, the record is removed, and the release stays. Either way the app is started
// through the opener when `start` says how and no process of it runs. Fails with the
// operating system's error text when the check could not be run or the exchange failed:
// then the record stays, so that a later run tries again rather than forget the only copy
// of the earlier app.
Result<bool> take_back_release(const InstallLayout& layout, const SwappedRelease& release,
                               Milliseconds settle, std::optional<OpenerOutput> start);

// take_back_release for an install whose release did not start, starting the app. Returns
// the message the install ends with: "the release did not start, so the earlier Vorle
// Remote is back"; "the release did not start, and the earlier Vorle Remote failed its
// check, so the release stays"; or the operating system's error text.
Failure roll_back_install(const InstallLayout& layout, const SwappedRelease& release,
                          Milliseconds settle = KILL_SETTLE_DELAY);

}  // namespace vorle
