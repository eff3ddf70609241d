#include "release/service_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

#include "base/built_in.h"
#include "base/free_with.h"
#include "platform/platform.h"
#include "release/manifest.h"

namespace vorle {

namespace {

constexpr std::string_view HTTPS_PREFIX = "https://";
constexpr std::size_t HOST_LIMIT = 253;
constexpr const char* USER_AGENT = "VorleUpdater/" VORLE_VERSION;
// No real fetch needs more room than the largest payload; a larger limit lets the body
// grow as it arrives instead of claiming memory for bytes that may never come.
constexpr std::uint64_t RESERVE_LIMIT = PAYLOAD_MAX_SIZE;
// The library's 16 KiB default read made a 32 MiB payload several times slower.
constexpr long READ_BUFFER = 256 * 1024;

using CurlHandle = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;

bool is_printable_ascii(unsigned char c) { return c >= 0x21 && c <= 0x7E; }

// What one request leaves behind, shared with the body callback.
struct Transfer {
  CURL* curl = nullptr;
  std::uint64_t limit = 0;
  const FetchSettings* settings = nullptr;
  std::string body;
  bool started = false;
  bool too_large = false;
  // The status was not 200, so the body was refused unread; the transfer's write
  // error is then no failure.
  bool refused = false;
};

long response_status(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const std::size_t length = size * count;
  if (!transfer.started) {
    transfer.started = true;
    // Only the final 200's body is ever wanted: a redirect or an error status is judged
    // by its status alone, and its body is neither read on nor shown to the sink.
    if (response_status(transfer.curl) != 200) {
      transfer.refused = true;
      return 0;
    }
    // A body announced as too large is refused before any of it is read.
    curl_off_t declared = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared >= 0 && static_cast<std::uint64_t>(declared) > transfer.limit) {
      transfer.too_large = true;
      return 0;
    }
    transfer.body.reserve(platform::large_buffer_capacity(std::min(transfer.limit, RESERVE_LIMIT)));
    platform::advise_large_buffer(transfer.body.data(), transfer.body.capacity());
  }
  if (length > transfer.limit - transfer.body.size()) {
    transfer.too_large = true;
    return 0;
  }
  transfer.body.append(data, length);
  if (transfer.settings->sink) transfer.settings->sink(std::string_view(data, length));
  return length;
}

// The client's own description of what went wrong, as one line.
Failure client_failure(CURLcode code, const char* error_buffer) {
  std::string message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return fail(std::move(message));
}

// A library built without proxies or .netrc knows no option for them: what the option would
// switch off is not there to begin with.
CURLcode absent_is_off(CURLcode code) { return code == CURLE_UNKNOWN_OPTION ? CURLE_OK : code; }

Result<void> configure(CURL* curl, Transfer& transfer, char* error_buffer) {
  const FetchSettings& settings = *transfer.settings;
  curl_blob roots{const_cast<char*>(settings.roots_pem.data()), settings.roots_pem.size(),
                  CURL_BLOB_NOCOPY};
  const char* none = nullptr;
  const CURLcode codes[] = {
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer),
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https"),
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https"),
      curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L),
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L),
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count())),
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count())),
      // The environment must not route the release through a proxy.
      absent_is_off(curl_easy_setopt(curl, CURLOPT_PROXY, "")),
      absent_is_off(curl_easy_setopt(curl, CURLOPT_NOPROXY, "*")),
      // Only the given roots: the library's default file and folder would add the
      // system's authorities.
      curl_easy_setopt(curl, CURLOPT_CAINFO, none),
      curl_easy_setopt(curl, CURLOPT_CAPATH, none),
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots),
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L),
      curl_easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT),
      absent_is_off(curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED))),
      // The digest covers the bytes as sent; nothing may decode them on the way.
      curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L),
      curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, READ_BUFFER),
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &take_body),
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer),
  };
  for (CURLcode code : codes) {
    if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  }
  return ok();
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The value of the last response's header `name` at `index`, or nothing.
std::optional<std::string_view> header(CURL* curl, const char* name, std::size_t index = 0) {
  curl_header* found = nullptr;
  if (curl_easy_header(curl, name, index, CURLH_HEADER, -1, &found) != CURLHE_OK) {
    return std::nullopt;
  }
  return std::string_view(found->value);
}

