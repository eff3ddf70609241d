/*
 * Builds the code requirement text from the team that signed the running process and the
 * controller's bundle identifier.
 */
#include "bundle/code_requirement.h"

#include "base/built_in.h"
#include "platform/platform.h"

namespace vorle {

// For identifier "x" and team "T", this yields: =identifier "x" and anchor apple generic and
// certificate leaf[subject.OU] = "T".
std::string compose_requirement(std::string_view bundle_id, std::string_view team) {
  std::string text = "=identifier \"";
  text += bundle_id;
  text += "\" and anchor apple generic and certificate leaf[subject.OU] = \"";
  text += team;
  text += '"';
  return text;
}

Result<std::string> derive_code_requirement() {
  auto team = platform::running_team();
  if (!team.has_value()) return team.failure();
  // A successful query with no team means the process is unsigned or has no team, which is
  // reported as a plain failure.
  if (!team.value()) return fail("this program is not signed by a team");
  return compose_requirement(CONTROLLER_BUNDLE_ID, *team.value());
}

}  // namespace vorle
