#pragma once

#include <string>

#include "base/result.h"

namespace vorle {

struct InstallLayout;

// The code-signing tool must verify the candidate strictly against the layout's
// requirement before either Info.plist is read; then the epoch rule decides. True or false
// is the verdict on the candidate. A tool that cannot be started or waited for gives no
// verdict: the result is the operating system's error, since the machine, not the
// release, failed.
Result<bool> verify_candidate(const InstallLayout& layout, const std::string& candidate, bool arriving);

}  // namespace vorle
