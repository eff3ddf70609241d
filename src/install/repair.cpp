/*
 * A repair request is an empty file in the update folder. Asking for a repair also clears the
 * examined and staged release from the saved state. The file's presence answers the query, and
 * ending the repair removes it.
 */
#include "install/repair.h"

#include "install/layout.h"
#include "install/state.h"
#include "platform/platform.h"

namespace vorle {

namespace {
constexpr std::string_view REPAIR_NEXT_FILE = "repair.next";
}

void request_repair(const Folder& update) {
  State state = load_state(update);
  // Forgetting the examined release lets the next check fetch and stage that same release again.
  state.examined.reset();
  state.staged.reset();
  (void)save_state(update, state);
  (void)update.write_file(REPAIR_FILE, REPAIR_NEXT_FILE, "", 0666, platform::full_fsync);
}

bool repair_requested(const Folder& update) {
  auto found = update.look_up(REPAIR_FILE);
  return found.has_value() && found.value().has_value();
}

void end_repair(const Folder& update) { update.remove_tree(REPAIR_FILE); }

}  // namespace vorle
