#include "driver/commands.h"
#include "install/layout.h"

namespace vorle {

Result<void> run_install(std::int32_t pid) {
  (void)pid;
  auto layout = locate_install();
  if (!layout.has_value()) return layout.failure();
  return fail("installing releases is not built yet");
}

}  // namespace vorle
