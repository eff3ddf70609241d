// Any bytes in the state file: a state or nothing, never a crash; and whatever is read
// writes back to text that reads as the same state.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "install/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state = vorle::parse_state(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  std::string written = vorle::state_json(*state);
  auto again = vorle::parse_state(written);
  if (!again || vorle::state_json(*again) != written) std::abort();
  return 0;
}
