#include "install/recovery.h"

#include "base/folder.h"
#include "bundle/candidate.h"
#include "install/install_record.h"
#include "install/layout.h"
#include "install/state.h"
#include "install/swap.h"
#include "install/watch.h"

namespace vorle {

namespace {

// The earlier app may come back only as the folder that was recorded, and only if it
// passes its check; otherwise the release that is in place stays.
Result<bool> earlier_app_usable(const InstallLayout& layout, const InstallRecord& record) {
  if (!candidate_is(layout, record.earlier)) return false;
  return verify_code_signature(layout.requirement, candidate_path(layout));
}

}  // namespace

Result<void> finish_interrupted_install(const InstallLayout& layout,
                                        std::optional<OpenerOutput> start,
                                        const InstallTimings& timings) {
  auto loaded = load_install_record(layout.update);
  if (!loaded.has_value()) return loaded.failure();
  if (!loaded.value()) return ok();
  const InstallRecord& record = *loaded.value();
  auto installed = installed_identity(layout);
  auto waiting = candidate_identity(layout);
  if (!installed.has_value()) return installed.failure();
  if (!waiting.has_value()) return waiting.failure();
  const bool release_waits = waiting.value() == record.release;

  if (installed.value() == record.earlier) {
    // The exchange never happened, or was taken back.
    if (release_waits && !record.taking_back) {
      // Killed before the exchange: the release was verified once and is checked again,
      // in full, by the install that puts it in place.
      State state = load_state(layout.update);
      auto restaged = restage_release(layout.update, state, record.retires, record.arriving);
      if (!restaged.has_value()) return restaged;
    } else if (release_waits) {
      layout.update.remove_tree(CANDIDATE_NAME);  // the release that did not start
    }
    remove_install_record(layout.update);
    return ok();
  }
  if (installed.value() != record.release) {
    // Something else is installed now: the record speaks of nothing that is here.
    remove_install_record(layout.update);
    return ok();
  }

  // The release is in place.
  const std::string executable = app_executable(layout);
  if (marker_file_confirms(layout.update, record.epoch)) {
    State state = load_state(layout.update);
    complete_install(layout, state, record);
    return ok();
  }
  if (!running_processes(executable).empty()) {
    // A release that still runs may yet confirm (it may well run a check first), but it is
    // watched, and stopped, only when there is an earlier app to take back.
    auto usable = earlier_app_usable(layout, record);
    if (!usable.has_value()) return usable.failure();
    if (!usable.value()) {
      remove_install_record(layout.update);
      return ok();
    }
    if (watch_start(layout.update, executable, record.epoch, timings)) {
      State state = load_state(layout.update);
      complete_install(layout, state, record);
      return ok();
    }
  }
  // Taken back, or kept when the earlier app cannot come back; the app is started either way.
  auto taken_back = take_back_release(layout, record, timings.kill_settle, start);
  if (!taken_back.has_value()) return taken_back.failure();
  return ok();
}

}  // namespace vorle
