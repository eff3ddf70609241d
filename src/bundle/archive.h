#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vorle {

// Validates the payload's archive and writes its files into `target`, which must not
// exist. Fails with the property-list reader's message, "invalid archive",
// "invalid archive entry", "incomplete bundle" or an operating-system error; a failure
// while writing leaves no `target` behind.
Result<void> unpack_release(std::string_view payload, const std::string& target);

}  // namespace vorle