ResponseFacts response_facts(CURL* curl, const std::string& url, long status) {
  ResponseFacts facts;
  facts.url = url;
  facts.status = status;
  if (status >= 300 && status <= 399) facts.location = trim(header(curl, "Location").value_or(""));
  facts.content_length = trim(header(curl, "Content-Length").value_or(""));
  for (std::size_t i = 0; auto value = header(curl, "Cache-Control", i); ++i) {
    if (i > 0) facts.cache_control += ", ";
    facts.cache_control += trim(*value);
  }
  curl_off_t total = 0;
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &total);
  facts.elapsed = std::chrono::microseconds(total);
  return facts;
}

// One GET on the prepared client; gives the response's status.
Result<long> request(CURL* curl, Transfer& transfer, const std::string& url, char* error_buffer) {
  transfer.body.clear();
  transfer.started = transfer.too_large = transfer.refused = false;
  error_buffer[0] = '\0';
  if (CURLcode code = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()); code != CURLE_OK) {
    return client_failure(code, error_buffer);
  }
  CURLcode code = curl_easy_perform(curl);
  if (const ResponseObserver& observer = transfer.settings->observer) {
    if (long status = response_status(curl); status != 0) observer(response_facts(curl, url, status));
  }
  if (transfer.too_large) return fail("response too large");
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.refused)) {
    return client_failure(code, error_buffer);
  }
  return response_status(curl);
}

// The client library's set-up, the TLS library's with it, costs about as much as the rest
// of a start: it waits for the first request, which most runs (a release already staged,
// an install) never make.
Result<void> start_client() {
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK) return fail(curl_easy_strerror(started));
  return ok();
}

// The Location of the last response when the one redirect allowed may go there: to the
// requested host itself or a subdomain of it, over https, ports not compared.
std::optional<std::string> allowed_redirect(CURL* curl, std::string_view requested) {
  auto from = https_host(requested);
  if (!from) return std::nullopt;
  auto location = header(curl, "Location");
  if (!location) return std::nullopt;
  std::string_view target = trim(*location);
  bool clean = std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return c == '\t' || c == ' ' || is_printable_ascii(c);
  });
  if (!clean) return std::nullopt;
  auto to = https_host(target);
  if (!to) return std::nullopt;
  if (*to != *from && !to->ends_with("." + *from)) return std::nullopt;
  return std::string(target);
}

}  // namespace

Result<void> init_network() {
  // The TLS library would otherwise read its configuration file, or the one OPENSSL_CONF
  // names, which can load provider code into the updater: nothing outside the command
  // line and HOME may change what it does. No clean-up at exit either: the process ends
  // right after its one command, and OpenSSL 3.0's clean-up allocates afresh as it tears
  // down, which leak checkers then report. Both choices are made once, here, before any
  // other call can make them: the later set-up of the client library asks again in vain.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
  // What the library says of itself needs no set-up.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::vector<std::string_view> protocols;
  for (const char* const* p = info->protocols; p != nullptr && *p != nullptr; ++p) {
    protocols.emplace_back(*p);
  }
  const char* tls = (info->features & CURL_VERSION_SSL) != 0 ? info->ssl_version : nullptr;
  if (!client_library_fits(tls != nullptr ? tls : "", OpenSSL_version(OPENSSL_VERSION_STRING),
                           protocols)) {
    return fail("the HTTPS library of this build does not speak https over its own OpenSSL");
  }
  return ok();
}

bool client_library_fits(std::string_view tls_version, std::string_view openssl_version,
                         const std::vector<std::string_view>& protocols) {
  constexpr std::string_view OPENSSL = "OpenSSL/";
  return tls_version.size() == OPENSSL.size() + openssl_version.size() &&
         tls_version.starts_with(OPENSSL) && tls_version.ends_with(openssl_version) &&
         !openssl_version.empty() &&
         std::find(protocols.begin(), protocols.end(), "https") != protocols.end();
}

