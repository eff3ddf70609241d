#pragma once

#include <string>

namespace vorle {

struct InstallLayout;

// The code-signing tool must verify the candidate strictly against the layout's
// requirement before either Info.plist is read; then the epoch rule decides.
bool verify_candidate(const InstallLayout& layout, const std::string& candidate, bool arriving);

}  // namespace vorle
