#include "release/service_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "base/built_in.h"
#include "release/manifest.h"
#include "support/https_server.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace vorle {
namespace {

using test::HttpsServer;
using test::Reply;

TEST(CheckOrigin, AcceptsOnlyAnHttpsSchemeAndABareAuthority) {
  const std::string host253(253, 'a');
  struct Case {
    std::string origin;
    bool accepted;
  } cases[] = {
      {"https://releases.example.com", true},
      {"https://releases.example.com/", true},
      {"https://releases.example.com:8443", true},
      {"https://releases.example.com:8443/", true},
      {"https://[::1]:8443", true},
      {"https://" + host253, true},
      {"https://" + host253 + "/", true},
      {"https://" + host253 + "a", false},
      {"https://releases.example.com//", false},
      {"https://", false},
      {"https:///", false},
      {"", false},
      {"HTTPS://releases.example.com", false},
      {"Https://releases.example.com", false},
      {"http://releases.example.com", false},
      {" https://releases.example.com", false},
      {"https://releases.example.com/v1", false},
      {"https://releases.example.com?channel=dev", false},
      {"https://releases.example.com#top", false},
      {"https://user@releases.example.com", false},
      {"https://releases.example.com\\evil", false},
      {"https://releases example.com", false},
      {"https://releases.example.com\t", false},
      {"https://releases.example.com\x7F", false},
      {"https://r\xC3\xA4leases.example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(check_origin(c.origin), c.accepted);
  }
}

TEST(ReleaseUrls, NameTheChannelsArtifactBelowTheOrigin) {
  EXPECT_EQ(artifact_name(""), "macos-arm64-controller");
  EXPECT_EQ(artifact_name("dev"), "macos-arm64-controller-dev");
  EXPECT_EQ(manifest_url("https://r.example.com", ""),
            "https://r.example.com/v1/releases/macos-arm64-controller");
  EXPECT_EQ(manifest_url("https://r.example.com/", ""),
            "https://r.example.com/v1/releases/macos-arm64-controller");
  EXPECT_EQ(manifest_url("https://r.example.com:8443/", "dev"),
            "https://r.example.com:8443/v1/releases/macos-arm64-controller-dev");

  Manifest manifest;
  manifest.sha256 = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  EXPECT_EQ(payload_url("https://r.example.com/v1/releases/macos-arm64-controller-dev", manifest),
            "https://r.example.com/v1/releases/macos-arm64-controller-dev/binary?sha256="
            "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789");
}

TEST(HttpsHost, GivesTheHostAsWrittenOrNothing) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  } cases[] = {
      {"https://example.com", "example.com"},
      {"https://example.com/path?q=1#f", "example.com"},
      {"https://example.com:8443/x", "example.com"},
      {"https://a.b.Example.COM/", "a.b.Example.COM"},
      {"https://example.com/user@other.com", "example.com"},
      {"https://example.com:/x", std::nullopt},
      {"https://example.com:80a/x", std::nullopt},
      {"https://example.com:80:90/x", std::nullopt},
      {"https://user@example.com/", std::nullopt},
      {"https://user:secret@example.com/", std::nullopt},
      {"https://example.com?x=/", std::nullopt},
      {"https://example.com#/", std::nullopt},
      {"https://evil.com\\.example.com/", std::nullopt},
      {"https://[::1]:443/", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://:443/", std::nullopt},
      {"https://", std::nullopt},
      {"http://example.com/", std::nullopt},
      {"HTTPS://example.com/", std::nullopt},
      {"//example.com/", std::nullopt},
      {"/relative", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(https_host(c.url), c.host);
  }
}

TEST(ClientLibrary, FitsOnlyWithThisBuildsOpenSslAndHttps) {
  const std::vector<std::string_view> both = {"http", "https"};
  struct Case {
    const char* name;
    std::string_view tls;
    std::vector<std::string_view> protocols;
    bool fits;
  } cases[] = {
      {"this build's OpenSSL", "OpenSSL/3.0.20", both, true},
      {"https alone", "OpenSSL/3.0.20", {"https"}, true},
      {"another OpenSSL", "OpenSSL/3.0.19", both, false},
      {"a shorter version", "OpenSSL/3.0.2", both, false},
      {"another TLS library", "GnuTLS/3.7.9", both, false},
      {"several TLS libraries", "OpenSSL/3.0.20 GnuTLS/3.7.9", both, false},
      {"the chosen one of several", "(OpenSSL/3.0.20) GnuTLS/3.7.9", both, false},
      {"no TLS", "", both, false},
      {"no https", "OpenSSL/3.0.20", {"http"}, false},
      {"no protocols", "OpenSSL/3.0.20", {}, false},
      {"https in capitals", "OpenSSL/3.0.20", {"HTTPS"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_library_fits(c.tls, "3.0.20", c.protocols), c.fits);
  }
  EXPECT_FALSE(client_library_fits("OpenSSL/", "", both));
  // The libraries this test is linked with are the ones the program ships with.
  auto started = init_network();
  EXPECT_TRUE(started.has_value()) << started.error();
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What a fetch gave, and every byte its sink was shown.
struct Fetched {
  Result<std::string> result;
  std::string sunk;
};

// The updater's settings, with limits short enough that a broken client cannot hang a test.
FetchSettings short_settings(std::string& sunk, std::chrono::milliseconds request_timeout) {
  return FetchSettings{.roots_pem = TRUSTED_ROOTS_PEM,
                       .connect_timeout = std::chrono::seconds(5),
                       .request_timeout = request_timeout,
                       .sink = [&sunk](std::string_view piece) { sunk += piece; }};
}

// Loopback answers at once; the short limits only bound how long a broken client can hang.
Fetched fetch(const std::string& url, std::uint64_t limit = MANIFEST_LIMIT) {
  std::string sunk;
  auto result = fetch_bounded_with(url, limit, short_settings(sunk, std::chrono::seconds(10)));
  return {std::move(result), std::move(sunk)};
}

std::string outcome(const Result<std::string>& result) {
  return result.has_value() ? "body: " + result.value() : "failure: " + result.error();
}

class FetchBounded : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<HttpsServer>();
    // Another port, and a certificate that also covers subdomains of localhost.
    neighbour = std::make_unique<HttpsServer>("subdomains");
  }
  static void TearDownTestSuite() {
    server.reset();
    neighbour.reset();
  }
  void SetUp() override { forget(); }
  static void forget() {
    server->forget_requests();
    neighbour->forget_requests();
  }
  static bool anyone_saw(const std::string& target) {
    return server->saw(target) || neighbour->saw(target);
  }

  static inline std::unique_ptr<HttpsServer> server;
  static inline std::unique_ptr<HttpsServer> neighbour;
};

// A check fetches its payload right after its manifest: one client takes both over one
// connection, and goes on over a new one when a fetch could not leave it in use.
TEST_F(FetchBounded, AClientKeepsItsConnectionFromOneFetchToTheNext) {
  server->serve("/manifest", Reply{.body = "manifest"});
  server->serve("/payload", Reply{.body = "payload"});
  server->serve("/big", Reply{.length = 1 << 20});
  ReleaseClient client;
  std::string sunk;
  EXPECT_EQ(outcome(client.fetch(server->url("/manifest"), MANIFEST_LIMIT)), "body: manifest");
  EXPECT_EQ(outcome(client.fetch(server->url("/payload"), MANIFEST_LIMIT,
                                 [&](std::string_view piece) { sunk += piece; })),
            "body: payload");
  EXPECT_EQ(sunk, "payload");
  EXPECT_EQ(outcome(client.fetch(server->url("/big"), 100)), "failure: response too large");
  EXPECT_EQ(outcome(client.fetch(server->url("/missing"), MANIFEST_LIMIT)),
            "failure: " + server->url("/missing") + ": status code 404");
  EXPECT_EQ(outcome(client.fetch(server->url("/manifest"), MANIFEST_LIMIT)), "body: manifest");

  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].connection, seen[0].connection);
  EXPECT_NE(seen[3].connection, seen[2].connection);  // a refused body ends its connection
}

