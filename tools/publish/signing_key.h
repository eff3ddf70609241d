#pragma once

#include <memory>
#include <optional>
#include <string>

#include <openssl/evp.h>

#include "base/free_with.h"
#include "base/result.h"
#include "publish/token_key.h"

namespace vorle::publish {

using Pkey = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;

// Makes a P-256 key pair and gives its public key as 130 hex characters. `where` is a path,
// to which the private half goes as PEM, mode 0600, never replacing a file; or a pkcs11:
// URI, whose token makes and keeps the pair (TokenKey::generate).
Result<std::string> generate_key(const std::string& where);

// A release key: a P-256 private key read from a PEM file, or a key pair held in a PKCS#11
// token that signs for this program.
class ReleaseKey {
 public:
  // `key` is a path or a pkcs11: URI. The failure names the file or the token, never what
  // the file holds nor the PIN.
  static Result<ReleaseKey> open(const std::string& key);

  // The public key as 130 lower-case hex characters, as a manifest names its publisher.
  const std::string& public_hex() const { return public_hex_; }
  // The file's path, or the key and its token: 'release1' in token 'release'.
  const std::string& name() const { return name_; }

  // An ECDSA P-256 signature over SHA-256 of `text`, as r||s in 128 lower-case hex
  // characters. The digest is computed here, whoever holds the key.
  Result<std::string> sign(const std::string& text);

 private:
  ReleaseKey() = default;
  Pkey file_;
  std::optional<TokenKey> token_;
  std::string public_hex_;
  std::string name_;
};

}  // namespace vorle::publish
