// Any bytes from the network: a manifest or one line of message, never a crash, a read
// past the input or unbounded work.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "release/manifest.h"
#include "release/verification.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  bool dev = size > 0 && (data[0] & 1);
  auto parsed = vorle::parse_manifest(body, dev ? "dev" : "", 1800000000);
  if (!parsed.has_value()) {
    if (parsed.error().empty() || parsed.error().find('\n') != std::string::npos) std::abort();
    return 0;
  }
  (void)vorle::signed_text(parsed.value());
  (void)vorle::verify_release_signature(parsed.value(), {});
  return 0;
}
