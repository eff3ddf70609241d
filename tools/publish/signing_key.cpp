#include "publish/signing_key.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/files.h"
#include "base/free_with.h"
#include "base/hex.h"

namespace vorle::publish {

namespace {

using BioFree = FreeWith<BIO_free>;
using MdCtxFree = FreeWith<EVP_MD_CTX_free>;
using SigFree = FreeWith<ECDSA_SIG_free>;

bool is_p256(EVP_PKEY* key) {
  char group[64] = {};
  std::size_t length = 0;
  return EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &length) == 1 &&
         std::strcmp(group, "prime256v1") == 0;
}

}  // namespace

std::string public_key_hex(EVP_PKEY* key) {
  unsigned char point[65];
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                      &length) != 1 ||
      length != sizeof point) {
    return {};
  }
  return encode_hex(std::span<const std::uint8_t>(point, length));
}

Result<std::string> generate_key(const std::string& path) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail("could not make a P-256 key pair");
  // The private half is created owner-only from the first byte on, never replacing a file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(path + ": " + last_os_error().message);
  if (::fchmod(fd.get(), 0600) != 0) return fail(path + ": " + last_os_error().message);
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("could not encode the private key");
  }
  char* pem = nullptr;
  long size = BIO_get_mem_data(out.get(), &pem);
  auto written = write_all(fd.get(), std::string_view(pem, static_cast<std::size_t>(size)));
  OPENSSL_cleanse(pem, static_cast<std::size_t>(size));
  if (!written.has_value()) return fail(path + ": " + written.error());
  return public_key_hex(key.get());
}

Result<Pkey> load_private_key(const std::string& path) {
  auto pem = read_small_file(path, 1 << 16);
  if (!pem.has_value()) return fail(path + ": " + pem.error());
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.value().data(), static_cast<int>(pem.value().size())));
  Pkey key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  OPENSSL_cleanse(pem.value().data(), pem.value().size());
  if (!key) return fail(path + ": not a PEM private key");
  if (!is_p256(key.get())) return fail(path + ": not a P-256 key");
  return key;
}

Result<std::string> sign_text(EVP_PKEY* key, const std::string& text) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t der_size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_size, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1) {
    return fail("could not sign the manifest");
  }
  std::string der(der_size, '\0');
  auto* der_bytes = reinterpret_cast<unsigned char*>(der.data());
  if (EVP_DigestSign(ctx.get(), der_bytes, &der_size,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    return fail("could not sign the manifest");
  }
  const unsigned char* cursor = der_bytes;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_size)));
  if (!sig) return fail("could not sign the manifest");
  unsigned char raw[64];
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32) {
    return fail("could not sign the manifest");
  }
  return encode_hex(raw);
}

}  // namespace vorle::publish
