// The publishing tool of a build without PKCS#11 (VORLE_PKCS11=OFF): keys come from files
// only, and a pkcs11: URI is refused with a line that says why.
#include "publish/token_key.h"

namespace vorle::publish {

namespace {

Failure absent() { return fail("this vorle-publish was built without PKCS#11 (VORLE_PKCS11=OFF)"); }

}  // namespace

struct TokenKey::Held {};

TokenKey::TokenKey(TokenKey&&) noexcept = default;
TokenKey& TokenKey::operator=(TokenKey&&) noexcept = default;
TokenKey::~TokenKey() = default;

Result<TokenKey> TokenKey::open(const std::string&) { return absent(); }
Result<std::string> TokenKey::generate(const std::string&) { return absent(); }
Result<std::array<std::uint8_t, 64>> TokenKey::sign_digest(const std::array<std::uint8_t, 32>&) {
  return absent();
}

}  // namespace vorle::publish
