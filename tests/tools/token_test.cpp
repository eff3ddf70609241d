// vorle-publish with release keys held in a PKCS#11 token, SoftHSM2 playing the token.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "release/verification.h"
#include "support/bundle.h"
#include "support/release_service.h"
#include "support/temp_dir.h"
#include "tools/soft_token.h"

namespace vorle::test {
namespace {

// 130 characters are a 65-byte uncompressed point written as hex, the same form keygen prints and
// the publisher field holds.
std::string public_key(const std::string& name) {
  return read_file(source_path("tests/keys/" + name + ".pub")).substr(0, 130);
}

// Every entry below `root` with its mode, and each file's SHA-256: what a refused release
// must leave as it was.
std::map<std::string, std::string> tree(const std::string& root) {
  // Keys are paths relative to root; values are the decimal mode and, for regular files, the
  // digest. lstat records links themselves rather than what they point at.
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st;
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    std::string what = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      Sha256 digest;
      digest.update(read_file(entry.path()));
      what += " " + digest.finish();
    }
    entries[std::filesystem::relative(entry.path(), root)] = what;
  }
  return entries;
}

// Returns the first "name":"value" string in the manifest, or an empty string when it is absent;
// the value ends at the next '"'. For example, {"publisher":"04ab"} with name publisher gives
// 04ab.
std::string field(const std::string& manifest, const std::string& name) {
  std::string marker = "\"" + name + "\":\"";
  std::size_t at = manifest.find(marker);
  return at == std::string::npos
             ? ""
             : manifest.substr(at + marker.size(),
                               manifest.find('"', at + marker.size()) - at - marker.size());
}

// Each test gets a fresh folder, a token called "release" and a bundle path inside the folder; dir
// is declared before bundle, which is built from it.
class TokenRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    // The epoch 2 here is what TheUpdaterAcceptsATokenSignedRelease checks in the candidate's
    // Info.plist.
    make_app(
        bundle,
        {.epoch = 2, .with_updater = false, .files = {{"Contents/Resources/pad", std::string(2048, 'x')}}});
  }
  // Passes the fixture's sequence so that two releases in one test differ only by key; env goes to
  // publish, where its entries override the defaults.
  RunResult release(const std::string& key, const std::string& to,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    return token.publish({"release", "--key", key, "--bundle", bundle, "--site", to, "--sequence", sequence},
                         env);
  }

  TempDir dir;
  SoftToken token;
  std::string bundle = dir / "Vorle Remote.app";
  // One sequence for every release of a test, so that two sites can be compared.
  const std::string sequence = std::to_string(std::time(nullptr));
};

// Covers keygen with an escaped label and id, the key's attributes, refusal of a second keygen, a
// release through the environment and verification against the printed key.
TEST_F(TokenRelease, KeygenMakesAPairThatNeverLeavesTheTokenAndSignsWhatVerifyAccepts) {
  std::string uri = token.uri("release%20key", ";id=%01%ff");
  RunResult made = token.publish({"keygen", uri});
  ASSERT_EQ(made.status, 0) << made.err;
  // 131 is 65 bytes as 130 hex digits plus a line feed; 04 marks an uncompressed point.
  ASSERT_EQ(made.out.size(), 131u);
  EXPECT_TRUE(made.out.starts_with("04"));
  // Under the decoded label, able to sign and nothing else, never to be read out.
  EXPECT_EQ(token.private_flags("release key"), (std::map<std::string, bool>{{"CKA_TOKEN", true},
                                                                             {"CKA_PRIVATE", true},
                                                                             {"CKA_SENSITIVE", true},
                                                                             {"CKA_EXTRACTABLE", false},
                                                                             {"CKA_SIGN", true},
                                                                             {"CKA_DERIVE", false}}));

  // A second keygen under the same label must fail rather than add a key.
  RunResult again = token.publish({"keygen", uri});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "vorle-publish: token 'release' already holds an object labelled 'release key'\n");

  // The module and the PIN may come from the environment instead of the URI.
  RunResult released =
      release(token.uri("release%20key", ";type=private;id=%01%FF", ""), dir / "site",
              {{"VORLE_PKCS11_MODULE", token.module()}, {"VORLE_PKCS11_PIN", SoftToken::PIN}});
  // The id is written %01%FF here and %01%ff at keygen, so success requires the tool to match the
  // two; the empty query leaves the module and PIN to the environment.
  ASSERT_EQ(released.status, 0) << released.err;
  // The published key is the one keygen printed.
  EXPECT_EQ(field(released.out, "publisher"), made.out.substr(0, 130));
  // --release-keys takes a ';'-separated list; the token's key is one of two.
  RunResult verified = token.publish({"verify", "--site", dir / "site", "--release-keys",
                                      made.out.substr(0, 130) + ";" + public_key("release2")});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find("signature: holds"), std::string::npos) << verified.out;
}

