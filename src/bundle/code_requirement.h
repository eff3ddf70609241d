#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vorle {

// The code requirement a candidate must meet: the controller's bundle identifier, a chain
// issued by Apple, and a leaf certificate of the signing team that signed this updater, as
// the kernel holds it for the running process, never as a path names it: the folders above
// the app may have changed by the time it is asked. Fails with the system's error when the
// kernel cannot be asked, or with "this program is not signed by a team".
Result<std::string> derive_code_requirement();

std::string compose_requirement(std::string_view bundle_id, std::string_view team);

}  // namespace vorle
