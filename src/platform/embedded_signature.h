#pragma once

// Linux keeps no code signature for a running program. So in the test and demo build an
// executable carries its own at its end, as a Mach-O file carries its signature: the
// stand-in code-signing tool writes it, and the Linux seam reads it back for the running
// updater. The trailer is three lines,
//   "vorle-embedded-signature 1\n" "identifier <id>\n" "team <team>\n"
// then their length in bytes as exactly 8 decimal digits, the file's last bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorle::platform {

struct EmbeddedSignature {
  std::string identifier;
  std::string team;         // "-" for an ad-hoc signature
  std::uint64_t start = 0;  // where the trailer begins: the size of the file without it
};

// The trailer that signs a file for `identifier` and `team`; neither may be empty or hold a
// line break.
std::string embedded_signature_trailer(std::string_view identifier, std::string_view team);

// The signature at the end of the open regular file `fd`, read with two reads of at most a
// few kilobytes whatever the file holds; nothing when it carries none or a damaged one.
// Fails with the system's error when the file cannot be read.
Result<std::optional<EmbeddedSignature>> read_embedded_signature(int fd);

}  // namespace vorle::platform