// The token holds the same key as release1.pem, so the two sites must differ only in the 128 hex
// digits of the signature, which the test removes from each manifest before comparing.
TEST_F(TokenRelease, TheSiteIsThePemKeysSaveForTheSignatureValue) {
  token.import("release1", "release1", "release1");
  RunResult from_file = release(source_path("tests/keys/release1.pem"), dir / "file-site");
  RunResult from_token = release(token.uri("release1"), dir / "token-site");
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  ASSERT_EQ(from_token.status, 0) << from_token.err;

  const std::string manifest = "v1/releases/macos-arm64-controller";
  std::string file_manifest = read_file(dir / ("file-site/" + manifest));
  std::string token_manifest = read_file(dir / ("token-site/" + manifest));
  std::string file_signature = field(file_manifest, "signature");
  std::string token_signature = field(token_manifest, "signature");
  ASSERT_EQ(token_signature.size(), 128u);
  std::string unsigned_file = file_manifest, unsigned_token = token_manifest;
  // Removes the first occurrence of the signature, leaving the rest of the manifest.
  unsigned_file.replace(unsigned_file.find(file_signature), 128, "");
  unsigned_token.replace(unsigned_token.find(token_signature), 128, "");
  EXPECT_EQ(unsigned_token, unsigned_file);
  // The remaining files must match in name, mode and digest.
  auto files = tree(dir / "file-site"), tokens = tree(dir / "token-site");
  files.erase(manifest);
  tokens.erase(manifest);
  EXPECT_EQ(tokens, files);

  RunResult verified = token.publish({"verify", "--site", dir / "token-site", "--release-keys",
                                      public_key("release1") + ";" + public_key("release2")});
  EXPECT_EQ(verified.status, 0) << verified.err;
}

