#pragma once

// Everything the updater trusts, compiled in when the build is configured. A test build
// is the same code linked against other values.

#include <array>
#include <string_view>

namespace vorle {

// Release public keys in rank order: a manifest may retire only keys of lower rank than
// its signer. Each is 130 lower-case hex characters, an uncompressed P-256 point.
extern const std::array<std::string_view, 2> RELEASE_KEYS;
// Trusted on the development channel only, and never allowed to retire a key.
extern const std::string_view DEVELOPMENT_KEY;
// The root certificate authorities the release service must chain to, as PEM text.
extern const std::string_view TRUSTED_ROOTS_PEM;
// Absolute paths of the system's code-signing tool and app opener.
extern const std::string_view CODESIGN_TOOL;
extern const std::string_view OPEN_TOOL;

inline constexpr std::string_view CONTROLLER_BUNDLE_ID = "com.vorle.remote";

}  // namespace vorle
