#pragma once

#include <string>
#include <string_view>

#include "release/manifest.h"

namespace vorle::test {

// The public key text (130 hex characters) of a committed test key: "release1",
// "release2", "development" or "stranger".
std::string test_public_key(const std::string& name);

// The r || s signature (128 hex characters) of the committed private key `name` over
// `text`, as a release is signed.
std::string sign_text(const std::string& name, std::string_view text);

// Sets the manifest's publisher to the key's public text and signs its signed text.
void sign_manifest(Manifest& manifest, const std::string& name);

// A manifest as the release service sends it: one JSON object, fields in order.
std::string manifest_json(const Manifest& manifest);

}  // namespace vorle::test
