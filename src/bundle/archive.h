#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/folder.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "bundle/plist.h"

namespace vorle {

inline constexpr std::size_t ENTRY_LIMIT = 1000;
inline constexpr std::size_t PATH_LIMIT = 1024;
inline constexpr std::uint64_t DATA_LIMIT = 33554432;

// One file of a release. `data` borrows from the payload when it came in binary form.
struct ArchiveEntry {
  std::string path;
  plist::Bytes data;
  bool executable = false;
};

// Decodes the payload and applies every rule that needs no file system: the entry count,
// the path, size and uniqueness rules, the required members. Fails with the
// property-list reader's message, "invalid archive", "invalid archive entry" or
// "incomplete bundle". The payload's own bytes take what its XML form decodes, so it is
// overwritten; the entries may borrow from it.
Result<std::vector<ArchiveEntry>> read_release_archive(std::span<char> payload);

// The checks of read_release_archive on entries already decoded. `refused` (if given)
// receives the index of the entry that broke a rule ("invalid archive entry"), or
// entries.size() when the entries pass or fail as a whole.
Result<void> validate_release_entries(const std::vector<ArchiveEntry>& entries,
                                      std::size_t* refused = nullptr);

// The open root of a tree that unpack_release wrote, whose files may not have reached the
// storage device yet. The root was opened before the first file was written, so waiting
// on it reports every write that failed on the way, which a descriptor opened later would
// miss.
struct UnpackedRelease {
  Folder root;
};

// Validates the payload's archive and writes its files into the new folder `target` of the
// open `folder`; nothing may stand at `target`, and no link is followed on the way. The
// tree is sealed (bundle/seal.h): files are read-only from their creation (0444, or 0555
// when executable), and every folder below `target` is made read-only once filled. The payload is taken, so that its memory is given back as soon as its files are
// written. Nothing may name `target` before make_durable has returned for it. Fails with
// the property-list reader's message, "invalid archive", "invalid archive entry",
// "incomplete bundle" or an operating-system error; a failure while writing leaves no
// `target` behind.
//
// On failure `machine_fault` (if given) tells whose fault it was. The release's own faults
// (a rule it breaks, names that collide on the disk) would come back on every try. The
// machine's (a full disk, an I/O error, no permission, a `target` in the way) say
// nothing about the release, which may well unpack on the next try.
Result<UnpackedRelease> unpack_release(std::string payload, const Folder& folder,
                                       const std::string& target, bool* machine_fault = nullptr);

// Waits until the unpacked files, their folders and the root's own name have reached the
// storage device, so a record that names the tree can never outlive it. The wait can be
// long: run it while another process works, right before something names the tree. Fails
// with the operating system's error text, also when a write of the tree failed.
Result<void> make_durable(const UnpackedRelease& unpacked);

}  // namespace vorle
