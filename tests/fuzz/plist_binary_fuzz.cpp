// Any bytes given to the binary reader are read or refused, and what it reads comes back
// unchanged through the writer.
#include <cstdlib>

#include "bundle/archive_writer.h"
#include "bundle/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto value = vorle::plist::parse_binary(doc);
  if (!value.has_value()) return 0;
  std::string written = vorle::write_binary_plist(value.value());
  auto back = vorle::plist::parse_binary(written);
  if (!back.has_value() || !(back.value() == value.value())) std::abort();
  return 0;
}