TEST_F(FetchBounded, ReturnsTheBodyAndSendsOnlyPlainHttp11Headers) {
  server->serve("/doc", Reply{.body = "hello"});
  std::string sunk;
  auto result = fetch_bounded(server->url("/doc"), 5, [&](std::string_view piece) { sunk += piece; });
  ASSERT_EQ(outcome(result), "body: hello");
  EXPECT_EQ(sunk, "hello");

  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  EXPECT_EQ(seen[0].target, "/doc");
  EXPECT_TRUE(seen[0].header("User-Agent").starts_with("VorleUpdater/"));
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  for (const char* absent : {"Accept-Encoding", "Cookie", "Authorization", "If-None-Match",
                             "If-Modified-Since", "Proxy-Authorization"}) {
    EXPECT_FALSE(seen[0].has_header(absent)) << absent;
  }
}

TEST_F(FetchBounded, AcceptsOnly200AndNamesTheUrlForErrorStatuses) {
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;  // what outcome() gives; "$URL" stands for the request URL
  } cases[] = {
      {"empty 200", Reply{.status = 200}, "body: "},
      {"201", Reply{.status = 201, .body = "made"}, "failure: the release address answered 201"},
      {"204", Reply{.status = 204}, "failure: the release address answered 204"},
      {"302 without Location", Reply{.status = 302, .body = "moved"},
       "failure: the release address answered 302"},
      {"304", Reply{.status = 304}, "failure: the release address answered 304"},
      {"404", Reply{.status = 404, .body = "no such release"}, "failure: $URL: status code 404"},
      {"500", Reply{.status = 500, .body = "oops"}, "failure: $URL: status code 500"},
      {"404 whose body never ends",
       Reply{.status = 404, .length = 1000, .trickle_ms = 100},
       "failure: $URL: status code 404"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message holds the URL exactly as requested, not as the client normalised it.
    std::string path = "/status/" + std::to_string(index++);
    server->serve(path, c.reply);
    std::string url = server->url("/status/x/.." + path.substr(7));
    std::string expected = c.expected;
    if (auto at = expected.find("$URL"); at != std::string::npos) expected.replace(at, 4, url);

    Fetched fetched = fetch(url);
    EXPECT_EQ(outcome(fetched.result), expected);
    EXPECT_EQ(fetched.sunk, "") << "only a 200's body may reach the sink";
  }
}