bool check_origin(std::string_view origin) {
  if (!origin.starts_with(HTTPS_PREFIX)) return false;
  std::string_view host = origin.substr(HTTPS_PREFIX.size());
  if (host.empty()) return false;
  if (host.back() == '/') host.remove_suffix(1);
  if (host.empty() || host.size() > HOST_LIMIT) return false;
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return is_printable_ascii(c) && std::string_view("\\/?#@").find(static_cast<char>(c)) ==
                                        std::string_view::npos;
  });
}

std::string artifact_name(std::string_view channel) {
  std::string name(RELEASE_PLATFORM);
  if (!channel.empty()) {
    name += '-';
    name += channel;
  }
  return name;
}

std::string manifest_url(std::string_view origin, std::string_view channel) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return std::string(origin) + "/v1/releases/" + artifact_name(channel);
}

std::string payload_url(std::string_view manifest_url, const Manifest& manifest) {
  return std::string(manifest_url) + "/binary?sha256=" + manifest.sha256;
}

std::optional<std::string> https_host(std::string_view url) {
  if (!url.starts_with(HTTPS_PREFIX)) return std::nullopt;
  std::string_view authority = url.substr(HTTPS_PREFIX.size());
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    bool digits = !port.empty() && std::all_of(port.begin(), port.end(),
                                               [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return std::nullopt;
    host = authority.substr(0, colon);
  }
  if (host.empty() || host.find_first_of("@\\?#") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

namespace {

// The settings of every fetch the updater makes: it trusts only what was built in, and
// nothing at run time can change that.
FetchSettings built_in_settings(const BodySink& sink) {
  FetchSettings settings;
  settings.roots_pem = TRUSTED_ROOTS_PEM;
  settings.sink = sink;
  return settings;
}

// One fetch on `curl`, whose connection from an earlier fetch, if it is still open and to
// the same host, the client library takes up again.
Result<std::string> fetch_on(CURL* curl, const std::string& url, std::uint64_t limit,
                             const FetchSettings& settings) {
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.curl = curl;
  transfer.limit = limit;
  transfer.settings = &settings;
  // The handle outlives this fetch, and the client library may write an error while it
  // closes a connection: it must not keep this frame's buffer and transfer.
  struct Release {
    CURL* curl;
    ~Release() {
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    }
  } release{curl};
  if (auto set = configure(curl, transfer, error_buffer); !set.has_value()) return set.failure();

  std::string requested = url;
  auto status = request(curl, transfer, requested, error_buffer);
  if (!status.has_value()) return status.failure();
  if (status.value() >= 300 && status.value() <= 399) {
    if (auto target = allowed_redirect(curl, requested)) {
      requested = std::move(*target);
      status = request(curl, transfer, requested, error_buffer);
      if (!status.has_value()) return status.failure();
    }
  }
  if (status.value() >= 400) {
    return fail(requested + ": status code " + std::to_string(status.value()));
  }
  if (status.value() != 200) {
    return fail("the release address answered " + std::to_string(status.value()));
  }
  return std::move(transfer.body);
}

Result<CurlHandle> new_handle() {
  if (auto started = start_client(); !started.has_value()) return started.failure();
  CurlHandle curl(curl_easy_init());
  if (!curl) return fail("the HTTPS client could not be started");
  return curl;
}

}  // namespace

Result<std::string> fetch_bounded(const std::string& url, std::uint64_t limit,
                                  const BodySink& sink) {
  return fetch_bounded_with(url, limit, built_in_settings(sink));
}

Result<std::string> fetch_bounded_with(const std::string& url, std::uint64_t limit,
                                       const FetchSettings& settings) {
  auto curl = new_handle();
  if (!curl.has_value()) return curl.failure();
  return fetch_on(curl.value().get(), url, limit, settings);
}

Result<std::string> ReleaseClient::fetch(const std::string& url, std::uint64_t limit,
                                         const BodySink& sink) {
  if (!curl_) {
    auto curl = new_handle();
    if (!curl.has_value()) return curl.failure();
    curl_ = Handle(curl.value().release(), [](void* handle) { curl_easy_cleanup(handle); });
  }
  return fetch_on(static_cast<CURL*>(curl_.get()), url, limit, built_in_settings(sink));
}

}  // namespace vorle
