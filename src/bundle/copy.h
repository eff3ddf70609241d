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

// Makes the new, empty folder `name` of the open folder `folder`, for a copy to fill, and
// gives it open. Fails with the operating system's error text; `name` must be free.
Result<Folder> begin_copy(const Folder& folder, std::string_view name);

// Fills the copy's new top folder `top` with the bundle `name` of the open folder `from`,
// sealed as the check seals what it unpacks: new folders, every one below the top made
// read-only once filled; new files, created exclusively and without write permission (0444,
// or 0555 when the source has an execute bit); links as links. Nothing is followed, and file
// data is shared copy-on-write where the file system can. Each file is flushed as
// platform::flush_new_file says; make the tree durable with platform::flush_new_tree on `top`
// before anything names it.
//
// True once copied. False when the source is no bundle to copy: not a folder, holding
// something other than folders, files and links, nested deeper than a bundle goes,
// unreadable, or changed while it was read. Fails with the operating system's error text
// when the machine failed (a full disk, say). After false or a failure the caller removes
// what was filled in.
Result<bool> fill_copy(const Folder& from, std::string_view name, const Folder& top);

// begin_copy and fill_copy of the bundle `name` of `from` to the new entry `to_name` of
// `to`: the copy's top folder, open; nothing when the source is no bundle to copy. Either
// way, and on failure, nothing is left at `to_name` unless the copy is whole.
Result<std::optional<Folder>> copy_bundle(const Folder& from, std::string_view name, const Folder& to,
                                          std::string_view to_name);

}  // namespace vorle
