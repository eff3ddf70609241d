#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace vorle {

// Looks for a newer release on the channel and stages it. True ("ready") when, at the
// end, a release is staged and its candidate bundle is in place.
Result<bool> run_check(const std::string& origin, const std::string& channel);

// Waits for the controller to quit, puts the staged release in place, and keeps it only
// when it confirms its start; otherwise the earlier app comes back.
Result<void> run_install(std::int32_t pid);

}  // namespace vorle