TEST_F(FetchBounded, ReturnsUpToTheLimitAndRefusesOneByteMore) {
  constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::int64_t length;
    bool chunked;
    std::uint64_t limit;
    std::size_t piece = 0;
  } cases[] = {
      {"exactly the limit, with length", 4096, false, 4096},
      {"exactly the limit, chunked", 4096, true, 4096},
      {"one more, with length", 4097, false, 4096},
      {"one more, chunked", 4097, true, 4096},
      {"one more in single-byte chunks", 4097, true, 4096, 1},
      {"empty body, limit 0", 0, false, 0},
      {"one byte, limit 0, chunked", 1, true, 0},
      {"below the limit", 100, false, 4096},
      {"no practical limit", 300000, true, unlimited},
      {"a megabyte in many chunks", 1 << 20, true, 1 << 20, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->serve("/sized", Reply{.length = c.length, .chunked = c.chunked, .piece = c.piece});
    Fetched fetched = fetch(server->url("/sized"), c.limit);
    if (static_cast<std::uint64_t>(c.length) <= c.limit) {
      ASSERT_TRUE(fetched.result.has_value()) << fetched.result.error();
      EXPECT_TRUE(fetched.result.value() == test::pattern_bytes(c.length));
      EXPECT_TRUE(fetched.sunk == fetched.result.value());
    } else {
      EXPECT_EQ(outcome(fetched.result), "failure: response too large");
      EXPECT_LE(fetched.sunk.size(), c.limit);
    }
  }
}

