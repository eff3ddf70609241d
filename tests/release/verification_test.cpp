/*
 * Tests for release-manifest verification: case-blind key comparison, signatures from built-in
 * keys with per-channel limits and key retirement, signature scalar ranges and public-key form,
 * sequence age rules, and payload size and digest matching. Most tests build manifests through
 * manifest_signed_by, which fills fixed fields and signs them with a named test key. They then
 * change one field, or run a table of cases with each row under SCOPED_TRACE so a failure names
 * its row. The last test parses a committed manifest and a forgery from tests/release/data, so
 * verification is also exercised on files rather than only on manifests built here.
 */
#include "release/verification.h"

#include <gtest/gtest.h>

#include <array>

#include "base/hex.h"
#include "release/manifest.h"
#include "support/signing.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace vorle {
namespace {

// Digest shared by manifest_signed_by and the payload test, whose last check asserts that a Sha256
// given no bytes finishes with exactly this text.
const std::string EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The order of the P-256 group.
const std::string ORDER = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// Fixes sequence, platform, size and digest, takes channel and retired keys from the caller, and
// signs last so the signature is taken over every field set before it;
// RefusesAnyChangeToASignedField relies on a later change to any of them breaking verification.
Manifest manifest_signed_by(const std::string& key, const std::string& channel = "",
                            std::vector<std::string> retires = {}) {
  Manifest m;
  m.sequence = 1796500000;
  m.platform = "macos-arm64-controller";
  m.size = 2048;
  m.sha256 = EMPTY_SHA256;
  m.retires = std::move(retires);
  m.channel = channel;
  test::sign_manifest(m, key);
  return m;
}

std::string upper(std::string text) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 0x7f; only ASCII letters
  // change.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// (a - b) as 64 hex digits, for a > b of 64 hex digits each.
std::string subtract_hex(const std::string& a, const std::string& b) {
  // Big-endian 32-byte subtraction from the least significant byte (index 31) upward, borrowing
  // from the next byte whenever one goes negative. Example: 0x0100 - 0x0001 gives low byte 0 - 1 -
  // 0 = -1, stored as 255 with borrow 1, then high byte 1 - 0 - 1 = 0, so 0x00ff.
  std::array<std::uint8_t, 32> x, y;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(decode_hex(a, x) && decode_hex(b, y));
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int digit = x[i] - y[i] - borrow;
    borrow = digit < 0;
    x[i] = static_cast<std::uint8_t>(digit + 256 * borrow);
  }
  return encode_hex(x);
}

TEST(SameKey, ComparesLettersWithoutCaseAndLengthExactly) {
  EXPECT_TRUE(same_key("04abCD", "04ABcd"));
  EXPECT_FALSE(same_key("04abcd", "04abc"));
  EXPECT_FALSE(same_key("04abcd", "04abce"));
  EXPECT_FALSE(same_key("[", "{"));  // 0x5b and 0x7b differ by the case bit but are no letters
  EXPECT_TRUE(same_key("", ""));
}

// Both release keys sign on either channel, the development key only on "dev", and an unknown key
// on neither.
TEST(VerifyReleaseSignature, AcceptsEveryBuiltInKeyWhereItMaySign) {
  struct Case {
    const char* key;
    const char* channel;
    bool accepted;
  } cases[] = {
      {"release1", "", true},  {"release2", "", true},     {"release1", "dev", true},
      {"release2", "dev", true}, {"development", "dev", true}, {"development", "", false},
      {"stranger", "", false}, {"stranger", "dev", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " on '" + c.channel + "'");
    EXPECT_EQ(verify_release_signature(manifest_signed_by(c.key, c.channel), {}), c.accepted);
  }
}

