#include "bundle/code_requirement.h"

#include "base/built_in.h"
#include "base/utf8.h"
#include "platform/platform.h"

namespace vorle {

namespace {
constexpr std::string_view TEAM_PREFIX = "TeamIdentifier=";
}

std::optional<std::string> team_from_report(std::string_view report) {
  std::string text = utf8_lossy(report);
  std::string_view rest(text);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= TEAM_PREFIX.size() && line.starts_with(TEAM_PREFIX)) {
      std::string_view team = line.substr(TEAM_PREFIX.size());
      if (team == "not set") return std::nullopt;
      return std::string(team);
    }
  }
  return std::nullopt;
}

std::string compose_requirement(std::string_view bundle_id, std::string_view team) {
  std::string text = "=identifier \"";
  text += bundle_id;
  text += "\" and anchor apple generic and certificate leaf[subject.OU] = \"";
  text += team;
  text += '"';
  return text;
}

Result<std::string> derive_code_requirement(const std::string& self) {
  auto report = platform::spawn_and_wait({std::string(CODESIGN_TOOL), "-dv", self},
                                         platform::Stream::null, platform::Stream::capture,
                                         platform::Stream::capture);
  if (!report.has_value()) return report.failure();
  auto team = team_from_report(report.value().errors);
  if (!team) return fail("this program is not signed by a team");
  return compose_requirement(CONTROLLER_BUNDLE_ID, *team);
}

}  // namespace vorle
