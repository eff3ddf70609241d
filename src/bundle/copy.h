#pragma once

// What goes into the app's place is a tree this run made. A process of the user may have
// kept a way into any inode that waited where it could reach it (a descriptor open for
// writing, a shared mapping, an open folder whose owner can open it up again), and a seal
// cannot see what was kept from before it. A copy of new inodes is reached by none of those.

#include <optional>
#include <string_view>

#include "base/folder.h"
#include "base/result.h"

namespace vorle {

// Copies the bundle `name` of the open folder `from` to the new entry `to_name` of the open
// folder `to`, sealed as the check seals what it unpacks: new folders, every one below the
// top made read-only once filled; new files, created exclusively and without write
// permission (0444, or 0555 when the source has an execute bit); links as links. Nothing is
// followed, and file data is shared copy-on-write where the file system can. Each file is
// flushed as platform::flush_new_file says; make the tree durable with
// platform::flush_new_tree on the returned top folder before anything names it.
//
// Returns the copy's top folder, open. Nothing when the source is no bundle to copy: not a
// folder, holding something other than folders, files and links, nested deeper than a bundle
// goes, unreadable, or changed while it was read. Fails with the operating system's error
// text when the machine failed (a full disk, say). Either way nothing is left at `to_name`,
// which must be free.
Result<std::optional<Folder>> copy_bundle(const Folder& from, std::string_view name, const Folder& to,
                                          std::string_view to_name);

}  // namespace vorle
