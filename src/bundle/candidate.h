#pragma once

#include <functional>
#include <string>

#include "base/folder.h"
#include "base/result.h"

namespace vorle {

// A bundle as the entry `name` of an open folder, through which its Info.plist is read, and
// the path that names the same place for the code-signing tool.
struct BundleEntry {
  const Folder& folder;
  std::string name;
  std::string path;
};

// Whether the code-signing tool verifies `bundle` strictly against `requirement`: true
// only when it exits normally with status 0. A tool that cannot be started or waited for
// gives no verdict: the result is the operating system's error, since the machine, not
// the bundle, failed. `meanwhile`, if given, runs while the tool does; its failure gives
// no verdict either.
Result<bool> verify_code_signature(const std::string& requirement, const std::string& bundle,
                                   const std::function<Result<void>()>& meanwhile = {});

// The code signature must pass before either Info.plist is read; then the epoch rule
// decides between the candidate and the `installed` bundle. True or false
// is the verdict on the candidate; a failure is the machine's (the tool would not run, an
// Info.plist could not be read, or `meanwhile`, run while the tool does, failed), never one.
Result<bool> verify_candidate(const std::string& requirement, const BundleEntry& installed,
                              const BundleEntry& candidate,
                              const std::function<Result<void>()>& meanwhile = {});

}  // namespace vorle
