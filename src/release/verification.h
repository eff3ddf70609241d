#pragma once

// The trust decisions about a release. Each answers yes or no and fails closed: any
// doubt, including a library failure, is a no. None of them changes anything.

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/free_with.h"

namespace vorle {

struct Manifest;

inline constexpr std::uint64_t SEQUENCE_FLOOR = 1796500000;
inline constexpr std::string_view DEVELOPMENT_CHANNEL = "dev";

// Key texts are equal when they have the same length and match with the letters A-Z
// compared without regard to case. Every key comparison goes through here.
bool same_key(std::string_view a, std::string_view b);

// Whether a built-in key that may sign on the manifest's channel signed it: the
// development key only on "dev" and without retiring anything; a release key only when
// it is not in `retired` and the manifest retires nothing but release keys of lower
// rank than its own; and the signature must hold.
bool verify_release_signature(const Manifest& manifest, const std::vector<std::string>& retired);

// Keys to judge a manifest by; the updater always uses its built-in ones, while the
// publishing tool checks a site against the keys a build was configured with.
struct TrustedKeys {
  std::vector<std::string> release;  // in rank order
  std::string development;           // empty: none
};
bool verify_release_signature(const Manifest& manifest, const std::vector<std::string>& retired,
                              const TrustedKeys& keys);

// Whether `key` is the manifest's publisher and its ECDSA P-256 signature (r || s) over
// signed_text holds. A high-s signature holds like its low-s twin.
bool verify_with_key(const Manifest& manifest, std::string_view key);

// Whether a release of `sequence` is recent enough for `channel`: never below the floor,
// and while arriving on a channel never below the newest sequence examined there.
bool check_release_age(std::uint64_t sequence, std::string_view channel, bool arriving,
                       const std::map<std::string, std::uint64_t>& newest);

// SHA-256 over bytes that arrive in pieces, so a download can be hashed as it comes.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest as 64 lower-case hex characters; empty (a text that matches no manifest)
  // if the library failed at any step.
  std::string finish();

 private:
  std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>> context_;
  bool ok_ = false;
};

// Whether the payload has exactly the manifest's size and lower-case SHA-256 text.
bool payload_matches_manifest(const Manifest& manifest, std::string_view payload);
// The same for a payload that was hashed while it streamed in.
bool payload_matches_manifest(const Manifest& manifest, std::uint64_t length,
                              std::string_view sha256);

}  // namespace vorle