// Each row changes its own copy of a manifest that verifies, so a refusal can only come from that
// one change; the first row flips one bit of the signature's last character.
TEST(VerifyReleaseSignature, RefusesAnyChangeToASignedField) {
  struct Case {
    const char* name;
    void (*change)(Manifest&);
  } cases[] = {
      {"signature bit", [](Manifest& m) { m.signature[127] ^= 1; }},
      {"sequence", [](Manifest& m) { m.sequence += 1; }},
      {"size", [](Manifest& m) { m.size += 1; }},
      {"sha256", [](Manifest& m) { m.sha256[0] = 'f'; }},
      {"platform", [](Manifest& m) { m.platform += "x"; }},
      {"retires entry", [](Manifest& m) { m.retires.push_back(m.retires[0]); }},
      {"channel", [](Manifest& m) { m.channel = "dev"; }},
  };
  // Signed by release2 so that retiring release1 is allowed, giving the retires row an entry to
  // duplicate.
  Manifest good = manifest_signed_by("release2", "", {test::test_public_key("release1")});
  ASSERT_TRUE(verify_release_signature(good, {}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = good;
    c.change(m);
    EXPECT_FALSE(verify_release_signature(m, {}));
  }
}

TEST(VerifyReleaseSignature, PublisherMatchesInAnyCase) {
  Manifest m = manifest_signed_by("release1");
  // Upper-casing the publisher still verifies, so the publisher is matched without regard to
  // letter case.
  m.publisher = upper(m.publisher);
  EXPECT_TRUE(verify_release_signature(m, {}));
}

// Only release2 may retire, and only release1: retiring itself, a higher key, the development key
// or any unknown key refuses the whole manifest, while release1 listed twice in different case is
// accepted.
TEST(VerifyReleaseSignature, RetiresOnlyLowerRankedReleaseKeys) {
  const std::string r1 = test::test_public_key("release1");
  const std::string r2 = test::test_public_key("release2");
  const std::string dev = test::test_public_key("development");
  const std::string stranger = test::test_public_key("stranger");
  struct Case {
    const char* name;
    const char* signer;
    const char* channel;
    std::vector<std::string> retires;
    bool accepted;
  } cases[] = {
      {"key 2 retires key 1", "release2", "", {r1}, true},
      {"key 2 retires key 1 in capitals, twice", "release2", "", {upper(r1), r1}, true},
      {"key 2 retires itself", "release2", "", {r2}, false},
      {"key 1 retires key 2", "release1", "", {r2}, false},
      {"key 1 retires itself", "release1", "", {r1}, false},
      {"key 2 retires the development key", "release2", "", {dev}, false},
      {"key 2 retires an unknown key", "release2", "", {r1, stranger}, false},
      {"development key retires key 1", "development", "dev", {r1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_release_signature(manifest_signed_by(c.signer, c.channel, c.retires), {}),
              c.accepted);
  }
}

TEST(VerifyReleaseSignature, RetiredKeysNoLongerSign) {
  // Held in capitals, so the check against retired keys must ignore case too; release1 is then
  // refused on every channel while release2 and the development key still sign.
  const std::vector<std::string> retired = {upper(test::test_public_key("release1"))};
  EXPECT_FALSE(verify_release_signature(manifest_signed_by("release1"), retired));
  EXPECT_FALSE(verify_release_signature(manifest_signed_by("release1", "dev"), retired));
  EXPECT_TRUE(verify_release_signature(manifest_signed_by("release2"), retired));
  EXPECT_TRUE(verify_release_signature(manifest_signed_by("development", "dev"), retired));
}

// An ECDSA signature stays valid when s is replaced by n - s, and this verifier accepts that twin;
// r and s must each lie in 1..n-1, so zero and n itself are refused.
TEST(VerifyWithKey, AcceptsTheHighSTwinAndRefusesOutOfRangeNumbers) {
  Manifest m = manifest_signed_by("release1");
  const std::string key = test::test_public_key("release1");
  // The signature is 128 hex digits: r in the first 64, s in the last 64.
  const std::string r = m.signature.substr(0, 64), s = m.signature.substr(64);
  struct Case {
    const char* name;
    std::string signature;
    bool accepted;
  } cases[] = {
      {"as signed", r + s, true},
      {"s replaced by n - s", r + subtract_hex(ORDER, s), true},
      {"r of 0", std::string(64, '0') + s, false},
      {"s of 0", r + std::string(64, '0'), false},
      {"r of n", ORDER + s, false},
      {"s of n", r + ORDER, false},
      {"r and s swapped", s + r, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.signature = c.signature;
    EXPECT_EQ(verify_with_key(m, key), c.accepted);
  }
}

TEST(VerifyWithKey, RefusesKeysThatAreNoUncompressedPointOnTheCurve) {
  Manifest m = manifest_signed_by("release1");
  ASSERT_TRUE(verify_with_key(m, m.publisher));

  // The same point in the hybrid form, which the library alone would take.
  int y_is_odd = std::stoi(m.publisher.substr(128), nullptr, 16) & 1;
  Manifest hybrid = m;
  // The hybrid prefix is 06 for even y and 07 for odd, taken from the last byte of y, the final
  // two hex digits.
  hybrid.publisher.replace(0, 2, y_is_odd ? "07" : "06");
  EXPECT_FALSE(verify_with_key(hybrid, hybrid.publisher));

  Manifest off_curve = m;
  // Character 129 is y's lowest hex digit; toggling it between 0 and 1 (any other digit becomes 0)
  // keeps the uncompressed form but changes y alone, which the test expects to leave the curve.
  off_curve.publisher[129] = off_curve.publisher[129] == '0' ? '1' : '0';
  EXPECT_FALSE(verify_with_key(off_curve, off_curve.publisher));

  EXPECT_FALSE(verify_with_key(m, test::test_public_key("release2")));  // not the publisher
}

// The floor applies to every release; the newest sequence seen on a channel applies only while
// arriving, and a channel missing from the map has no such limit. Example: 1799999999 on dev is
// refused while arriving but accepted once settled.
TEST(CheckReleaseAge, FloorAlwaysAndNewestWhileArriving) {
  const std::map<std::string, std::uint64_t> newest = {{"dev", 1800000000}};
  struct Case {
    const char* name;
    std::uint64_t sequence;
    const char* channel;
    bool arriving;
    bool accepted;
  } cases[] = {
      {"one below the floor", SEQUENCE_FLOOR - 1, "", false, false},
      {"at the floor", SEQUENCE_FLOOR, "", false, true},
      {"arriving, one below newest", 1800000000 - 1, "dev", true, false},
      {"arriving, at newest", 1800000000, "dev", true, true},
      {"settled, below newest", 1800000000 - 1, "dev", false, true},
      {"arriving on a channel without newest", SEQUENCE_FLOOR, "", true, true},
      {"arriving, below the floor", SEQUENCE_FLOOR - 1, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_release_age(c.sequence, c.channel, c.arriving, newest), c.accepted);
  }
}

// The whole-payload form needs the exact length and the digest in lower case; the same digest in
// capitals is refused.
TEST(PayloadMatchesManifest, NeedsTheExactLengthAndLowerCaseDigest) {
  Manifest m;
  m.size = 2048;
  const std::string payload(2048, '\0');
  m.sha256 = "e5a00aa9991ac8a5ee3109844d84a55583bd20572ad3ffcd42792f3c36b183ad";
  EXPECT_TRUE(payload_matches_manifest(m, payload));
  EXPECT_FALSE(payload_matches_manifest(m, payload.substr(1)));
  EXPECT_FALSE(payload_matches_manifest(m, payload + '\0'));
  EXPECT_FALSE(payload_matches_manifest(m, std::string(2047, '\0') + '\1'));
  Manifest capitals = m;
  capitals.sha256 = upper(m.sha256);
  EXPECT_FALSE(payload_matches_manifest(capitals, payload));

  // A digest taken piece by piece as a download arrives is the same.
  Sha256 streamed;
  // 2048 bytes in 100-byte slices, the last one 48 bytes because substr clips at the end; the
  // finished digest is checked through the form taking a size and a digest.
  for (std::size_t at = 0; at < payload.size(); at += 100) streamed.update(std::string_view(payload).substr(at, 100));
  std::string digest = streamed.finish();
  EXPECT_TRUE(payload_matches_manifest(m, payload.size(), digest));
  EXPECT_FALSE(payload_matches_manifest(m, payload.size() - 1, digest));
  EXPECT_FALSE(payload_matches_manifest(m, payload.size(), ""));
  Sha256 empty;
  EXPECT_EQ(empty.finish(), EMPTY_SHA256);
}

TEST(CommittedRelease, SignedManifestPassesAndForgeryIsRefused) {
  auto body = test::read_file(test::source_path("tests/release/data/manifest.json"));
  auto forged = test::read_file(test::source_path("tests/release/data/forgery.json"));
  // The forgery must parse cleanly so that its refusal comes from verify_release_signature, not
  // from parsing.
  auto manifest = parse_manifest(body, "", 1800000000);
  auto forgery = parse_manifest(forged, "", 1800000000);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  ASSERT_TRUE(forgery.has_value()) << forgery.error();
  EXPECT_TRUE(verify_release_signature(manifest.value(), {}));
  EXPECT_TRUE(payload_matches_manifest(manifest.value(), std::string(2048, '\0')));
  EXPECT_FALSE(verify_release_signature(forgery.value(), {}));
}

}  // namespace
}  // namespace vorle
