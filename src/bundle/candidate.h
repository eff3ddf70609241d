#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace vorle {

// The code-signing tool must verify the candidate strictly against `requirement` before
// either Info.plist is read; then the epoch rule decides between the candidate and the
// bundle installed at `installed`. True or false is the verdict on the candidate. A tool
// that cannot be started or waited for gives no verdict: the result is the operating
// system's error, since the machine, not the release, failed. `meanwhile`, if given, runs
// while the tool does; its failure gives no verdict either.
Result<bool> verify_candidate(const std::string& requirement, const std::string& installed,
                              const std::string& candidate, bool arriving,
                              const std::function<Result<void>()>& meanwhile = {});

}  // namespace vorle
