#pragma once

#include <string>

namespace vorle {

// The code-signing tool must verify the candidate strictly against `requirement` before
// either Info.plist is read; then the epoch rule decides between the candidate and the
// bundle installed at `installed`.
bool verify_candidate(const std::string& requirement, const std::string& installed,
                      const std::string& candidate, bool arriving);

}  // namespace vorle
