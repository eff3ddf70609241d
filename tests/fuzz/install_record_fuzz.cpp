// Any bytes in the install record, which any process of the user can write: a record or
// nothing, never a crash; and whatever is read writes back to text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "install/install_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = vorle::parse_install_record(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record) return 0;
  std::string written = vorle::install_record_json(*record);
  auto again = vorle::parse_install_record(written);
  if (!again || vorle::install_record_json(*again) != written) std::abort();
  return 0;
}
