/*
 * Decides whether a release manifest and its payload may be trusted. verify_release_signature
 * picks the signing key from the manifest's publisher and channel and applies the rank and
 * retirement rules. It then hands off to verify_with_key, which turns the publisher's hex into a
 * P-256 public key and the 64-byte r || s into DER, hashes signed_text with SHA-256 and lets
 * OpenSSL check the signature. check_release_age, Sha256 and payload_matches_manifest judge the
 * sequence, size and bytes separately, and no state is shared beyond a single Sha256 object.
 */
#include "release/verification.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>

#include "base/built_in.h"
#include "base/free_with.h"
#include "base/hex.h"
#include "release/manifest.h"

namespace vorle {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using SignaturePtr = std::unique_ptr<ECDSA_SIG, FreeWith<ECDSA_SIG_free>>;

// Folds only ASCII A-Z, independent of the C locale, so key comparison cannot change with the
// environment.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The rank of a release key (its position in the release keys), or -1 for any other key.
int release_rank(const TrustedKeys& keys, std::string_view key) {
  // A linear scan where the first match wins: with release keys {K0, K1} a publisher written "k1"
  // gets rank 1, and a key listed twice takes its lower index.
  for (std::size_t i = 0; i < keys.release.size(); ++i) {
    if (same_key(keys.release[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// Reads 65 bytes as an uncompressed P-256 point. OpenSSL would also take the hybrid
// form (first byte 6 or 7), which no key text of ours uses.
PkeyPtr p256_public_key(std::array<std::uint8_t, 65>& point) {
  if (point[0] != 0x04) return nullptr;
  // A mutable array because OSSL_PARAM_construct_utf8_string takes a non-const char*; the size 0
  // makes OpenSSL measure the string itself.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  PkeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // Only the public part is selected for import; on failure `key` stays null, so nothing needs
  // freeing.
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);  // the import itself refuses a point that is not on the curve
}

// r || s as the DER structure that EVP_PKEY_verify takes; empty on failure.
std::vector<unsigned char> der_signature(const std::array<std::uint8_t, 64>& raw) {
  // Big-endian halves: bytes 0 to 31 become r and bytes 32 to 63 become s.
  BignumPtr r(BN_bin2bn(raw.data(), 32, nullptr));
  BignumPtr s(BN_bin2bn(raw.data() + 32, 32, nullptr));
  SignaturePtr signature(ECDSA_SIG_new());
  // The pointers are released only after set0 succeeds, so on every earlier exit the smart
  // pointers still free both numbers.
  if (!r || !s || !signature || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) return {};
  (void)r.release();  // the signature owns both numbers now
  (void)s.release();
  // The first call only measures; the second writes and advances `out`, and a length that differs
  // from the measured one is refused.
  int length = i2d_ECDSA_SIG(signature.get(), nullptr);
  if (length <= 0) return {};
  std::vector<unsigned char> der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  if (i2d_ECDSA_SIG(signature.get(), &out) != length) return {};
  return der;
}

}  // namespace

bool same_key(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lower(x) == lower(y); });
}

bool verify_release_signature(const Manifest& manifest, const std::vector<std::string>& retired) {
  // Built once on the first call, with release rank 0 for RELEASE_KEYS[0] and rank 1 for
  // RELEASE_KEYS[1].
  static const TrustedKeys built_in{{std::string(RELEASE_KEYS[0]), std::string(RELEASE_KEYS[1])},
                                    std::string(DEVELOPMENT_KEY)};
  return verify_release_signature(manifest, retired, built_in);
}

bool verify_release_signature(const Manifest& manifest, const std::vector<std::string>& retired,
                              const TrustedKeys& keys) {
  // Without the empty check, an empty publisher would equal an empty development key under
  // same_key.
  if (manifest.channel == DEVELOPMENT_CHANNEL && !keys.development.empty() &&
      same_key(manifest.publisher, keys.development)) {
    // The development key skips both `retired` and the rank rules entirely.
    return manifest.retires.empty() && verify_with_key(manifest, keys.development);
  }
  // A release key on "dev", or the development key on any other channel, is judged here by rank.
  int rank = release_rank(keys, manifest.publisher);
  if (rank < 0) return false;
  for (const std::string& key : retired) {
    if (same_key(key, manifest.publisher)) return false;
  }
  // Example: the rank-1 publisher may retire the rank-0 key, a rank-0 publisher may retire
  // nothing, and no key may retire itself, because its rank equals its own.
  for (const std::string& key : manifest.retires) {
    int retired_rank = release_rank(keys, key);
    if (retired_rank < 0 || retired_rank >= rank) return false;
  }
  return verify_with_key(manifest, keys.release[static_cast<std::size_t>(rank)]);
}

bool verify_with_key(const Manifest& manifest, std::string_view key) {
  // Repeated here so that verify_with_key also holds when it is called directly with any key.
  if (!same_key(manifest.publisher, key)) return false;
  std::array<std::uint8_t, 65> point;
  std::array<std::uint8_t, 64> raw_signature;
  if (!decode_hex(manifest.publisher, point) || !decode_hex(manifest.signature, raw_signature)) {
    return false;
  }
  PkeyPtr public_key = p256_public_key(point);
  // OpenSSL refuses r or s of 0 or not below the group order.
  std::vector<unsigned char> der = der_signature(raw_signature);
  if (!public_key || der.empty()) return false;

  // EVP_PKEY_verify checks a precomputed digest rather than hashing the text, so the hash is taken
  // here and named again with set_signature_md.
  std::string text = signed_text(manifest);
  unsigned char digest[32];
  unsigned int digest_length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1) {
    return false;
  }
  PkeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, public_key.get(), nullptr));
  return context && EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(context.get(), der.data(), der.size(), digest, digest_length) == 1;
}

bool check_release_age(std::uint64_t sequence, std::string_view channel, bool arriving,
                       const std::map<std::string, std::uint64_t>& newest) {
  // The floor applies whether or not the release is arriving.
  if (sequence < SEQUENCE_FLOOR) return false;
  if (!arriving) return true;
  auto found = newest.find(std::string(channel));
  // An unseen channel passes, and an equal sequence passes: if the newest is SEQUENCE_FLOOR + 100,
  // then + 99 fails and + 100 passes.
  return found == newest.end() || sequence >= found->second;
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // ok_ starts false when allocation or initialisation fails, so later update calls do nothing and
  // finish returns empty.
  ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
}

void Sha256::update(std::string_view bytes) {
  ok_ = ok_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1;
}

std::string Sha256::finish() {
  std::array<std::uint8_t, 32> digest;
  unsigned int length = 0;
  // Once ok_ is false it never becomes true again, because each step short-circuits on it.
  ok_ = ok_ && EVP_DigestFinal_ex(context_.get(), digest.data(), &length) == 1 && length == 32;
  if (!ok_) return {};
  // A second finish, or an update after finish, is therefore a no-op that yields an empty string.
  ok_ = false;  // a finished context takes no more bytes
  return encode_hex(digest);
}

bool payload_matches_manifest(const Manifest& manifest, std::string_view payload) {
  // Hashing is skipped when the size alone already rules the payload out.
  if (payload.size() != manifest.size) return false;
  Sha256 hash;
  hash.update(payload);
  return payload_matches_manifest(manifest, payload.size(), hash.finish());
}

bool payload_matches_manifest(const Manifest& manifest, std::uint64_t length,
                              std::string_view sha256) {
  // The empty check keeps a failed hash from matching a manifest whose sha256 text is empty.
  return length == manifest.size && !sha256.empty() && sha256 == manifest.sha256;
}

}  // namespace vorle
