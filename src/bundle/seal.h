#pragma once

// A bundle in a folder that others can write is judged at one moment and used at a later
// one; in between, a process of the user could change it through a hard link, a descriptor
// or a folder it kept open. A sealed bundle cannot change without a trace that the kernel
// keeps: nothing below its top folder has a write permission, so every change needs a
// chmod first; no file has a second name through which it could be reached; and every
// change moves the entry's change time, which no process can set back. So the bundle is
// judged between taking its seal and looking at it again, and whatever changed after the
// seal was taken shows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/folder.h"
#include "base/result.h"
#include "platform/platform.h"

namespace vorle {

// How many folders deep below its top a sealed bundle may go: deeper than any bundle nests
// its folders (a release's paths hold at most 1024 bytes, and apps go a few dozen folders
// down at most), and well within a macOS app's usual limit of 256 descriptors, since a walk
// of the tree holds one per level.
inline constexpr std::size_t SEAL_DEPTH_LIMIT = 128;

struct Seal {
  std::uint64_t folder = 0;  // the top folder's inode
  // The top folder keeps its write permission, which a move between folders needs, and
  // every move stamps it anew: the entries it holds, by name and inode, stand for it.
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  // Every entry below the top that changed later than this has changed since the seal.
  platform::Timestamp time;
};

// Takes away every write permission below the bundle `name` of `folder`, from its folders
// and files (a link has none of its own); the top folder keeps its own. Nothing is followed.
// Fails with the operating system's error text, for example when another user owns an
// entry, or the bundle is nested deeper than the walk goes.
Result<void> seal_bundle(const Folder& folder, std::string_view name);

// The seal of the bundle `name` of `folder` as it stands: its top folder, the entries in
// it, and a time such that every change made from now on is stamped later, and every change
// made before is stamped no later. To get that time, the top folder's change time is moved
// on (its mode set to what it is) until the file system's clock has passed it, which takes
// at most one tick of that clock. Nothing when no folder stands at `name`. Fails with the
// operating system's error text.
Result<std::optional<Seal>> take_seal(const Folder& folder, std::string_view name);

// Whether the bundle `name` of `folder` is sealed and unchanged since `seal` was taken: the
// same top folder holding the same entries, and below it nothing but folders, files and
// links, none with a write permission, no file or link with a second name, none changed
// later than the seal's time, and nothing nested deeper than the walk goes. Fails with the
// operating system's error text only when the machine could not tell.
Result<bool> still_sealed(const Folder& folder, std::string_view name, const Seal& seal);

}  // namespace vorle
