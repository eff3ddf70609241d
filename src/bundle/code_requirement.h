#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorle {

// The code requirement a candidate must meet: the controller's bundle identifier, a chain
// issued by Apple, and a leaf certificate of the signing team that signed this updater,
// whose executable is at `self` (the path the layout was found from, so that both speak of
// one file; it holds no line break). Fails with the system's error when the tool cannot
// run, or with "this program is not signed by a team".
Result<std::string> derive_code_requirement(const std::string& self);

// The team named by the first "TeamIdentifier=" line of the code-signing tool's report
// (its standard error), verbatim; nothing when there is no such line or it says
// "not set". Invalid UTF-8 in the report reads as U+FFFD.
std::optional<std::string> team_from_report(std::string_view report);

std::string compose_requirement(std::string_view bundle_id, std::string_view team);

}  // namespace vorle
