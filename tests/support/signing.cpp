/*
 * Produces signatures and manifest JSON from the committed test keys under tests/keys, for tests
 * of the updater and vorle-publish. sign_text signs with ECDSA over SHA-256 through OpenSSL and
 * converts the DER signature into fixed-width r and s. sign_manifest combines that with
 * test_public_key, and manifest_json serializes the result.
 */
#include "support/signing.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "base/free_with.h"
#include "base/hex.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace vorle::test {

namespace {

// Only double quotes and backslashes get a backslash: a"b becomes "a\"b".
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string test_public_key(const std::string& name) {
  std::string text = read_file(source_path("tests/keys/" + name + ".pub"));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string sign_text(const std::string& name, std::string_view text) {
  std::string pem = read_file(source_path("tests/keys/" + name + ".pem"));
  std::unique_ptr<BIO, FreeWith<BIO_free>> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>> context(EVP_MD_CTX_new());
  std::size_t length = 0;
  // The first EVP_DigestSign call, given no output buffer, only reports the largest possible
  // signature size, so that the buffer can be allocated.
  if (!key || !context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1) {
    ADD_FAILURE() << "cannot sign with " << name;
    return {};
  }
  std::string der(length, '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  EVP_DigestSign(context.get(), out, &length, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  const unsigned char* in = out;
  std::unique_ptr<ECDSA_SIG, FreeWith<ECDSA_SIG_free>> signature(
      d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(length)));
  std::uint8_t raw[64];
  // BN_bn2binpad left-pads each number to 32 bytes, so a short r or s still fills its half. Any
  // other count means the number did not fit.
  if (!signature || BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), raw + 32, 32) != 32) {
    ADD_FAILURE() << "cannot read the signature of " << name;
    return {};
  }
  return encode_hex(raw);
}

void sign_manifest(Manifest& manifest, const std::string& name) {
  // The publisher is set before signing, so the signed text is taken from the manifest as it will
  // be sent.
  manifest.publisher = test_public_key(name);
  manifest.signature = sign_text(name, signed_text(manifest));
}

std::string manifest_json(const Manifest& m) {
  std::string retires;
  // Keys are joined with commas: keys a and b give "a","b", and no keys give an empty array.
  for (const std::string& key : m.retires) retires += (retires.empty() ? "" : ",") + quoted(key);
  return "{\"sequence\":" + std::to_string(m.sequence) + ",\"platform\":" + quoted(m.platform) +
         ",\"size\":" + std::to_string(m.size) + ",\"sha256\":" + quoted(m.sha256) +
         ",\"publisher\":" + quoted(m.publisher) + ",\"signature\":" + quoted(m.signature) +
         ",\"retires\":[" + retires + "],\"channel\":" + quoted(m.channel) + "}";
}

}  // namespace vorle::test
