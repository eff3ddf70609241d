#pragma once

// What the next run does with an install that an earlier run began and did not see
// through (it was killed, or stopped and killed, between recording its exchange and making
// the install final). The record is only a claim that any process of the user could have
// written, so it can never make this run put a bundle into the app's place: only the install
// that took the earlier app out may put it back, in the same run.

#include "base/result.h"

namespace vorle {

struct InstallLayout;

struct Recovery {
  // The bundle at the app's place is an interrupted install's release that failed its
  // check: it must not be started, and a repair has been asked for (install/repair.h).
  bool app_failed_check = false;
};

// Finishes or clears an interrupted install, before anything else touches the update
// folder, and removes whatever an earlier run left beside the app. When the earlier app is in
// place, the exchange never happened or was taken back at once: the staged release the copy
// was made of is staged again (the install that puts it in place copies and judges it anew),
// unless the record says a take-back had begun. When the release is in place, this run checks
// it there first, through the held folder: if it passes, the install is made final, since a
// release that runs the updater has evidently started, and one that cannot start cannot run
// it; if it fails, it is kept from starting and a repair is asked for. Either way nothing is
// killed, nothing is exchanged, and the earlier app beside it goes. A record that fits none of
// this is removed; no record is ever left to stall a later run. Fails, keeping the record,
// only when the machine failed: the record or a folder could not be read, or the check not
// made; and with "cannot remove <path>: " and the system's error when an entry beside the app
// will not go, which would otherwise fail every install.
Result<Recovery> finish_interrupted_install(const InstallLayout& layout);

}  // namespace vorle
