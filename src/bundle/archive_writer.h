#pragma once

// The binary property-list writer that release payloads are made with. It writes what
// the reader accepts and nothing it would refuse: one object per value (nothing shared),
// references and offsets in the fewest bytes that hold them.

#include <string>
#include <vector>

#include "bundle/archive.h"
#include "bundle/plist.h"

namespace vorle {

// The "bplist00" document of `value`. Text that is all ASCII is stored as 8-bit bytes,
// other valid UTF-8 as UTF-16; text that is not valid UTF-8 is stored byte for byte.
std::string write_binary_plist(const plist::Value& value);

// The payload of a release: a dictionary whose `entries` array holds one dictionary
// (`path`, `data`, `executable`) per file, in the order given.
std::string write_release_archive(const std::vector<ArchiveEntry>& entries);

}  // namespace vorle
