#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorle {

struct Manifest;

// Prepares the HTTPS client library; call once at start-up, before anything else runs.
void init_network();

bool check_origin(std::string_view origin);
std::string artifact_name(std::string_view channel);
std::string manifest_url(std::string_view origin, std::string_view channel);
std::string payload_url(std::string_view manifest_url, const Manifest& manifest);
std::optional<std::string> https_host(std::string_view url);

// Called with each piece of the final response's body as it arrives.
using BodySink = std::function<void(std::string_view)>;

// GETs `url` over HTTPS trusting only the compiled-in roots, following at most one
// redirect to the same host or a subdomain, and returns a body of at most `limit` bytes.
Result<std::string> fetch_bounded(const std::string& url, std::uint64_t limit,
                                  const BodySink& sink = {});

}  // namespace vorle
