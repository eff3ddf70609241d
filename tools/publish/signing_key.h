#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>

#include "base/free_with.h"
#include "base/result.h"

namespace vorle::publish {

using Pkey = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;

// Makes a P-256 key pair and writes its private half to `path` as PEM, mode 0600,
// refusing to replace an existing file. Gives the public key as 130 hex characters.
Result<std::string> generate_key(const std::string& path);

// Reads a P-256 private key from a PEM file. The failure names the file, never its content.
Result<Pkey> load_private_key(const std::string& path);

// The uncompressed public point of a key, as 130 lower-case hex characters.
std::string public_key_hex(EVP_PKEY* key);

// An ECDSA P-256 signature over SHA-256 of `text`, as r||s in 128 lower-case hex characters.
Result<std::string> sign_text(EVP_PKEY* key, const std::string& text);

}  // namespace vorle::publish
