/*
 * Decides whether a downloaded bundle may replace the installed one. verify_code_signature runs
 * the code-signing tool inside the held folder on a single entry name. judge_bundle places that
 * run between two seal checks, with the build-epoch read before the second check, so the verdict
 * covers both readings. check_in_place runs the same tool and epoch read with no seal. may_replace
 * applies the epoch rule and checks the installed bundle only when its claimed epoch would block
 * the release. verify_candidate runs judge_bundle, then may_replace.
 */
#include "bundle/candidate.h"

#include <sys/wait.h>

#include <cerrno>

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
  // Only the exit status is used, so the tool's output and errors are discarded; its working
  // folder is the held folder's descriptor, which is why the bare operand resolves there.
  auto verified = platform::spawn_and_wait(
      {std::string(CODESIGN_TOOL), "--verify", "--strict", "-R", requirement, operand},
      platform::Stream::inherit, platform::Stream::null, platform::Stream::null, meanwhile,
      folder.fd());
  if (!verified.has_value()) return verified.failure();
  int status = verified.value().status;
  // A tool killed by a signal counts as a failed check (false), not as a machine failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Result<Judgement> judge_bundle(const std::string& requirement, const BundleEntry& bundle,
                               const std::function<Result<void>()>& meanwhile) {
  Judgement judgement;
  auto taken = take_seal(bundle.folder, bundle.name);
  if (!taken.has_value()) {
    // Not this user's to seal: it cannot be held still, so it cannot be trusted.
    const int err = taken.failure().os_code;
    // The default Judgement has passed == false, so a bundle owned by someone else is simply
    // refused.
    if (err == EPERM || err == EACCES) return judgement;
    return taken.failure();
  }
  // An empty result means no seal was taken; the judgement stays unpassed.
  if (!taken.value()) return judgement;
  judgement.seal = std::move(*taken.value());
  // A bundle that is not sealed is refused before the tool spends any time on it.
  auto sealed = still_sealed(bundle.folder, bundle.name, judgement.seal);
  if (!sealed.has_value()) return sealed.failure();
  if (!sealed.value()) return judgement;
  auto signed_by_team = verify_code_signature(requirement, bundle.folder, bundle.name, meanwhile);
  if (!signed_by_team.has_value()) return signed_by_team.failure();
  if (!signed_by_team.value()) return judgement;
  // The epoch is read before the second seal check so that the recheck covers this read as well as
  // the tool's.
  auto epoch = read_build_epoch(bundle.folder, bundle.name);
  if (!epoch.has_value()) return epoch.failure();
  // What the tool and the reader saw is what is there only if nothing changed since the seal.
  sealed = still_sealed(bundle.folder, bundle.name, judgement.seal);
  if (!sealed.has_value()) return sealed.failure();
  // The epoch is stored even when the recheck fails, but callers act on it only when passed is
  // true.
  judgement.passed = sealed.value();
  judgement.epoch = epoch.value();
  return judgement;
}

Result<Verdict> check_in_place(const std::string& requirement, const BundleEntry& bundle) {
  auto signed_by_team = verify_code_signature(requirement, bundle.folder, bundle.name);
  if (!signed_by_team.has_value()) return signed_by_team.failure();
  if (!signed_by_team.value()) return Verdict{};
  auto epoch = read_build_epoch(bundle.folder, bundle.name);
  if (!epoch.has_value()) return epoch.failure();
  return Verdict{true, epoch.value()};
}

Result<bool> may_replace(const std::string& requirement, const BundleEntry& installed,
                         std::uint64_t epoch, bool repairing) {
  auto claimed = read_build_epoch(installed.folder, installed.name);
  if (!claimed.has_value()) return claimed.failure();
  // This path needs no tool run: with candidate 5 and a claimed epoch of 3, it returns true at
  // once.
  if (epoch_acceptable(epoch, claimed.value(), repairing)) return true;
  auto verdict = check_in_place(requirement, installed);
  if (!verdict.has_value()) return verdict.failure();
  // Example: candidate 5 against an installed claim of 2^64-1. If the installed bundle fails its
  // check, the comparison is against 0, so 5 > 0 passes, and while repairing 5 != 0 && 5 >= 0 also
  // passes.
  return epoch_acceptable(epoch, verdict.value().passed ? verdict.value().epoch : 0, repairing);
}

Result<bool> verify_candidate(const std::string& requirement, const BundleEntry& installed,
                              const BundleEntry& candidate, bool repairing,
                              const std::function<Result<void>()>& meanwhile) {
  auto judged = judge_bundle(requirement, candidate, meanwhile);
  if (!judged.has_value()) return judged.failure();
  // A candidate that fails judgement is refused before the installed bundle is read at all.
  if (!judged.value().passed) return false;
  return may_replace(requirement, installed, judged.value().epoch, repairing);
}

}  // namespace vorle
