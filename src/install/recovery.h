#pragma once

// What the next run does with an install that an earlier run began and did not see
// through (it was killed between recording its exchange and making the install final).
// The record is only a claim that any process of the user could have written, so it can
// never make this run put a bundle into the app's place: only the install that took the
// earlier app out may put it back, in the same run.

#include "base/result.h"

namespace vorle {

struct InstallLayout;

// Finishes or clears an interrupted install, before anything else touches the update
// folder. Nothing to do without a record. When the earlier app is in place, the exchange
// never happened or was taken back: a release still waiting untouched at the candidate's
// path is staged again (the install that puts it in place checks it again in full), a
// release that was taken back goes. When the release is in place it stays, and the install
// is made final: a release that runs the updater has evidently started, and one that cannot
// start cannot run it. Nothing is killed and nothing is exchanged. A record that fits none
// of this is removed; no record is ever left to stall a later run. Fails, keeping the
// record, only when the machine failed: the record or a folder could not be read.
Result<void> finish_interrupted_install(const InstallLayout& layout);

}  // namespace vorle
