#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace vorle::publish {

struct ReleaseOptions {
  std::string key;  // a PEM file, or a pkcs11: URI
  std::string bundle;
  std::string site;
  std::string channel;  // "" or "dev"
  std::vector<std::string> retires;
  std::optional<std::uint64_t> sequence;  // default: now
};

// Packs the bundle, signs its manifest and lays both out in the site folder. Gives the
// manifest text.
Result<std::string> publish_release(const ReleaseOptions& options);

// Where the site keeps a channel's manifest and a payload.
std::string manifest_file(const std::string& site, const std::string& channel);
std::string payload_file(const std::string& site, const std::string& sha256);

}  // namespace vorle::publish
