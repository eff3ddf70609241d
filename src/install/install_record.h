#pragma once

// The record of an exchange in flight. Between the exchange that puts a release in place
// and the step that makes it final or takes it back, the only copy of the earlier app
// sits at the candidate's path; this record, written before the exchange and removed only
// once the install is final, lets the next run finish what a killed install began.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace vorle {

// Which folder a path names: the exchange moves folders without changing them, so the
// release is found by this wherever it sits.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

struct InstallRecord {
  std::uint64_t epoch = 0;             // the release's build epoch, as the start marker must hold it
  FolderIdentity release;              // the release's folder, taken at the candidate's path
  std::vector<std::string> retires;    // keys to retire once it has started
};

inline constexpr std::string_view INSTALL_RECORD_FILE = "installing";
inline constexpr std::string_view INSTALL_RECORD_NEXT_FILE = "installing.next";

// The identity of what `path` names, a link not followed; nothing when nothing is there.
// Fails with the operating system's error text when the system cannot tell.
Result<std::optional<FolderIdentity>> folder_identity(const std::string& path);
// Whether `path` names the folder `identity`; false when nothing is there or it is
// another.
bool is_folder(const std::string& path, const FolderIdentity& identity);

// The record's exact bytes: one JSON object without white space.
std::string install_record_json(const InstallRecord& record);

// Writes the record whole (temporary file, full flush, rename) and flushes the update
// folder, so that it is on the medium before the exchange can be. Fails with the
// operating system's error text.
Result<void> save_install_record(const std::string& update_dir, const InstallRecord& record);

// The record, or nothing when there is none. A file that cannot be read fails with the
// operating system's error text, so that the exchange it may stand for is not forgotten
// on a passing fault. A file that does not read as a record (which a whole write never
// leaves) is removed and counts as none.
Result<std::optional<InstallRecord>> load_install_record(const std::string& update_dir);

// Removes the record once the install is final, and flushes the update folder so that
// no later change reaches the medium before the removal; errors are ignored (a record
// that comes back is finished again, to the same end).
void remove_install_record(const std::string& update_dir);

}  // namespace vorle
