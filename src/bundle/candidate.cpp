#include "bundle/candidate.h"

#include <sys/wait.h>

#include "base/built_in.h"
#include "bundle/epoch.h"
#include "platform/platform.h"

namespace vorle {

Result<bool> verify_candidate(const std::string& requirement, const std::string& installed,
                              const std::string& candidate, bool arriving,
                              const std::function<Result<void>()>& meanwhile) {
  auto verified = platform::spawn_and_wait(
      {std::string(CODESIGN_TOOL), "--verify", "--strict", "-R", requirement, candidate},
      platform::Stream::inherit, platform::Stream::null, platform::Stream::null, meanwhile);
  if (!verified.has_value()) return verified.failure();
  int status = verified.value().status;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::uint64_t candidate_epoch = read_build_epoch(candidate);
  return epoch_acceptable(candidate_epoch, read_build_epoch(installed), arriving);
}

}  // namespace vorle
