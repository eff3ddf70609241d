// vorle-publish as a release manager runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/bundle.h"
#include "support/https_server.h"
#include "support/release_service.h"
#include "support/temp_dir.h"

namespace vorle::test {
namespace {

// Runs the built vorle-publish with `args` after its path and waits, so each test sees the status,
// standard output and error.
RunResult publish(const std::vector<std::string>& args) {
  std::vector<std::string> argv{build_path("vorle-publish")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

TEST(Keygen, WritesAnOwnerOnlyKeyAndNeverReplacesOne) {
  TempDir dir;
  RunResult made = publish({"keygen", dir / "key.pem"});
  ASSERT_EQ(made.status, 0) << made.err;
  // 131 bytes: the 130 hex characters of the public key, then a newline.
  ASSERT_EQ(made.out.size(), 131u);
  EXPECT_TRUE(made.out.starts_with("04"));
  // The private key goes only to the file and never appears on standard output.
  EXPECT_EQ(made.out.find("PRIVATE"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((dir / "key.pem").c_str(), &st), 0);
  // Only the owner may read or write the private key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string before = read_file(dir / "key.pem");
  RunResult again = publish({"keygen", dir / "key.pem"});
  // A second keygen into the same path must fail with status 1 and leave the first key unchanged
  // byte for byte.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "vorle-publish: " + (dir / "key.pem") + ": File exists (os error 17)\n");
  EXPECT_EQ(read_file(dir / "key.pem"), before);
}

TEST(Release, RefusesWhatTheUpdaterWouldRefuseByName) {
  TempDir dir;
  std::string key = source_path("tests/keys/release1.pem");
  std::string bundle = dir / "Vorle Remote.app";
  make_app(bundle, {.with_updater = false});

  // Each case appends its arguments to a base release command and expects status 1 with exactly
  // this message.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // after "vorle-publish: "
  } cases[] = {
      {"missing key", {"--key", dir / "none.pem"}, dir / "none.pem: No such file or directory (os error 2)"},
      {"not a key", {"--key", bundle + "/Contents/Info.plist"},
       bundle + "/Contents/Info.plist: not a PEM private key"},
      {"bad retires", {"--key", key, "--retires", "04ab"}, "--retires takes a 130-hex public key, got '04ab'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"release", "--bundle", bundle, "--site", dir / "site"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult result = publish(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vorle-publish: " + c.message + "\n");
    // Each refusal comes before anything is written, so the site folder is never created.
    EXPECT_FALSE(exists(dir / "site"));
  }

  // The link points at a sibling file that is fine on its own, so only its being a link causes the
  // refusal.
  ASSERT_EQ(::symlink("Info.plist", (bundle + "/Contents/Link").c_str()), 0);
  RunResult linked = publish({"release", "--key", key, "--bundle", bundle, "--site", dir / "site"});
  EXPECT_EQ(linked.err, "vorle-publish: " + bundle + "/Contents/Link: symbolic links cannot be published\n");
  ::unlink((bundle + "/Contents/Link").c_str());

  // A colon in a file name and a file outside Contents are names the updater's archive reader
  // would refuse, and publish refuses them before writing.
  write_file(bundle + "/Contents/a:b", "colon");
  RunResult refused = publish({"release", "--key", key, "--bundle", bundle, "--site", dir / "site"});
  EXPECT_EQ(refused.err, "vorle-publish: " + bundle +
                             "/Contents/a:b: the updater would refuse this file (invalid archive entry)\n");
  ::unlink((bundle + "/Contents/a:b").c_str());

  write_file(bundle + "/Top-level", "outside Contents");
  refused = publish({"release", "--key", key, "--bundle", bundle, "--site", dir / "site"});
  EXPECT_EQ(refused.err, "vorle-publish: " + bundle +
                             "/Top-level: the updater would refuse this file (invalid archive entry)\n");
  // None of the refused runs, including the three after the loop, created the site.
  EXPECT_FALSE(exists(dir / "site"));
}

TEST(Verify, SaysWhichRuleARefusedSignatureBreaks) {
  TempDir dir;
  std::string bundle = dir / "Vorle Remote.app";
  make_app(bundle, {.with_updater = false, .files = {{"Contents/Resources/pad", std::string(2048, 'x')}}});
  // The .pub file's first 130 characters, which drops any trailing newline.
  auto pub = [](const char* name) { return read_file(source_path(std::string("tests/keys/") + name + ".pub")).substr(0, 130); };
  // Both release keys, joined by a semicolon, in the form --release-keys takes.
  const std::string keys = pub("release1") + ";" + pub("release2");

  // Publishing succeeds with every key here. Only verify judges whether the updater would accept
  // the release, and it names the rule that is broken.
  struct Case {
    const char* name;
    const char* key;
    std::vector<std::string> flags;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"release key 2 retiring key 1", "release2", {"--retires", pub("release1")}, ""},
      {"unknown key", "stranger", {}, "it is signed by a key the updater does not know"},
      {"key 1 retiring", "release1", {"--retires", pub("release2")}, "release key 1 may not retire " + pub("release2")},
      {"development key, default channel", "development", {}, "the development key signs only for the dev channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own site, named by key and flag count. For example, release2 with
    // --retires and a key gives site-release22, and the stranger case gives site-stranger0.
    std::string site = dir / (std::string("site-") + c.key + std::to_string(c.flags.size()));
    std::vector<std::string> args{"release", "--key", source_path(std::string("tests/keys/") + c.key + ".pem"),
                                  "--bundle", bundle, "--site", site};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ASSERT_EQ(publish(args).status, 0);
    RunResult verified = publish({"verify", "--site", site, "--release-keys", keys,
                                  "--development-key", pub("development")});
    if (c.reason.empty()) {
      // An accepted release reports that its signature holds.
      EXPECT_EQ(verified.status, 0) << verified.err;
      EXPECT_NE(verified.out.find("signature: holds"), std::string::npos);
    } else {
      EXPECT_EQ(verified.status, 1);
      // The reason follows a fixed prefix, on one line.
      EXPECT_EQ(verified.err, "vorle-publish: refused: release not signed by Vorle's release key: " + c.reason + "\n");
    }
  }
}

std::string public_key(const std::string& name) {
  return read_file(source_path("tests/keys/" + name + ".pub")).substr(0, 130);
}

// The report's lines that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& report, const std::string& prefix) {
  std::vector<std::string> found;
  for (std::size_t at = 0; at < report.size();) {
    std::size_t end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    std::string line = report.substr(at, end - at);
    if (line.starts_with(prefix)) found.push_back(line);
    at = end + 1;
  }
  return found;
}

// The path the updater requests. A site folder holds the manifest at this same path below it,
// which is where SetUp reads it.
constexpr const char* MANIFEST_PATH = "/v1/releases/macos-arm64-controller";
// The Cache-Control values that draw no warning: the manifest is cached for 60 seconds, and the
// payload for a year as immutable.
const std::string MANIFEST_CACHE = "public, max-age=60";
const std::string PAYLOAD_CACHE = "public, max-age=31536000, immutable";

// One release published with `release` into a site folder, which the tests serve in
// different ways and check with `verify --origin`.
class VerifyOrigin : public ::testing::Test {
 protected:
  void SetUp() override {
    make_app(bundle, {.with_updater = false, .files = {{"Contents/Resources/pad", std::string(2048, 'x')}}});
    RunResult made = publish({"release", "--key", source_path("tests/keys/release1.pem"), "--bundle", bundle,
                              "--site", site});
    ASSERT_EQ(made.status, 0) << made.err;
    manifest = read_file(site + MANIFEST_PATH);
    std::size_t at = manifest.find("\"sha256\":\"");
    ASSERT_NE(at, std::string::npos);
    // The key and its opening quote take 10 characters, followed by the digest's 64 hex digits.
    sha256 = manifest.substr(at + 10, 64);
    // The published payload is named by its digest under payloads/, the same digest the sha256
    // query carries.
    payload_file = site + "/payloads/" + sha256;
    payload_size = read_file(payload_file).size();
  }

  std::string payload_path() const { return std::string(MANIFEST_PATH) + "/binary?sha256=" + sha256; }
  // Serves the release as service/nginx.conf does.
  void serve_healthy() {
    // Both replies send the site's files unchanged, so the server answers with exactly what was
    // published.
    server.serve(MANIFEST_PATH, Reply{.headers = {{"Cache-Control", MANIFEST_CACHE}}, .file = site + MANIFEST_PATH});
    server.serve(payload_path(), Reply{.headers = {{"Cache-Control", PAYLOAD_CACHE}}, .file = payload_file});
  }
  RunResult verify(const std::string& origin, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"verify", "--origin", origin, "--release-keys", keys};
    args.insert(args.end(), more.begin(), more.end());
    return publish(args);
  }
  // With no arguments the test CA is passed as --roots. An explicit empty list leaves verify with
  // the system's roots.
  RunResult verify(const std::vector<std::string>& more = {{"--roots", source_path("tests/pki/ca.pem")}}) {
    return verify(server.origin(), more);
  }

  // Members initialize in declaration order, so dir exists before bundle and site are derived from
  // it, and the server starts last.
  TempDir dir;
  std::string bundle = dir / "Vorle Remote.app";
  std::string site = dir / "site";
  const std::string keys = public_key("release1") + ";" + public_key("release2");
  std::string manifest, sha256, payload_file;
  std::size_t payload_size = 0;
  HttpsServer server;
};

TEST_F(VerifyOrigin, AcceptsAHealthyServiceWithALinePerRequest) {
  serve_healthy();
  RunResult result = verify();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  auto requests = lines_starting(result.out, "request: ");
  // One request line for the manifest, then one for the payload, each with its status,
  // Content-Length and Cache-Control.
  ASSERT_EQ(requests.size(), 2u) << result.out;
  EXPECT_TRUE(requests[0].starts_with("request: GET " + server.url(MANIFEST_PATH) + ": 200, Content-Length " +
                                      std::to_string(manifest.size()) + ", Cache-Control \"" + MANIFEST_CACHE + "\", "))
      << requests[0];
  EXPECT_TRUE(requests[1].starts_with("request: GET " + server.url(payload_path()) + ": 200, Content-Length " +
                                      std::to_string(payload_size) + ", Cache-Control \"" + PAYLOAD_CACHE + "\", "))
      << requests[1];
  // The payload line ends with how long the request took.
  EXPECT_TRUE(requests[1].ends_with(" ms"));
  EXPECT_EQ(lines_starting(result.out, "warning: "), std::vector<std::string>{});
  // Each verification step reports exactly one line.
  for (const char* step : {"manifest: ", "signature: holds", "age: ", "payload: ", "archive: "}) {
    EXPECT_EQ(lines_starting(result.out, step).size(), 1u) << step;
  }
}

TEST_F(VerifyOrigin, WarnsAboutSettingsThatCostUsersWithoutFailing) {
  const std::string payload_copy = "/payloads/" + sha256;
  struct Case {
    const char* name;
    Reply manifest;
    Reply payload;
    std::string warning;
  } cases[] = {
      {"manifest cached for a day", Reply{.headers = {{"Cache-Control", "public, max-age=86400"}}},
       Reply{.headers = {{"Cache-Control", PAYLOAD_CACHE}}},
       "warning: the manifest may be cached for 86400 seconds (\"public, max-age=86400\"): users see a new "
       "release only that much later; keep it to 300 seconds or less"},
      {"manifest cached long by shared caches", Reply{.headers = {{"Cache-Control", "max-age=60, S-MaxAge=\"3600\""}}},
       Reply{.headers = {{"Cache-Control", PAYLOAD_CACHE}}}, "warning: the manifest may be cached for 3600 seconds"},
      {"payload not to be stored", Reply{.headers = {{"Cache-Control", MANIFEST_CACHE}}},
       Reply{.headers = {{"Cache-Control", "no-store"}}},
       "warning: the payload is not cacheable (\"no-store\"): every download reaches the origin, though a "
       "payload never changes once published"},
      {"payload private", Reply{.headers = {{"Cache-Control", MANIFEST_CACHE}}},
       Reply{.headers = {{"Cache-Control", "private, max-age=600"}}}, "warning: the payload is not cacheable"},
      {"payload without Cache-Control", Reply{.headers = {{"Cache-Control", MANIFEST_CACHE}}}, Reply{},
       "warning: the payload is not cacheable (no Cache-Control)"},
      {"manifest without Content-Length", Reply{.headers = {{"Cache-Control", MANIFEST_CACHE}}, .chunked = true},
       Reply{.headers = {{"Cache-Control", PAYLOAD_CACHE}}},
       "warning: " + server.url(MANIFEST_PATH) + " answers without Content-Length"},
      {"payload redirected on the same host", Reply{.headers = {{"Cache-Control", MANIFEST_CACHE}}},
       Reply{.status = 302, .headers = {{"Location", server.url(payload_copy)}}},
       "warning: " + server.url(payload_path()) + " redirects to " + server.url(payload_copy) +
           ": every user's updater pays a round trip for it"},
  };
  // The redirect case's target, served once for all cases.
  server.serve(payload_copy, Reply{.headers = {{"Cache-Control", PAYLOAD_CACHE}}, .file = payload_file});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every manifest reply sends the published manifest. The redirecting payload reply gets no
    // file, because only a reply with status 200 gets one.
    c.manifest.file = site + MANIFEST_PATH;
    if (c.payload.status == 200) c.payload.file = payload_file;
    server.serve(MANIFEST_PATH, c.manifest);
    server.serve(payload_path(), c.payload);
    RunResult result = verify();
    EXPECT_EQ(result.status, 0) << result.err;
    auto warnings = lines_starting(result.out, "warning: ");
    // Each setting draws exactly one warning, yet the run still succeeds and reaches the archive
    // step.
    ASSERT_EQ(warnings.size(), 1u) << result.out;
    EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    EXPECT_EQ(lines_starting(result.out, "archive: ").size(), 1u);
  }
}

TEST_F(VerifyOrigin, RefusesWithTheMessageTheUpdaterWouldGive) {
  // One second earlier, so the manifest still parses but its signature no longer holds.
  std::string resequenced = manifest;
  // The character before the first comma is changed: a 0 becomes 1, and any other digit drops by
  // one, 7 to 6 for example, so the JSON still parses.
  char& last = resequenced[resequenced.find(',') - 1];
  last = last == '0' ? '1' : static_cast<char>(last - 1);
  const std::string manifest_url = server.url(MANIFEST_PATH);
  const std::string payload_url = server.url(payload_path());
  // A reply given a length but no file sends that many pattern bytes. So the forged payload has
  // the right size but the wrong digest, and the short one is a byte too small.
  struct Case {
    const char* name;
    Reply manifest;
    Reply payload;
    std::string message;  // after "vorle-publish: refused: "
  } cases[] = {
      {"no manifest", Reply{.status = 404}, Reply{}, manifest_url + ": status code 404"},
      {"no payload for the sha256 query", Reply{}, Reply{.status = 404}, payload_url + ": status code 404"},
      {"server error", Reply{.status = 503}, Reply{}, manifest_url + ": status code 503"},
      {"redirect to another host", Reply{.status = 302, .headers = {{"Location", server.url(MANIFEST_PATH, "127.0.0.1")}}},
       Reply{}, "the release address answered 302"},
      {"oversized manifest", Reply{.length = 4097}, Reply{}, "response too large"},
      {"oversized payload without Content-Length", Reply{},
       Reply{.length = static_cast<std::int64_t>(payload_size) + 1, .chunked = true}, "response too large"},
      {"short payload", Reply{}, Reply{.length = static_cast<std::int64_t>(payload_size) - 1},
       "release payload does not match its manifest: " + payload_url + " holds " + std::to_string(payload_size - 1) +
           " bytes; the manifest says " + std::to_string(payload_size) + " bytes with SHA-256 " + sha256},
      {"forged payload", Reply{}, Reply{.length = static_cast<std::int64_t>(payload_size)},
       "release payload does not match its manifest: " + payload_url + " holds " + std::to_string(payload_size) +
           " bytes; the manifest says " + std::to_string(payload_size) + " bytes with SHA-256 " + sha256},
      {"forged manifest", Reply{.body = resequenced}, Reply{},
       "release not signed by Vorle's release key: its signature does not hold"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies left at status 200 with no body or length serve the published files, so each case
    // changes only what it names.
    if (c.manifest.status == 200 && c.manifest.body.empty() && c.manifest.length < 0) c.manifest.file = site + MANIFEST_PATH;
    if (c.payload.status == 200 && c.payload.length < 0) c.payload.file = payload_file;
    server.serve(MANIFEST_PATH, c.manifest);
    server.serve(payload_path(), c.payload);
    RunResult result = verify();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vorle-publish: refused: " + c.message + "\n");
    // Even a refused run prints the request line for the manifest it fetched.
    EXPECT_FALSE(lines_starting(result.out, "request: GET " + manifest_url).empty()) << result.out;
  }
}

TEST_F(VerifyOrigin, TransportFailuresGiveTheClientsDescription) {
  serve_healthy();
  HttpsServer stranger("other");  // certified by tests/pki/other-ca.pem
  const std::string ca = source_path("tests/pki/ca.pem");
  // Each failure must be a single line after the refused prefix, with nothing on standard output.
  struct Case {
    const char* name;
    std::string origin;
    std::vector<std::string> roots;
    std::string error;  // a part of the message
  } cases[] = {
      {"unreachable", "https://127.0.0.1:" + std::to_string(unused_port()), {"--roots", ca},
       "Couldn't connect to server"},
      {"roots that do not certify the service", server.origin(),
       {"--roots", source_path("tests/pki/other-ca.pem")}, "SSL certificate problem"},
      {"the system's roots", server.origin(), {}, "SSL certificate problem"},
      {"another certificate for the host", stranger.origin(), {"--roots", ca}, "SSL certificate problem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = verify(c.origin, c.roots);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("vorle-publish: refused: ")) << result.err;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1);
    EXPECT_EQ(result.out, "");
  }
  // The rejected certificate stopped the client before it sent any request.
  EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(VerifyOrigin, RefusesBadArgumentsBeforeAnyRequest) {
  serve_healthy();
  // The same port over plain http, which verify must refuse by its scheme.
  const std::string http = "http://localhost:" + std::to_string(server.port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"plain http", {"--origin", http, "--roots", source_path("tests/pki/ca.pem")}, 1,
       "vorle-publish: refused: releases come over https only\n"},
      {"missing roots", {"--origin", server.origin(), "--roots", dir / "none.pem"}, 1,
       "vorle-publish: " + (dir / "none.pem") + ": No such file or directory (os error 2)\n"},
      {"roots without a certificate", {"--origin", server.origin(), "--roots", payload_file}, 1,
       "vorle-publish: " + payload_file + ": holds no PEM certificate\n"},
      {"a site and an origin", {"--origin", server.origin(), "--site", site}, 2, ""},
      {"roots for a site", {"--site", site, "--roots", source_path("tests/pki/ca.pem")}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"verify", "--release-keys", keys};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult result = publish(args);
    EXPECT_EQ(result.status, c.status);
    // Usage errors (status 2) are checked only by their first 7 characters, "usage: ". The other
    // cases must match the whole error output.
    EXPECT_EQ(result.err.substr(0, c.status == 2 ? 7 : std::string::npos), c.status == 2 ? "usage: " : c.err);
  }
  // No case reached the server.
  EXPECT_TRUE(server.requests().empty());
}

// Verifies the real nginx service both by its origin and by its site folder, and expects the same
// verdict lines from each.
TEST(VerifyOriginWithNginx, JudgesTheServiceAsTheSiteFolderAndWarnsOfNothing) {
  ReleaseService service;
  TempDir dir;
  std::string bundle = dir / "Vorle Remote.app";
  make_app(bundle, {.with_updater = false, .files = {{"Contents/Resources/pad", std::string(2048, 'x')}}});
  // release2 retiring release1 is a release these keys accept, as in the first Verify case.
  ASSERT_EQ(publish({"release", "--key", source_path("tests/keys/release2.pem"), "--bundle", bundle, "--site",
                     service.site(), "--retires", public_key("release1")})
                .status,
            0);
  const std::string keys = public_key("release1") + ";" + public_key("release2");
  const std::string ca = source_path("tests/pki/ca.pem");
  // This run only supplies step lines to compare with the live ones.
  RunResult site = publish({"verify", "--site", service.site(), "--release-keys", keys});
  RunResult live = publish({"verify", "--origin", service.origin(), "--release-keys", keys, "--roots", ca});
  ASSERT_EQ(live.status, 0) << live.err;
  EXPECT_EQ(lines_starting(live.out, "warning: "), std::vector<std::string>{});
  // nginx's answers draw no warning, and both requests are logged.
  EXPECT_EQ(lines_starting(live.out, "request: ").size(), 2u) << live.out;
  for (const char* step : {"signature: ", "age: ", "payload: ", "archive: "}) {
    // Every line from the signature step on must match between the site and the live service.
    EXPECT_EQ(lines_starting(live.out, step), lines_starting(site.out, step)) << step;
  }

  // No release on the development channel: the service's 404, as the updater reports it.
  RunResult dev = publish({"verify", "--origin", service.origin() + "/", "--release-keys", keys, "--roots", ca,
                           "--channel", "dev"});
  // The origin's trailing slash is absorbed, so the expected address has no double slash. The dev
  // channel adds -dev to the manifest path.
  EXPECT_EQ(dev.status, 1);
  EXPECT_EQ(dev.err, "vorle-publish: refused: " + service.origin() + "/v1/releases/macos-arm64-controller-dev: status code 404\n");
}

}  // namespace
}  // namespace vorle::test
