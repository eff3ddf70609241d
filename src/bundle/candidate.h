#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/folder.h"
#include "base/result.h"
#include "bundle/seal.h"

namespace vorle {

// A bundle as the entry `name` of an open folder: the code-signing tool is started in that
// folder and given the name, and its Info.plist is read through it, so no folder above it
// can send either elsewhere.
struct BundleEntry {
  const Folder& folder;
  std::string name;
};

// Whether the code-signing tool verifies the bundle `name` in `folder` strictly against
// `requirement`: true only when it exits normally with status 0. The tool starts in the
// held folder and is given the bare name ("./" before one that begins with "-", so that it
// cannot be taken for an option), so that no folder above, changed since it was opened,
// can point it elsewhere; a name that is not one entry of the folder is refused. A tool that
// cannot be started or waited for gives no verdict: the result is the operating system's
// error, since the machine, not the bundle, failed. `meanwhile`, if given, runs while the
// tool does; its failure gives no verdict either.
Result<bool> verify_code_signature(const std::string& requirement, const Folder& folder,
                                   std::string_view name,
                                   const std::function<Result<void>()>& meanwhile = {});

// The judgement of a bundle where it stands.
struct Judgement {
  bool passed = false;     // sealed, signed by the team, and unchanged while it was judged
  std::uint64_t epoch = 0;  // its build epoch, read while it was judged, when it passed
  Seal seal;               // taken before the tool read it; it still holds when it passed
};

// Judges `bundle`: it must be sealed (bundle/seal.h), pass the code-signing tool's strict
// check against `requirement`, and still be sealed, unchanged since before the tool read it,
// once its build epoch has been read as well. A bundle that cannot be sealed (another user
// owns it) does not pass. A failure is the machine's: the tool would not run, a folder or
// the Info.plist could not be read, or `meanwhile`, run while the tool does, failed.
Result<Judgement> judge_bundle(const std::string& requirement, const BundleEntry& bundle,
                               const std::function<Result<void>()>& meanwhile = {});

// The verdict on a bundle where it stands, without a seal: for a bundle the updater starts or
// believes but does not place, the installed app above all, which its user may have put
// there by hand and left writable.
struct Verdict {
  bool passed = false;      // the code-signing tool verified it strictly against the requirement
  std::uint64_t epoch = 0;  // its build epoch, read once the tool had passed it; 0 otherwise
};

// Runs the code-signing tool on `bundle` as verify_code_signature does, then reads its build
// epoch. A failure is the machine's: the tool would not run, or the Info.plist could not be
// read.
Result<Verdict> check_in_place(const std::string& requirement, const BundleEntry& bundle);

// Whether a release of build `epoch` may replace the bundle `installed` under the epoch rule
// (relaxed while `repairing`, see epoch_acceptable). An epoch counts only for a bundle that
// passes its check, so that no claim of one that failed (a build 2^64-1 written into a bundle
// that no longer verifies, say) keeps a sound release out for good: the installed Info.plist
// is taken at its word where that lets the release in, and where it would keep it out the
// installed bundle is checked first, and counts as a bundle without an epoch when it fails.
// A failure is the machine's, as for check_in_place.
Result<bool> may_replace(const std::string& requirement, const BundleEntry& installed,
                         std::uint64_t epoch, bool repairing);

// Judges the candidate, then holds it to the epoch rule against the `installed` bundle
// (may_replace). True or false is the verdict on the candidate; a failure is the machine's,
// as for judge_bundle and may_replace.
Result<bool> verify_candidate(const std::string& requirement, const BundleEntry& installed,
                              const BundleEntry& candidate, bool repairing,
                              const std::function<Result<void>()>& meanwhile = {});

}  // namespace vorle
