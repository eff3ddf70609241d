#include "release/manifest.h"

#include <gtest/gtest.h>

#include "support/signing.h"

namespace vorle {
namespace {

constexpr std::uint64_t NOW = 1800000000;
const std::string KEY = "04" + std::string(128, 'a');

Manifest valid_manifest() {
  Manifest m;
  m.sequence = NOW;
  m.platform = "macos-arm64-controller";
  m.size = 4096;
  m.sha256 = std::string(64, 'b');
  m.publisher = KEY;
  m.signature = std::string(128, 'c');
  return m;
}

TEST(ParseManifest, KeepsEveryFieldAsReceived) {
  std::string body = R"({
    "channel": "dev", "unknown": {"nested": [1, "x", null]},
    "sequence": 1800000000, "platform": "macos-arm64-controller", "size": 2048,
    "sha256": ")" + std::string(64, 'B') + R"(", "publisher": ")" + KEY + R"(",
    "signature": ")" + std::string(128, 'c') + R"(", "retires": ["AbC", "def"]
  })";
  auto parsed = parse_manifest(body, "dev", NOW);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const Manifest& m = parsed.value();
  EXPECT_EQ(m.sequence, 1800000000u);
  EXPECT_EQ(m.size, 2048u);
  EXPECT_EQ(m.sha256, std::string(64, 'B'));  // case kept; it then matches no payload
  EXPECT_EQ(m.retires, (std::vector<std::string>{"AbC", "def"}));
  EXPECT_EQ(m.channel, "dev");
}

TEST(ParseManifest, OptionalFieldsDefaultToEmpty) {
  for (const char* extra : {"", R"(,"retires":[],"channel":"")"}) {
    SCOPED_TRACE(extra);
    std::string body = R"({"sequence":1800000000,"platform":"macos-arm64-controller","size":2048,"sha256":")" +
                       std::string(64, 'b') + R"(","publisher":")" + KEY + R"(","signature":")" +
                       std::string(128, 'c') + "\"" + extra + "}";
    auto parsed = parse_manifest(body, "", NOW);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_TRUE(parsed.value().retires.empty());
    EXPECT_EQ(parsed.value().channel, "");
  }
}

TEST(ParseManifest, BodySizeGuard) {
  std::string body = test::manifest_json(valid_manifest());
  std::string exact = body + std::string(MANIFEST_LIMIT - body.size(), ' ');
  EXPECT_TRUE(parse_manifest(exact, "", NOW).has_value());
  EXPECT_EQ(parse_manifest(exact + " ", "", NOW).error(), "manifest too large");
  EXPECT_EQ(parse_manifest(body + " x", "", NOW).error(), "trailing characters at line 1 column " +
                                                              std::to_string(body.size() + 2));
}

TEST(ParseManifest, RulesHoldAtTheirBoundaries) {
  struct Case {
    const char* name;
    void (*change)(Manifest&);
    std::string channel;
    std::uint64_t now;
    bool accepted;
  };
  const Case cases[] = {
      {"as built", [](Manifest&) {}, "", NOW, true},
      {"sequence five minutes ahead", [](Manifest& m) { m.sequence = NOW + 300; }, "", NOW, true},
      {"sequence one second more", [](Manifest& m) { m.sequence = NOW + 301; }, "", NOW, false},
      {"sequence 0", [](Manifest& m) { m.sequence = 0; }, "", NOW, false},
      {"clock before 1970, sequence 1", [](Manifest& m) { m.sequence = 1; }, "", 0, true},
      {"clock before 1970, sequence 300", [](Manifest& m) { m.sequence = 300; }, "", 0, true},
      {"clock before 1970, sequence 301", [](Manifest& m) { m.sequence = 301; }, "", 0, false},
      {"largest sequence, clock at its end", [](Manifest& m) { m.sequence = UINT64_MAX; }, "", UINT64_MAX, true},
      {"size 1023", [](Manifest& m) { m.size = 1023; }, "", NOW, false},
      {"size 1024", [](Manifest& m) { m.size = 1024; }, "", NOW, true},
      {"size 32 MiB", [](Manifest& m) { m.size = 33554432; }, "", NOW, true},
      {"size 32 MiB and one", [](Manifest& m) { m.size = 33554433; }, "", NOW, false},
      {"platform for dev", [](Manifest& m) { m.platform = "macos-arm64-controller-dev"; }, "", NOW, false},
      {"platform in capitals", [](Manifest& m) { m.platform = "MACOS-ARM64-CONTROLLER"; }, "", NOW, false},
      {"default manifest on dev", [](Manifest&) {}, "dev", NOW, false},
      {"dev manifest on dev", [](Manifest& m) { m.channel = "dev"; }, "dev", NOW, true},
      {"dev manifest on default", [](Manifest& m) { m.channel = "dev"; }, "", NOW, false},
      {"channel differs in case", [](Manifest& m) { m.channel = "Dev"; }, "dev", NOW, false},
      {"sha256 in capitals", [](Manifest& m) { m.sha256 = std::string(64, 'B'); }, "", NOW, true},
      {"sha256 of 63 digits", [](Manifest& m) { m.sha256.pop_back(); }, "", NOW, false},
      {"sha256 of 65 digits", [](Manifest& m) { m.sha256 += 'b'; }, "", NOW, false},
      {"sha256 with g", [](Manifest& m) { m.sha256[10] = 'g'; }, "", NOW, false},
      {"publisher of 128 digits", [](Manifest& m) { m.publisher.resize(128); }, "", NOW, false},
      {"publisher with space", [](Manifest& m) { m.publisher[5] = ' '; }, "", NOW, false},
      {"signature of 130 digits", [](Manifest& m) { m.signature += "cc"; }, "", NOW, false},
      {"signature of 127 digits", [](Manifest& m) { m.signature.pop_back(); }, "", NOW, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = valid_manifest();
    c.change(m);
    auto parsed = parse_manifest(test::manifest_json(m), c.channel, c.now);
    if (c.accepted) {
      EXPECT_TRUE(parsed.has_value()) << parsed.error();
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), "invalid manifest");
    }
  }
}

TEST(SignedText, LinesFollowTheManifest) {
  Manifest m = valid_manifest();
  m.sha256 = "AB" + std::string(62, 'c');
  std::string base = "vorle-release-v1\nmacos-arm64-controller\n1800000000\n4096\nAB" + std::string(62, 'c');
  EXPECT_EQ(signed_text(m), base);  // four line feeds, ends with sha256 as given

  m.retires = {"04ABcd", "04ef"};
  EXPECT_EQ(signed_text(m), base + "\nretires 04abcd 04ef");

  m.channel = "dev";
  EXPECT_EQ(signed_text(m), base + "\nretires 04abcd 04ef\nchannel dev");

  m.retires.clear();
  EXPECT_EQ(signed_text(m), base + "\nchannel dev");
}

}  // namespace
}  // namespace vorle
