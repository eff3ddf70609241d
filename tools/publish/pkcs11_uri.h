#pragma once

// PKCS#11 URIs (RFC 7512), as a release manager names a key pair held in a token:
//   pkcs11:token=release;object=release1?module-path=/usr/lib/softhsm/libsofthsm2.so&pin-source=file:/path
// Path attributes pick the token and the key pair, query attributes the module and the
// PIN. Values are percent-decoded.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorle::publish {

// The environment variables that stand in for the query attributes a URI leaves out.
inline constexpr const char* MODULE_VARIABLE = "VORLE_PKCS11_MODULE";
inline constexpr const char* PIN_VARIABLE = "VORLE_PKCS11_PIN";

// Whether a --key or keygen argument names a token rather than a file.
bool is_pkcs11_uri(std::string_view text);

struct Pkcs11Uri {
  // The token: every attribute given must equal the token's own field, padding removed.
  std::optional<std::string> token;         // its label
  std::optional<std::string> manufacturer;  // its manufacturer ID
  std::optional<std::string> model;
  std::optional<std::string> serial;
  // The key pair: both halves carry this label (CKA_LABEL), and this CKA_ID when given.
  std::string object;
  std::optional<std::string> id;
  std::optional<std::string> module_path;  // none: MODULE_VARIABLE
  std::optional<std::string> pin_file;     // from pin-source=file:...; none: PIN_VARIABLE
};

// Reads a URI that names a key pair (it must have `object`). An attribute this tool does
// not know, a repeated one, a bad percent escape and `pin-value` (a PIN has no place on a
// command line) are refused, each with one line.
Result<Pkcs11Uri> parse_pkcs11_uri(std::string_view text);

}  // namespace vorle::publish
