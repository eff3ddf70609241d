#include "install/recovery.h"

#include "base/folder.h"
#include "install/install_record.h"
#include "install/layout.h"
#include "install/state.h"
#include "install/swap.h"

namespace vorle {

Result<void> finish_interrupted_install(const InstallLayout& layout) {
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
  if (installed.value() == record.release) {
    // Whatever waits at the candidate's path goes with the record: the record alone says it
    // is the earlier app, and putting it back on that word is exactly what a forged record
    // would ask for.
    State state = load_state(layout.update);
    complete_install(layout, state, record);
    return ok();
  }
  // Something else is installed now: the record speaks of nothing that is here.
  remove_install_record(layout.update);
  return ok();
}

}  // namespace vorle
