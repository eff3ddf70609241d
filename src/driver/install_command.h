#pragma once

// The install command's steps with their timings open, so that tests can wait briefly.
// run_install (commands.h) is these with the product's timings.

#include <cstdint>

#include "base/result.h"
#include "install/timing.h"

namespace vorle {

struct InstallLayout;

// Everything run_install does once the layout is located and the lock held.
Result<void> install_release(const InstallLayout& layout, std::int32_t pid,
                             const InstallTimings& timings = {});

}  // namespace vorle
