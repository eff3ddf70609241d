#include "install/recovery.h"

#include "base/folder.h"
#include "bundle/candidate.h"
#include "install/install_record.h"
#include "install/layout.h"
#include "install/repair.h"
#include "install/state.h"
#include "install/swap.h"

namespace vorle {

namespace {

// A release that was killed on its way in goes back to wait at the candidate's path. One
// that cannot go back is let go, and so is the memory of having examined it, so that the
// next check fetches it again.
Result<void> stage_again(const InstallLayout& layout, const InstallRecord& record, bool beside) {
  State state = load_state(layout.update);
  if (beside && !move_back_to_update_folder(layout).has_value()) {
    layout.apps.remove_tree(beside_name(layout));
    state.examined.reset();
    return save_state(layout.update, state);
  }
  return restage_release(layout.update, state, record.retires, record.arriving);
}

}  // namespace

Result<Recovery> finish_interrupted_install(const InstallLayout& layout) {
  auto loaded = load_install_record(layout.update);
  if (!loaded.has_value()) return loaded.failure();
  const std::string beside = beside_name(layout);
  if (!loaded.value()) {
    // Beside the app, without a record, is only what a finished or failed install left.
    layout.apps.remove_tree(beside);
    return Recovery{};
  }
  const InstallRecord& record = *loaded.value();
  auto installed = installed_identity(layout);
  auto waiting = candidate_identity(layout);
  auto beside_it = beside_identity(layout);
  if (!installed.has_value()) return installed.failure();
  if (!waiting.has_value()) return waiting.failure();
  if (!beside_it.has_value()) return beside_it.failure();
  const bool release_waits = waiting.value() == record.release;
  const bool release_beside = beside_it.value() == record.release;

  Recovery recovery;
  if (installed.value() == record.earlier) {
    // The exchange never happened, or was taken back.
    if ((release_waits || release_beside) && !record.taking_back) {
      // Killed before the exchange: the release was verified once and is judged again, in
      // full, by the install that puts it in place.
      if (auto staged = stage_again(layout, record, release_beside); !staged.has_value()) {
        return staged.failure();
      }
    } else if (release_waits) {
      layout.update.remove_tree(CANDIDATE_NAME);  // the release that did not start
    }
  } else if (installed.value() == record.release) {
    // Nothing this run has not judged is kept: the bundle at the app's place is judged where
    // it stands before the install is made final on the record's word.
    auto judged = judge_bundle(layout.requirement, installed_entry(layout));
    if (!judged.has_value()) return judged.failure();
    if (judged.value().passed) {
      // Whatever waits beside the app goes with the record: the record alone says it is the
      // earlier app, and putting it back on that word is exactly what a forged record would
      // ask for.
      State state = load_state(layout.update);
      complete_install(layout, state, record);
      return recovery;
    }
    request_repair(layout.update);
    recovery.app_failed_check = true;
  }
  // Otherwise something else is installed now: the record speaks of nothing that is here.
  remove_install_record(layout.update);
  layout.apps.remove_tree(beside);
  return recovery;
}

}  // namespace vorle
