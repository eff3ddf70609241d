/*
 * Checks a release the way the updater would, either from a site folder on disk or over HTTPS from
 * its origin, and appends one line to `report` for each check passed. Both entry points follow the
 * same order: validate the trusted keys, obtain the channel's manifest, judge its parse, signature
 * and age, then obtain the payload the manifest names and judge its digest and archive. The first
 * refusal ends the run, leaving the report holding every step up to it. Over HTTPS each response,
 * including redirects, is also described for how caching and headers will affect users.
 */
#include "publish/verify.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>

#include <unistd.h>

#include "base/files.h"
#include "base/hex.h"
#include "bundle/archive.h"
#include "publish/site.h"
#include "release/manifest.h"
#include "release/service_client.h"
#include "release/verification.h"

namespace vorle::publish {

namespace {

// Longer than this, a cached manifest keeps users from a new release noticeably long.
constexpr std::uint64_t MANIFEST_CACHE_LIMIT = 300;
// A root bundle is a few hundred kilobytes; this only bounds a wrong file.
constexpr std::size_t ROOTS_LIMIT = 16 * 1024 * 1024;
// Where systems keep their bundle of public web roots: Debian and its kin, Fedora and
// its kin, then macOS and the BSDs. The first that exists is the default.
constexpr const char* SYSTEM_ROOTS[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/cert.pem",
};

// A failed or pre-epoch clock (-1 or less) becomes 0 instead of wrapping to a huge unsigned value.
std::uint64_t now() {
  std::time_t t = std::time(nullptr);
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

// The length checked here is what the messages below call a 130-hex key.
bool is_key_text(std::string_view text) { return is_hex_of_length(text, 65); }

Result<TrustedKeys> trusted_keys(const VerifyOptions& options) {
  // Exactly two release keys are required. The development key is optional, and an empty one is
  // accepted.
  if (options.release_keys.size() != 2 || !is_key_text(options.release_keys[0]) ||
      !is_key_text(options.release_keys[1])) {
    return fail("--release-keys takes the two 130-hex release keys the updater was built with, separated by ';'");
  }
  if (!options.development_key.empty() && !is_key_text(options.development_key)) {
    return fail("--development-key takes a 130-hex public key");
  }
  return TrustedKeys{{options.release_keys[0], options.release_keys[1]}, options.development_key};
}

// An empty channel is named as the default channel; any other is shown quoted, for example "dev".
std::string channel_name(const std::string& channel) { return channel.empty() ? "the default channel" : "\"" + channel + "\""; }

// Why the signature rules refuse a manifest, found by the same steps the updater takes.
std::string signature_problem(const Manifest& m, const TrustedKeys& keys) {
  // Retraces the updater's choices only to word the refusal; the verdict itself comes from
  // verify_release_signature. A development-signed manifest on the dev channel fails only if it
  // retires keys or its signature is wrong.
  bool development = !keys.development.empty() && same_key(m.publisher, keys.development);
  if (development && m.channel == DEVELOPMENT_CHANNEL) {
    return m.retires.empty() ? "its signature does not hold" : "the development key may not retire keys";
  }
  // `rank` is the publisher's position among the release keys, and equals their count when the
  // publisher is not one of them.
  std::size_t rank = 0;
  while (rank < keys.release.size() && !same_key(m.publisher, keys.release[rank])) ++rank;
  if (rank == keys.release.size()) {
    return development ? "the development key signs only for the dev channel"
                       : "it is signed by a key the updater does not know";
  }
  // A key may retire only keys listed before it. With publisher key 2 (rank 1), retiring key 1 (k
  // 0) passes, while retiring key 2 itself or an unknown key (k of 1 or 2, both at least 1) is
  // refused. Key 1 (rank 0) may retire nothing.
  for (const std::string& retired : m.retires) {
    std::size_t k = 0;
    while (k < keys.release.size() && !same_key(retired, keys.release[k])) ++k;
    if (k >= rank) return "release key " + std::to_string(rank + 1) + " may not retire " + retired;
  }
  // With no rule broken, the only cause left is the signature itself.
  return "its signature does not hold";
}

// Parse, signature and age, as the updater judges a manifest before it fetches the payload
// (with nothing examined yet and no channel being arrived on). `source` names where the
// manifest came from.
Result<Manifest> judge_manifest(std::string_view body, const std::string& source,
                                const std::string& channel, const TrustedKeys& keys,
                                std::string& report) {
  // The current time goes into the parse along with the channel, so a manifest judged now gets the
  // same verdict the updater would give at this moment.
  auto parsed = parse_manifest(body, channel, now());
  if (!parsed.has_value()) return fail("refused: the manifest: " + parsed.error());
  const Manifest& m = parsed.value();
  report += "manifest: " + source + " for " + channel_name(channel) + ", sequence " +
            std::to_string(m.sequence) + "\n";
  if (!verify_release_signature(m, {}, keys)) {
    return fail("refused: release not signed by Vorle's release key: " + signature_problem(m, keys));
  }
  report += "signature: holds\n";
  if (!check_release_age(m.sequence, channel, false, {})) {
    return fail("refused: this release is older than one Vorle Remote allows on this channel: sequence " +
                std::to_string(m.sequence) + " is below " + std::to_string(SEQUENCE_FLOOR));
  }
  // Only the floor can be checked here; the newest sequence seen on another channel exists only on
  // a user's machine.
  report += "age: sequence is not below the floor (a user arriving from another channel also needs it at or above the newest seen there)\n";
  return parsed;
}

// Digest and archive rules, as the updater judges a payload before it unpacks it.
Result<void> judge_payload(const Manifest& m, std::string_view payload, const std::string& source,
                           std::string& report) {
  // A mismatch reports the payload's real size beside the manifest's size and SHA-256, which shows
  // a truncated or wrong upload at a glance.
  if (!payload_matches_manifest(m, payload)) {
    return fail("refused: release payload does not match its manifest: " + source + " holds " +
                std::to_string(payload.size()) + " bytes; the manifest says " +
                std::to_string(m.size) + " bytes with SHA-256 " + m.sha256);
  }
  report += "payload: " + std::to_string(m.size) + " bytes, digest matches\n";
  std::string scratch(payload);  // the archive is decoded into bytes of its own
  auto archive = read_release_archive(scratch);
  if (!archive.has_value()) return fail("refused: the payload's archive: " + archive.error());
  // Only the archive's structure is checked here, not what its files contain.
  report += "archive: " + std::to_string(archive.value().size()) +
            " files; the code signature and build epoch are judged on each user's machine\n";
  return ok();
}

// What a Cache-Control header allows caches to do, as far as these checks care.
struct CachePolicy {
  bool forbidden = false;  // no-store, no-cache or private
  std::uint64_t max_age = 0;
  std::uint64_t shared_max_age = 0;  // s-maxage
  bool has_lifetime = false;
};

// Accepts a quoted value, so "600" in quotes gives 600. An overflowing number gives UINT64_MAX so
// it still exceeds any limit. Anything else that is not wholly digits, such as 12abc or an empty
// value, gives 0.
std::uint64_t seconds_of(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  std::uint64_t seconds = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error == std::errc::result_out_of_range) return UINT64_MAX;
  return error == std::errc() && end == value.data() + value.size() ? seconds : 0;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Directive names are lower-cased but values are not, and a later max-age or s-maxage overwrites
// an earlier one. "public, max-age=3600, s-maxage=60" gives a max_age of 3600, a shared_max_age of
// 60 and has_lifetime set.
CachePolicy cache_policy(std::string_view header) {
  CachePolicy policy;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view directive = trimmed(header.substr(0, comma));
    // No comma left means this directive was the last one.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    std::size_t equals = directive.find('=');
    std::string name(trimmed(directive.substr(0, equals)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = equals == std::string_view::npos ? "" : trimmed(directive.substr(equals + 1));
    if (name == "no-store" || name == "no-cache" || name == "private") {
      policy.forbidden = true;
    } else if (name == "max-age") {
      policy.max_age = seconds_of(value);
      policy.has_lifetime = true;
    } else if (name == "s-maxage") {
      policy.shared_max_age = seconds_of(value);
      policy.has_lifetime = true;
    }
  }
  return policy;
}

enum class Document { manifest, payload };

std::string quoted_or(const std::string& value, const std::string& absent) {
  return value.empty() ? absent : "\"" + value + "\"";
}

// One line per response, then what in it will cost users.
void describe(const ResponseFacts& r, Document document, std::string& report) {
  char took[32];
  // The elapsed count is divided by 1000 and printed with one decimal as milliseconds.
  std::snprintf(took, sizeof took, "%.1f ms", static_cast<double>(r.elapsed.count()) / 1000.0);
  report += "request: GET " + r.url + ": " + std::to_string(r.status);
  if (!r.location.empty()) report += ", redirect to " + r.location;
  report += r.content_length.empty() ? ", no Content-Length" : ", Content-Length " + r.content_length;
  report += r.cache_control.empty() ? ", no Cache-Control" : ", Cache-Control \"" + r.cache_control + "\"";
  report += ", " + std::string(took) + "\n";

  // The redirect warning comes before the status check because a redirect response is not 200.
  if (!r.location.empty()) {
    report += "warning: " + r.url + " redirects to " + r.location +
              ": every user's updater pays a round trip for it\n";
  }
  // Body warnings apply only to a response that delivered the document.
  if (r.status != 200) return;
  if (r.content_length.empty()) {
    report += "warning: " + r.url + " answers without Content-Length: an oversized body is " +
              "refused only once too much has arrived, and caches cannot tell its size in advance\n";
  }
  const CachePolicy policy = cache_policy(r.cache_control);
  const std::string header = quoted_or(r.cache_control, "no Cache-Control");
  // For the manifest the longer of the two lifetimes counts, since some cache may honour it. In
  // the example above, 3600 exceeds 300 and draws the warning; no-store and similar directives
  // remove it.
  if (document == Document::manifest && !policy.forbidden &&
      std::max(policy.max_age, policy.shared_max_age) > MANIFEST_CACHE_LIMIT) {
    report += "warning: the manifest may be cached for " +
              std::to_string(std::max(policy.max_age, policy.shared_max_age)) + " seconds (" + header +
              "): users see a new release only that much later; keep it to " +
              std::to_string(MANIFEST_CACHE_LIMIT) + " seconds or less\n";
  }
  // For the payload s-maxage wins when it is set. Thus "s-maxage=60, max-age=0" is cacheable,
  // while "max-age=0" alone, or no lifetime at all, draws the warning.
  const std::uint64_t lifetime = policy.shared_max_age > 0 ? policy.shared_max_age : policy.max_age;
  if (document == Document::payload && (policy.forbidden || !policy.has_lifetime || lifetime == 0)) {
    report += "warning: the payload is not cacheable (" + header +
              "): every download reaches the origin, though a payload never changes once published\n";
  }
}

// Fetches one document as the updater does, trusting `roots`, and reports each response.
Result<std::string> fetch_and_describe(const std::string& url, std::uint64_t limit,
                                       std::string_view roots, Document document,
                                       std::string& report) {
  std::vector<ResponseFacts> responses;
  FetchSettings settings;
  settings.roots_pem = roots;
  // Every response the fetch passes through, redirects included, is collected here.
  settings.observer = [&](const ResponseFacts& facts) { responses.push_back(facts); };
  auto body = fetch_bounded_with(url, limit, settings);
  // Responses are described before the result is checked, so a failed fetch still reports what the
  // server answered on the way.
  for (const ResponseFacts& facts : responses) describe(facts, document, report);
  if (!body.has_value()) return fail("refused: " + body.error());
  return body;
}

Result<std::string> load_roots(const std::string& named) {
  std::string path = named;
  if (path.empty()) {
    // The system bundles are tried in SYSTEM_ROOTS order and the first one readable wins.
    for (const char* candidate : SYSTEM_ROOTS) {
      if (::access(candidate, R_OK) == 0) {
        path = candidate;
        break;
      }
    }
    if (path.empty()) return fail("found no bundle of root certificates on this system; name one with --roots <pem>");
  }
  auto pem = read_small_file(path, ROOTS_LIMIT);
  if (!pem.has_value()) return fail(path + ": " + pem.error());
  // Only the presence of one PEM certificate header is checked; the certificates themselves are
  // parsed by the fetch.
  if (pem.value().find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return fail(path + ": holds no PEM certificate");
  }
  return pem;
}

}  // namespace

Result<void> verify_site(const VerifyOptions& options, std::string& report) {
  auto keys = trusted_keys(options);
  if (!keys.has_value()) return keys.failure();
  const std::string path = manifest_file(options.site, options.channel);
  auto body = read_small_file(path, MANIFEST_LIMIT);
  if (!body.has_value()) return fail("refused: " + path + ": " + body.error());
  auto manifest = judge_manifest(body.value(), path, options.channel, keys.value(), report);
  if (!manifest.has_value()) return manifest.failure();

  const Manifest& m = manifest.value();
  // The payload is found by the digest the signed manifest gives, so it is only reached through a
  // manifest that has already passed its checks.
  const std::string payload_path = payload_file(options.site, m.sha256);
  auto payload = read_small_file(payload_path, PAYLOAD_MAX_SIZE);
  if (!payload.has_value()) return fail("refused: the payload " + payload_path + ": " + payload.error());
  return judge_payload(m, payload.value(), payload_path, report);
}

Result<void> verify_origin(const VerifyOptions& options, std::string& report) {
  auto keys = trusted_keys(options);
  if (!keys.has_value()) return keys.failure();
  auto roots = load_roots(options.roots);
  if (!roots.has_value()) return roots.failure();
  // The origin is checked before anything is fetched, so nothing is requested over plain HTTP.
  if (!check_origin(options.origin)) return fail("refused: releases come over https only");

  const std::string url = manifest_url(options.origin, options.channel);
  auto body = fetch_and_describe(url, MANIFEST_LIMIT, roots.value(), Document::manifest, report);
  if (!body.has_value()) return body.failure();
  auto manifest = judge_manifest(body.value(), url, options.channel, keys.value(), report);
  if (!manifest.has_value()) return manifest.failure();

  const Manifest& m = manifest.value();
  // The payload's address is derived from the manifest's final URL and its contents.
  const std::string payload_at = payload_url(url, m);
  // The manifest's declared size is the fetch limit, so a larger body is refused during the
  // download.
  auto payload = fetch_and_describe(payload_at, m.size, roots.value(), Document::payload, report);
  if (!payload.has_value()) return payload.failure();
  return judge_payload(m, payload.value(), payload_at, report);
}

}  // namespace vorle::publish