TEST_F(FetchBounded, FollowsOneRedirectOnlyToTheSameHostOrASubdomain) {
  const std::string port = std::to_string(server->port());
  const std::string elsewhere = std::to_string(neighbour->port());
  server->serve("/arrived", Reply{.body = "arrived"});
  neighbour->serve("/arrived", Reply{.body = "arrived"});
  struct Case {
    const char* name;
    int status;
    test::Headers headers;
    bool followed;
  } cases[] = {
      {"same host", 302, {{"Location", server->url("/arrived")}}, true},
      {"same host, 301", 301, {{"Location", server->url("/arrived")}}, true},
      {"same host, 307", 307, {{"Location", server->url("/arrived")}}, true},
      {"same host, other port", 302, {{"Location", neighbour->url("/arrived")}}, true},
      {"subdomain", 302, {{"Location", neighbour->url("/arrived", "a.localhost")}}, true},
      {"deeper subdomain", 303, {{"Location", neighbour->url("/arrived", "b.a.localhost")}}, true},
      {"surrounding whitespace", 302, {{"Location", "  " + server->url("/arrived") + "\t"}}, true},
      {"name in capitals", 302, {{"LOCATION", server->url("/arrived")}}, true},
      {"first Location counts", 302,
       {{"Location", server->url("/arrived")}, {"Location", "https://127.0.0.1:" + port + "/arrived"}},
       true},
      {"other host", 302, {{"Location", neighbour->url("/arrived", "127.0.0.1")}}, false},
      {"host merely ending with the text", 302,
       {{"Location", "https://alocalhost:" + port + "/arrived"}}, false},
      {"plain http", 302, {{"Location", "http://localhost:" + port + "/arrived"}}, false},
      {"relative", 302, {{"Location", "/arrived"}}, false},
      {"scheme-relative", 302, {{"Location", "//localhost:" + port + "/arrived"}}, false},
      {"user information", 302, {{"Location", "https://x@localhost:" + port + "/arrived"}}, false},
      {"non-ASCII byte", 302, {{"Location", server->url("/arrived\xE9")}}, false},
      {"first Location elsewhere", 302,
       {{"Location", "https://127.0.0.1:" + elsewhere + "/arrived"},
        {"Location", server->url("/arrived")}},
       false},
      {"empty Location", 302, {{"Location", ""}}, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget();
    std::string from = "/from/" + std::to_string(index++);
    // The redirect's own body must never reach the sink.
    server->serve(from, Reply{.status = c.status, .headers = c.headers, .body = "moved"});
    Fetched fetched = fetch(server->url(from));
    if (c.followed) {
      EXPECT_EQ(outcome(fetched.result), "body: arrived");
      EXPECT_EQ(fetched.sunk, "arrived");
    } else {
      EXPECT_EQ(outcome(fetched.result),
                "failure: the release address answered " + std::to_string(c.status));
      EXPECT_EQ(fetched.sunk, "");
      EXPECT_FALSE(anyone_saw("/arrived"));
    }
  }
}

TEST_F(FetchBounded, NeverFollowsASecondRedirect) {
  server->serve("/hop1", Reply{.status = 302, .headers = {{"Location", server->url("/hop2")}}});
  server->serve("/hop2", Reply{.status = 302, .headers = {{"Location", server->url("/end")}}});
  server->serve("/end", Reply{.body = "end"});
  EXPECT_EQ(outcome(fetch(server->url("/hop1")).result),
            "failure: the release address answered 302");
  EXPECT_TRUE(server->saw("/hop2"));
  EXPECT_FALSE(server->saw("/end"));
}

TEST_F(FetchBounded, AnErrorAfterARedirectNamesTheRedirectedUrl) {
  std::string target = neighbour->url("/gone/../missing", "a.localhost");
  server->serve("/hop", Reply{.status = 308, .headers = {{"Location", target}}});
  neighbour->serve("/missing", Reply{.status = 410});
  EXPECT_EQ(outcome(fetch(server->url("/hop")).result),
            "failure: " + target + ": status code 410");
}

TEST_F(FetchBounded, TransportFailuresGiveTheClientsOwnDescription) {
  HttpsServer stranger("other");  // a certificate from an authority the build does not trust
  HttpsServer misnamed("wronghost");
  stranger.serve("/doc", Reply{.body = "forged"});
  misnamed.serve("/doc", Reply{.body = "forged"});
  // Neither the system's roots nor OpenSSL's environment may add to what is trusted.
  ScopedEnv env;
  env.set("SSL_CERT_FILE", test::source_path("tests/pki/other-ca.pem"));
  env.set("SSL_CERT_DIR", test::source_path("tests/pki"));
  env.set("CURL_CA_BUNDLE", test::source_path("tests/pki/other-ca.pem"));

  struct Case {
    const char* name;
    std::string url;
    std::string expected;  // a part of the description
  } cases[] = {
      {"connection refused", "https://127.0.0.1:" + std::to_string(test::unused_port()) + "/doc",
       "Couldn't connect to server"},
      {"untrusted certificate", stranger.url("/doc"), "SSL certificate problem"},
      {"host name mismatch", misnamed.url("/doc"), "target host name 'localhost'"},
      {"plain http", "http://localhost:" + std::to_string(server->port()) + "/doc",
       "Protocol \"http\" not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetched fetched = fetch(c.url);
    ASSERT_FALSE(fetched.result.has_value());
    EXPECT_NE(fetched.result.error().find(c.expected), std::string::npos) << fetched.result.error();
    EXPECT_EQ(fetched.result.error().find('\n'), std::string::npos);
    EXPECT_EQ(fetched.sunk, "");
  }
  EXPECT_TRUE(stranger.requests().empty());
  EXPECT_TRUE(misnamed.requests().empty());
}

TEST_F(FetchBounded, ABodyStillArrivingAtTheOverallLimitFails) {
  server->serve("/slow", Reply{.length = 100, .trickle_ms = 50});
  std::string sunk;
  auto result = fetch_bounded_with(server->url("/slow"), MANIFEST_LIMIT,
                                   short_settings(sunk, std::chrono::milliseconds(500)));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("Operation timed out"), std::string::npos) << result.error();
  EXPECT_LT(sunk.size(), 100u);
}

TEST_F(FetchBounded, TrustsOnlyTheRootsItIsGiven) {
  HttpsServer stranger("other");  // certified by tests/pki/other-ca.pem alone
  stranger.serve("/doc", Reply{.body = "theirs"});
  server->serve("/doc", Reply{.body = "ours"});
  const std::string other_roots = test::read_file(test::source_path("tests/pki/other-ca.pem"));
  std::string sunk;
  FetchSettings settings = short_settings(sunk, std::chrono::seconds(10));
  settings.roots_pem = other_roots;
  EXPECT_EQ(outcome(fetch_bounded_with(stranger.url("/doc"), MANIFEST_LIMIT, settings)), "body: theirs");
  auto refused = fetch_bounded_with(server->url("/doc"), MANIFEST_LIMIT, settings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("SSL certificate problem"), std::string::npos) << refused.error();
}

TEST_F(FetchBounded, TellsTheObserverWhatEachResponseSaid) {
  server->serve("/hop", Reply{.status = 302, .headers = {{"Location", " " + server->url("/facts")}}});
  server->serve("/facts", Reply{.headers = {{"Cache-Control", "public"}, {"Cache-Control", "max-age=60"}},
                                .body = "facts"});
  server->serve("/chunked", Reply{.body = "facts", .chunked = true});
  server->serve("/large", Reply{.length = 5000});
  const std::string refused = "https://127.0.0.1:" + std::to_string(test::unused_port()) + "/x";
  struct Case {
    const char* name;
    std::string url;
    std::string outcome;
    std::vector<std::string> facts;  // url status location content_length cache_control
  } cases[] = {
      {"redirect and body", server->url("/hop"), "body: facts",
       {server->url("/hop") + " 302 " + server->url("/facts") + " 0 ",
        server->url("/facts") + " 200  5 public, max-age=60"}},
      {"no Content-Length", server->url("/chunked"), "body: facts", {server->url("/chunked") + " 200   "}},
      {"refused body", server->url("/large"), "failure: response too large", {server->url("/large") + " 200  5000 "}},
      {"no response", refused, "Couldn't connect to server", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sunk;
    FetchSettings settings = short_settings(sunk, std::chrono::seconds(10));
    std::vector<std::string> seen;
    settings.observer = [&](const ResponseFacts& f) {
      seen.push_back(f.url + " " + std::to_string(f.status) + " " + f.location + " " + f.content_length +
                     " " + f.cache_control);
      EXPECT_GE(f.elapsed.count(), 0);
    };
    auto result = fetch_bounded_with(c.url, MANIFEST_LIMIT, settings);
    EXPECT_NE(outcome(result).find(c.outcome), std::string::npos) << outcome(result);
    EXPECT_EQ(seen, c.facts);
  }
}

TEST_F(FetchBounded, ProxySettingsInTheEnvironmentAreIgnored) {
  server->serve("/doc", Reply{.body = "direct"});
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::unused_port());
  ScopedEnv env;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    env.set(name, dead);
  }
  env.set("NO_PROXY", "");
  env.set("no_proxy", "");
  EXPECT_EQ(outcome(fetch(server->url("/doc")).result), "body: direct");
}

}  // namespace
}  // namespace vorle
