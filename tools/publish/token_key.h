#pragma once

// A release key pair held in a PKCS#11 token, named by a pkcs11: URI. The private half never
// leaves the token: this program computes the digest and the token signs it.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace vorle::publish {

class TokenKey {
 public:
  // Loads the module, finds the one token and the one key pair the URI names (a private
  // and a public key under its label), logs in, and checks that the pair is P-256. Each
  // failure is one line that names what is wrong; the PIN is never part of one.
  static Result<TokenKey> open(const std::string& uri);

  // Makes a P-256 key pair in the token under the URI's label: the private half stays in
  // the token, sensitive, never extractable and usable only to sign. Refuses a label that
  // an object of the token already has. Gives the public key as 130 hex characters.
  static Result<std::string> generate(const std::string& uri);

  TokenKey(TokenKey&&) noexcept;
  TokenKey& operator=(TokenKey&&) noexcept;
  ~TokenKey();

  // The public half's uncompressed point, as 130 lower-case hex characters.
  const std::string& public_hex() const { return public_hex_; }
  // The key and its token, as messages name them: 'release1' in token 'release'.
  const std::string& name() const { return name_; }

  // The token's ECDSA signature over a SHA-256 digest, as r || s. The caller checks it
  // against the public half: this is the token's word only.
  Result<std::array<std::uint8_t, 64>> sign_digest(const std::array<std::uint8_t, 32>& digest);

 private:
  struct Held;
  TokenKey(std::unique_ptr<Held> held, std::string public_hex, std::string name);
  std::unique_ptr<Held> held_;
  std::string public_hex_;
  std::string name_;
};

}  // namespace vorle::publish
