#pragma once

#include <cstdint>
#include <string_view>

#include "base/folder.h"
#include "base/result.h"

namespace vorle {

// The integer "VorleBuildEpoch" of Contents/Info.plist (binary or XML) of the bundle
// `bundle` in the open `folder`, each step taken without following a link; 0 when the file
// is missing, a link, or not a property list holding that integer. Fails with the
// operating system's error text only when the machine, not the file, failed the read (an
// I/O error, or a read the system denied), so that a passing fault never reads as a bundle
// without an epoch.
Result<std::uint64_t> read_build_epoch(const Folder& folder, std::string_view bundle);

// Whether a candidate of epoch `candidate` may replace an installed bundle of epoch
// `installed`: only a later build. Nothing in the update folder may let an older one in,
// not even a switch of channel, since any process of the user can write it there; a channel
// whose release is older takes effect with its first release that is not.
// While `repairing` (a bundle at the app's place failed its check, see install/repair.h), the
// same build may replace it too, but never an older one and never a bundle without an epoch.
bool epoch_acceptable(std::uint64_t candidate, std::uint64_t installed, bool repairing = false);

}  // namespace vorle
