#pragma once

// A later run that finds an interrupted install's release at the app's place checks it
// there before it keeps it. One that fails is never started, and the earlier app is never
// put back for it: only the install that took the earlier app out may do that. Instead the
// updater repairs: the next check fetches the channel's release again, even one it examined
// before, and that release may replace the installed bundle even when it is the same build,
// though never an older one. Any process of the user can ask for a repair (the request is a
// file in the update folder); all it gains is a download, since the release that comes is
// verified in full like any other.

#include "base/folder.h"

namespace vorle {

// Asks for a repair: the state forgets the examined and the staged release, and the request
// is left for the next check and install. Errors are ignored: a request that is not saved
// costs the repair, never a check.
void request_repair(const Folder& update);

// Whether a repair was asked for.
bool repair_requested(const Folder& update);

// Ends a repair, once a release has been installed and has started.
void end_repair(const Folder& update);

}  // namespace vorle
