#pragma once

// The record of an exchange in flight. It is written before the install unstages its
// release and removed only once the install is final or taken back, so the next run can
// finish what a killed one began: stage the release again when the exchange never
// happened, or make the install final when the release in place passes its check.
// Any process of the user can write it, so it is only ever a claim to check against the
// folders themselves, never a reason to trust a bundle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorle {

class Folder;
struct InstallLayout;

// Which folder an entry names: an exchange moves folders without changing them, so each
// bundle is found by this wherever it sits. Only the inode is kept: the device number can
// change with a restart (macOS numbers disks as it finds them), so a folder is taken to be
// on the update folder's volume as it is now, and one elsewhere has no identity here.
struct FolderIdentity {
  std::uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

struct InstallRecord {
  std::uint64_t epoch = 0;           // the release's build epoch, as the start marker must hold it
  FolderIdentity release;            // the copy of the release, made beside the app
  FolderIdentity earlier;            // the earlier app's folder, taken at the app's place
  bool arriving = false;             // the state's flag before the install took the release
  std::vector<std::string> retires;  // keys to retire once it has started
  bool taking_back = false;          // set before the earlier app is exchanged back
};

inline constexpr std::string_view INSTALL_RECORD_FILE = "installing";
inline constexpr std::string_view INSTALL_RECORD_NEXT_FILE = "installing.next";

// The identity of the folder `name` of `folder`, a link not followed; nothing when no folder
// is there (a link, say) or it lies on another volume than the open update folder `update`. Fails with
// the operating system's error text when the system cannot tell.
Result<std::optional<FolderIdentity>> folder_identity(const Folder& update, const Folder& folder,
                                                      std::string_view name);
// folder_identity of the installed app, of the candidate's entry and of the entry beside
// the app.
Result<std::optional<FolderIdentity>> installed_identity(const InstallLayout& layout);
Result<std::optional<FolderIdentity>> candidate_identity(const InstallLayout& layout);
Result<std::optional<FolderIdentity>> beside_identity(const InstallLayout& layout);

// The record's exact bytes: one JSON object without white space. A record of the earlier
// form, whose identities also held a "device", still reads; the device is ignored.
std::string install_record_json(const InstallRecord& record);

// The record's bytes read as a record; nothing when they are not one.
std::optional<InstallRecord> parse_install_record(std::string_view bytes);

// Writes the record whole (temporary file, full flush, rename) and flushes the update
// folder, so that it is on the medium before anything it covers can be. Fails with the
// operating system's error text.
Result<void> save_install_record(const Folder& update, const InstallRecord& record);

// The record, or nothing when there is none. What is not a whole record (a link, a folder,
// a fifo, an oversized or damaged file, one this user may not read) is removed and counts
// as none, so that nobody can stall every later run with it. Fails, keeping the file, only
// when the machine failed the read (an I/O error, say), so that a passing fault does not
// forget an exchange in flight.
Result<std::optional<InstallRecord>> load_install_record(const Folder& update);

// Removes whatever stands at the record's name (a folder as a tree) and fully flushes the
// update folder, so that no later step (deleting the earlier app, above all) reaches the
// medium before the removal does; errors are ignored (a record that comes back is judged
// again, to the same end).
void remove_install_record(const Folder& update);

}  // namespace vorle