// The release goes straight to the service's site, without the fixture's sequence, and the
// installed app must find and stage it.
TEST_F(TokenRelease, TheUpdaterAcceptsATokenSignedRelease) {
  token.import("release1", "release1", "release1");
  ReleaseService service;
  Installation app(dir / "installed");
  RunResult released = token.publish(
      {"release", "--key", token.uri("release1"), "--bundle", bundle, "--site", service.site()});
  ASSERT_EQ(released.status, 0) << released.err;

  RunResult checked = app.run({"check", service.origin(), "stable"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "ready\n");
  // The staged candidate must carry the epoch 2 bundle's Info.plist.
  EXPECT_EQ(read_file(app.update_dir() + "/Candidate.app/Contents/Info.plist"), info_plist(2));
}

// The key requires a login before each signature; the release succeeding means the tool supplied
// the PIN for it.
TEST_F(TokenRelease, AKeyThatWantsThePinForEachSignatureGetsIt) {
  token.generate({.label = "each-use", .always_authenticate = true});
  RunResult released = release(token.uri("each-use"), dir / "site");
  ASSERT_EQ(released.status, 0) << released.err;
  RunResult verified = token.publish({"verify", "--site", dir / "site", "--release-keys",
                                      field(released.out, "publisher") + ";" + public_key("release2")});
  EXPECT_EQ(verified.status, 0) << verified.err;
}

// Builds one token object per kind of refusal, publishes a good release first so the site has
// content, and then checks that each bad key leaves that content untouched.
TEST_F(TokenRelease, EachBadInputGetsOneLineAndLeavesTheSiteAsItWas) {
  token.import("release1", "release1", "release1");
  token.generate({.label = "p384", .curve = SoftToken::Curve::P384});
  token.generate({.label = "nosign", .sign = false});
  token.generate({.label = "twice"});
  token.generate({.label = "twice"});
  token.import("mixed", "release1", "release2");  // a token that answers with garbage
  token.add_token("twin");
  token.add_token("twin");
  const std::string site = dir / "site";
  ASSERT_EQ(release(source_path("tests/keys/release1.pem"), site).status, 0);
  const auto before = tree(site);

  const std::string wrong_pin = "1111-2222";
  // The wrong PIN is also checked never to appear in stderr.
  write_file(dir / "wrong-pin", wrong_pin + "\n");
  Dl_info libc;
  // dladdr on getpid yields the path of the shared library that holds it, a real shared object
  // that lacks C_GetFunctionList.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &libc), 0);
  const std::string module = "module-path=" + token.module();
  const std::string pin = "pin-source=file:" + token.pin_file();
  const std::string query = "?" + module + "&" + pin;
  // line is the whole message unless prefix is set; "two tokens" uses a prefix because the serials
  // are not known in advance.
  struct Case {
    const char* name;
    std::string key;
    std::string line;     // after "vorle-publish: "
    bool prefix = false;  // the line starts with `line`
  } cases[] = {
      {"an attribute the tool does not know", token.uri("release1", ";slot-id=1"),
       "the PKCS#11 URI attribute 'slot-id' is not one vorle-publish knows; it knows token, manufacturer, "
       "model, serial, object, id and type before the '?', module-path and pin-source after it"},
      {"a PIN in the URI", token.uri("release1", "", module + "&pin-value=" + SoftToken::PIN),
       "the PKCS#11 URI may not carry the PIN (pin-value): name a file that holds it with "
       "pin-source=file:<path>, or set VORLE_PKCS11_PIN"},
      {"a repeated attribute", token.uri("release1", ";object=release1"),
       "the PKCS#11 URI names 'object' twice"},
      {"a broken escape", token.uri("release%2"),
       "the PKCS#11 URI attribute 'object' has a '%' that is not followed by two hex digits"},
      {"no key named", "pkcs11:token=release" + query, "the PKCS#11 URI names no key: add object=<label>"},
      {"a PIN source that is no file", token.uri("release1", "", module + "&pin-source=env:PIN"),
       "pin-source takes file:<path of a file that holds the PIN>, not 'env:PIN'"},
      {"no module", token.uri("release1", "", pin),
       "no PKCS#11 module: add module-path=<path> to the PKCS#11 URI, or set VORLE_PKCS11_MODULE"},
      {"no such module", token.uri("release1", "", "module-path=" + (dir / "none.so") + "&" + pin),
       "the PKCS#11 module could not be loaded: " + (dir / "none.so") +
           ": cannot open shared object file: No such file or directory"},
      {"a module that is not PKCS#11",
       token.uri("release1", "", "module-path=" + std::string(libc.dli_fname) + "&" + pin),
       std::string(libc.dli_fname) + ": not a PKCS#11 module (it has no C_GetFunctionList)"},
      {"no such token", "pkcs11:token=absent;object=release1" + query,
       "no token matches the PKCS#11 URI (the module has 'release', 'twin', 'twin')"},
      {"two tokens", "pkcs11:token=twin;object=release1" + query,
       "2 tokens match the PKCS#11 URI: 'twin' (serial ", true},
      {"no PIN", token.uri("release1", "", module),
       "no PIN for token 'release': add pin-source=file:<path> to the PKCS#11 URI, or set VORLE_PKCS11_PIN"},
      {"no PIN file", token.uri("release1", "", module + "&pin-source=file:" + (dir / "none")),
       dir / "none: No such file or directory (os error 2)"},
      {"a wrong PIN", token.uri("release1", "", module + "&pin-source=file:" + (dir / "wrong-pin")),
       "wrong PIN for token 'release' (CKR_PIN_INCORRECT)"},
      {"no such object", token.uri("absent"), "token 'release' holds no private key labelled 'absent'"},
      {"two objects with one label", token.uri("twice"),
       "token 'release' holds more than one private key labelled 'twice': a label must name one key"},
      {"a key that is not P-256", token.uri("p384"), "'p384' in token 'release' is not a P-256 key"},
      {"a key that may not sign", token.uri("nosign"),
       "token 'release' refused to sign with 'nosign' (CKR_KEY_FUNCTION_NOT_PERMITTED)"},
      {"a signature that does not hold", token.uri("mixed"),
       "'mixed' in token 'release': the signature does not hold for its public key; nothing was published"},
  };
  // Every refusal must exit with 1, print nothing on stdout and exactly one line on stderr, never
  // show either PIN, and leave the site's tree as it was.
  auto refused = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    RunResult result = release(c.key, site);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    const std::string line = "vorle-publish: " + c.line;
    if (c.prefix) {
      EXPECT_TRUE(result.err.starts_with(line)) << result.err;
      // The only line feed must be the last character, which keeps a prefix match to one line.
      EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    } else {
      EXPECT_EQ(result.err, line + "\n");
    }
    EXPECT_EQ(result.err.find(SoftToken::PIN), std::string::npos);
    EXPECT_EQ(result.err.find(wrong_pin), std::string::npos);
    EXPECT_EQ(tree(site), before);
  };
  for (const Case& c : cases) refused(c);

  // serial= tells the twins apart: the one it names is searched, and holds no key.
  std::string twins = release("pkcs11:token=twin;object=release1" + query, site).err;
  // 8 is the length of "(serial ".
  std::size_t serial = twins.find("(serial ") + 8;
  refused({"a token named by its serial",
           "pkcs11:token=twin;serial=" + twins.substr(serial, twins.find(')', serial) - serial) +
               ";object=release1" + query,
           "token 'twin' holds no private key labelled 'release1'"});
  // The label exists, but the id %02 differs from the imported key's.
  refused({"a key with another id", token.uri("release1", ";id=%02"),
           "token 'release' holds no private key labelled 'release1' with the URI's id"});

  // Runs last because it marks the PIN locked in every token file under the folder, and the cases
  // before need the tokens unlocked.
  token.lock();
  refused({"a locked PIN", token.uri("release1"),
           "the PIN of token 'release' is locked: its security officer must unlock it"});
}

}  // namespace
}  // namespace vorle::test
