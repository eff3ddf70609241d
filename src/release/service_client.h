#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorle {

struct Manifest;

// Settles how the TLS library starts and checks that the HTTPS client library fits; call
// once, before anything else uses either library. The libraries themselves start with the
// first request. Fails, and no request may be made, when the library does not fit.
Result<void> init_network();

// Whether the HTTPS client library fits this program, from what it says of itself: its TLS
// must be the very OpenSSL whose set-up this program hardens (`tls_version` is
// "OpenSSL/" and `openssl_version`), and "https" must be among its `protocols`. A library
// with another TLS would check servers by rules this program does not set.
bool client_library_fits(std::string_view tls_version, std::string_view openssl_version,
                         const std::vector<std::string_view>& protocols);

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{30};
// From the start of a request, name resolution included, to the last byte of its body.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{60};

// True only for "https://" and a host (a port allowed) of 1 to 253 printable ASCII bytes
// without "\", "/", "?", "#" or "@", optionally followed by one "/".
bool check_origin(std::string_view origin);
// "macos-arm64-controller" for the default channel "", else that name, "-" and the channel.
std::string artifact_name(std::string_view channel);
// The origin without any trailing "/", then "/v1/releases/" and the artifact name.
std::string manifest_url(std::string_view origin, std::string_view channel);
// The manifest URL, "/binary?sha256=" and the manifest's digest in the case it was written.
std::string payload_url(std::string_view manifest_url, const Manifest& manifest);
// The host of an "https://" URL as written, or nothing when the authority holds a port that
// is not all digits, no host, or any of "@", "\", "?", "#".
std::optional<std::string> https_host(std::string_view url);

// Called with each piece of the final response's body as it arrives.
using BodySink = std::function<void(std::string_view)>;

// What one response said about itself, for a publisher checking the service; the updater
// never asks. Texts are "" when the header is absent.
struct ResponseFacts {
  std::string url;  // as requested
  long status = 0;
  std::string location;        // the first Location header of a 3xx, trimmed
  std::string content_length;  // the Content-Length header as sent
  std::string cache_control;   // every Cache-Control header, joined by ", "
  std::chrono::microseconds elapsed{};  // from the start of the request to its end
};
// Called once for each request that got a response, even one whose body then failed.
using ResponseObserver = std::function<void(const ResponseFacts&)>;

// How a fetch runs. The rules themselves (https only, the redirect rule, no proxy, no
// netrc) are not settings.
struct FetchSettings {
  // The root certificate authorities the service must chain to, as PEM text, and nothing
  // else: neither the system's store nor the environment adds to them.
  std::string_view roots_pem;
  std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
  std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
  BodySink sink;
  ResponseObserver observer;
};

// GETs `url` over HTTPS trusting only the compiled-in roots, following at most one
// redirect to the same host or a subdomain, and returns a body of at most `limit` bytes.
// The sink sees exactly the bytes of the returned body, and nothing of a redirect or an
// error status. Fails with the HTTPS client's own description of a transport failure,
// "<url>: status code N" for a final status of 400 or more (the URL as requested),
// "the release address answered N" for any other status but 200, or "response too large".
Result<std::string> fetch_bounded(const std::string& url, std::uint64_t limit,
                                  const BodySink& sink = {});

// fetch_bounded with the roots, time limits, sink and observer given.
Result<std::string> fetch_bounded_with(const std::string& url, std::uint64_t limit,
                                       const FetchSettings& settings);

// Fetches as fetch_bounded does, one after another over the connection the first one
// opened, while it stays open and the host is the same: a check fetches the payload right
// after its manifest, from the same service, and a connection of its own would cost the
// payload a second TLS set-up and handshake.
class ReleaseClient {
 public:
  Result<std::string> fetch(const std::string& url, std::uint64_t limit, const BodySink& sink = {});

 private:
  // The client library's handle, made by the first fetch.
  using Handle = std::unique_ptr<void, void (*)(void*)>;
  Handle curl_{nullptr, nullptr};
};

}  // namespace vorle
