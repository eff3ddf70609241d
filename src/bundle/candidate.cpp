#include "bundle/candidate.h"

#include <sys/wait.h>

#include "base/built_in.h"
#include "bundle/epoch.h"
#include "platform/platform.h"

namespace vorle {

Result<bool> verify_code_signature(const std::string& requirement, const Folder& folder,
                                   std::string_view name,
                                   const std::function<Result<void>()>& meanwhile) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return false;
  }
  // A name that begins with "-" would read as an option.
  std::string operand = name.starts_with('-') ? "./" + std::string(name) : std::string(name);
  auto verified = platform::spawn_and_wait(
      {std::string(CODESIGN_TOOL), "--verify", "--strict", "-R", requirement, operand},
      platform::Stream::inherit, platform::Stream::null, platform::Stream::null, meanwhile,
      folder.fd());
  if (!verified.has_value()) return verified.failure();
  int status = verified.value().status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Result<bool> verify_candidate(const std::string& requirement, const BundleEntry& installed,
                              const BundleEntry& candidate,
                              const std::function<Result<void>()>& meanwhile) {
  auto signed_by_team = verify_code_signature(requirement, candidate.folder, candidate.name, meanwhile);
  if (!signed_by_team.has_value() || !signed_by_team.value()) return signed_by_team;
  auto candidate_epoch = read_build_epoch(candidate.folder, candidate.name);
  if (!candidate_epoch.has_value()) return candidate_epoch.failure();
  auto installed_epoch = read_build_epoch(installed.folder, installed.name);
  if (!installed_epoch.has_value()) return installed_epoch.failure();
  return epoch_acceptable(candidate_epoch.value(), installed_epoch.value());
}

}  // namespace vorle
