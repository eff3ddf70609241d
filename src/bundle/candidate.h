#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/folder.h"
#include "base/result.h"

namespace vorle {

// A bundle as the entry `name` of an open folder: the place it is judged and read at.
struct BundleEntry {
  const Folder& folder;
  std::string name;
};

// Whether the code-signing tool verifies the bundle `name` in `folder` strictly against
// `requirement`: true only when it exits normally with status 0. The tool starts in the
// held folder and is given the bare name, so that no folder above, changed since it was
// opened, can point it elsewhere; a name that is not one entry of the folder is refused.
// A tool that cannot be started or waited for gives no verdict: the result is the
// operating system's error, since the machine, not the bundle, failed. `meanwhile`, if
// given, runs while the tool does; its failure gives no verdict either.
Result<bool> verify_code_signature(const std::string& requirement, const Folder& folder,
                                   std::string_view name,
                                   const std::function<Result<void>()>& meanwhile = {});

// The code signature must pass before either Info.plist is read; then the epoch rule
// decides between the candidate and the `installed` bundle. True or false
// is the verdict on the candidate; a failure is the machine's (the tool would not run, an
// Info.plist could not be read, or `meanwhile`, run while the tool does, failed), never one.
Result<bool> verify_candidate(const std::string& requirement, const BundleEntry& installed,
                              const BundleEntry& candidate,
                              const std::function<Result<void>()>& meanwhile = {});

}  // namespace vorle
