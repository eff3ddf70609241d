#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorle {

// A release manifest as the release service sends it. Built once per check and never
// changed afterwards; text fields keep exactly what the JSON held.
struct Manifest {
  std::uint64_t sequence = 0;
  std::string platform;
  std::uint64_t size = 0;
  std::string sha256;
  std::string publisher;
  std::string signature;
  std::vector<std::string> retires;
  std::string channel;
};

inline constexpr std::size_t MANIFEST_LIMIT = 4096;
inline constexpr std::uint64_t FUTURE_ALLOWANCE = 300;
inline constexpr std::uint64_t PAYLOAD_MIN_SIZE = 1024;
inline constexpr std::uint64_t PAYLOAD_MAX_SIZE = 33554432;
inline constexpr std::string_view RELEASE_PLATFORM = "macos-arm64-controller";

// Reads and checks a manifest body for the check's channel ("" or "dev") at `now`
// (Unix seconds). Fails with "manifest too large", the JSON reader's description with
// " at line L column C", or "invalid manifest".
Result<Manifest> parse_manifest(std::string_view body, std::string_view channel, std::uint64_t now);

// The exact text the manifest's signature covers.
std::string signed_text(const Manifest& manifest);

}  // namespace vorle
