#include "driver/commands.h"
#include "install/layout.h"

namespace vorle {

Result<bool> run_check(const std::string& origin, const std::string& channel) {
  (void)origin;
  (void)channel;
  auto layout = locate_install();
  if (!layout.has_value()) return layout.failure();
  return fail("checking for releases is not built yet");
}

}  // namespace vorle
