/*
 * Makes and loads release keys that are held either in a PEM file or in a PKCS#11 token, and signs
 * manifest text with them. A file key is made with OpenSSL and written once, owner-only, to a new
 * file; loading reads it back and refuses any key that is not P-256. ReleaseKey::sign always
 * computes the SHA-256 digest itself and then hands that digest to the token or to sign_digest,
 * which turns OpenSSL's DER signature into a fixed 64-byte r || s. Buffers that held PEM text are
 * cleansed once they have been used.
 */
#include "publish/signing_key.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "base/files.h"
#include "base/free_with.h"
#include "base/hex.h"
#include "publish/pkcs11_uri.h"

namespace vorle::publish {

namespace {

using BioFree = FreeWith<BIO_free>;
using PkeyCtxFree = FreeWith<EVP_PKEY_CTX_free>;
using SigFree = FreeWith<ECDSA_SIG_free>;

// OpenSSL names the P-256 group "prime256v1". A group name that does not fit the 64-byte buffer
// makes the call fail, and then the key is refused.
bool is_p256(EVP_PKEY* key) {
  char group[64] = {};
  std::size_t length = 0;
  return EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &length) == 1 &&
         std::strcmp(group, "prime256v1") == 0;
}

// The uncompressed public point of a key, as 130 lower-case hex characters.
std::string public_key_hex(EVP_PKEY* key) {
  // An uncompressed P-256 point is 65 bytes (a prefix byte, 32 bytes of x and 32 of y), which is
  // 130 hex characters. Any other length gives an empty string.
  unsigned char point[65];
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                      &length) != 1 ||
      length != sizeof point) {
    return {};
  }
  return encode_hex(std::span<const std::uint8_t>(point, length));
}

Result<std::string> generate_file_key(const std::string& path) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail("could not make a P-256 key pair");
  // The private half is created owner-only from the first byte on, never replacing a file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(path + ": " + last_os_error().message);
  // The mode given to open is reduced by the umask, so with umask 0277 the file would be 0400;
  // fchmod sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail(path + ": " + last_os_error().message);
  // The PEM is built in a memory BIO so that the whole text sits in one buffer that can be wiped
  // after it is written.
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("could not encode the private key");
  }
  char* pem = nullptr;
  // The pointer is into the BIO's own buffer, so cleansing it wipes the PEM text held by the BIO.
  long size = BIO_get_mem_data(out.get(), &pem);
  auto written = write_all(fd.get(), std::string_view(pem, static_cast<std::size_t>(size)));
  // Wiped before the write result is checked, so the private key text is cleared on both the
  // failure path and the success path.
  OPENSSL_cleanse(pem, static_cast<std::size_t>(size));
  if (!written.has_value()) return fail(path + ": " + written.error());
  return public_key_hex(key.get());
}

Result<Pkey> load_file_key(const std::string& path) {
  // A key file larger than 65536 bytes is refused before it is parsed.
  auto pem = read_small_file(path, 1 << 16);
  if (!pem.has_value()) return fail(path + ": " + pem.error());
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.value().data(), static_cast<int>(pem.value().size())));
  Pkey key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  // The PEM text is cleansed before the parse result is checked, whatever the result.
  OPENSSL_cleanse(pem.value().data(), pem.value().size());
  if (!key) return fail(path + ": not a PEM private key");
  if (!is_p256(key.get())) return fail(path + ": not a P-256 key");
  return key;
}

// ECDSA over a digest with a key in memory, as r || s.
Result<std::array<std::uint8_t, 64>> sign_digest(EVP_PKEY* key, const std::array<std::uint8_t, 32>& digest) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  // A DER ECDSA signature over P-256 is at most 72 bytes, so 80 is enough.
  unsigned char der[80];
  std::size_t der_size = sizeof der;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), der, &der_size, digest.data(), digest.size()) != 1) {
    return fail("could not sign the manifest");
  }
  const unsigned char* cursor = der;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_size)));
  std::array<std::uint8_t, 64> raw;
  // BN_bn2binpad left-pads with zeros to 32 bytes, so an r or s with leading zero bytes still
  // fills its half; a value that does not fit returns -1 and is refused.
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32) {
    return fail("could not sign the manifest");
  }
  return raw;
}

}  // namespace

Result<std::string> generate_key(const std::string& where) {
  return is_pkcs11_uri(where) ? TokenKey::generate(where) : generate_file_key(where);
}

// For a token the name and public key come from TokenKey; for a file the path itself is the name,
// and the public key is taken from the loaded private key.
Result<ReleaseKey> ReleaseKey::open(const std::string& key) {
  ReleaseKey opened;
  if (is_pkcs11_uri(key)) {
    auto token = TokenKey::open(key);
    if (!token.has_value()) return token.failure();
    opened.public_hex_ = token.value().public_hex();
    opened.name_ = token.value().name();
    opened.token_ = std::move(token).value();
  } else {
    auto file = load_file_key(key);
    if (!file.has_value()) return file.failure();
    opened.file_ = std::move(file).value();
    opened.public_hex_ = public_key_hex(opened.file_.get());
    opened.name_ = key;
  }
  return opened;
}

Result<std::string> ReleaseKey::sign(const std::string& text) {
  std::array<std::uint8_t, 32> digest;
  unsigned int digest_size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &digest_size, EVP_sha256(), nullptr) != 1 ||
      digest_size != digest.size()) {
    return fail("could not hash the manifest");
  }
  // Both paths get the same 32-byte digest and give back 64 raw bytes.
  auto raw = token_ ? token_->sign_digest(digest) : sign_digest(file_.get(), digest);
  if (!raw.has_value()) return raw.failure();
  // 64 bytes give 128 hex characters.
  return encode_hex(raw.value());
}

}  // namespace vorle::publish
