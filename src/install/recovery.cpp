#include "install/recovery.h"

#include "base/folder.h"
#include "bundle/candidate.h"
#include "install/install_record.h"
#include "install/layout.h"
#include "install/repair.h"
#include "install/state.h"
#include "install/swap.h"

namespace vorle {

Result<Recovery> finish_interrupted_install(const InstallLayout& layout) {
  auto loaded = load_install_record(layout.update);
  if (!loaded.has_value()) return loaded.failure();
  Recovery recovery;
  if (loaded.value()) {
    const InstallRecord& record = *loaded.value();
    auto installed = installed_identity(layout);
    if (!installed.has_value()) return installed.failure();
    if (installed.value() == record.earlier) {
      // The exchange never happened, or was taken back at once: the copy beside the app never
      // ran, and the staged release it was made of waits at the candidate's path. It is staged
      // again, and the install that puts it in place copies and judges it anew.
      auto waiting = layout.update.look_up(CANDIDATE_NAME);
      if (!waiting.has_value()) return waiting.failure();
      if (!record.taking_back && waiting.value() && waiting.value()->is_folder) {
        State state = load_state(layout.update);
        if (auto staged = restage_release(layout.update, state, record.retires, record.arriving);
            !staged.has_value()) {
          return staged.failure();
        }
      } else {
        layout.update.remove_tree(CANDIDATE_NAME);
      }
    } else if (installed.value() == record.release) {
      // Nothing this run has not checked is kept: the bundle at the app's place is checked
      // where it stands before the install is made final on the record's word.
      auto verdict = check_in_place(layout.requirement, installed_entry(layout));
      if (!verdict.has_value()) return verdict.failure();
      if (verdict.value().passed) {
        // Whatever waits beside the app goes with the record: the record alone says it is the
        // earlier app, and putting it back on that word is exactly what a forged record would
        // ask for.
        State state = load_state(layout.update);
        complete_install(layout, state, record);
        return recovery;
      }
      request_repair(layout.update);
      recovery.app_failed_check = true;
      layout.update.remove_tree(CANDIDATE_NAME);
    }
    // Otherwise something else is installed now: the record speaks of nothing that is here.
    remove_install_record(layout.update);
  }
  // Beside the app, without a record, is only what a finished or failed install left.
  if (auto cleared = clear_beside_app(layout); !cleared.has_value()) return cleared.failure();
  return recovery;
}

}  // namespace vorle
