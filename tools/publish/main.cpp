// vorle-publish: makes release keys, publishes signed releases as a static site, and
// checks a site folder, or the live release service, the way the updater will.
#include <cstdio>
#include <string>
#include <vector>

#include "publish/signing_key.h"
#include "publish/site.h"
#include "publish/verify.h"

namespace {

constexpr const char* USAGE =
    "usage: vorle-publish keygen <private-key.pem> | <pkcs11:URI>\n"
    "       vorle-publish release --key <private-key.pem> | <pkcs11:URI> --bundle <App.app> --site <folder>\n"
    "                             [--channel dev] [--retires <hex>]... [--sequence N]\n"
    "       vorle-publish verify --site <folder> --release-keys <hex;hex>\n"
    "                            [--development-key <hex>] [--channel dev]\n"
    "       vorle-publish verify --origin https://host[:port] --release-keys <hex;hex>\n"
    "                            [--development-key <hex>] [--channel dev] [--roots <pem>]\n";

int usage() {
  std::fputs(USAGE, stderr);
  return 2;
}

int failed(const std::string& message) {
  std::fprintf(stderr, "vorle-publish: %s\n", message.c_str());
  return 1;
}

bool parse_channel(const std::string& value, std::string& channel) {
  if (value != "dev") return false;
  channel = value;
  return true;
}

bool parse_sequence(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

std::vector<std::string> split_keys(const std::string& text) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    keys.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return keys;
}

int release(const std::vector<std::string>& args) {
  vorle::publish::ReleaseOptions options;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage();
    const std::string& flag = args[i];
    const std::string& value = args[i + 1];
    if (flag == "--key") {
      options.key = value;
    } else if (flag == "--bundle") {
      options.bundle = value;
    } else if (flag == "--site") {
      options.site = value;
    } else if (flag == "--channel") {
      if (!parse_channel(value, options.channel)) return failed("the only channel besides the default is dev");
    } else if (flag == "--retires") {
      options.retires.push_back(value);
    } else if (flag == "--sequence") {
      std::uint64_t sequence;
      if (!parse_sequence(value, sequence)) return failed("--sequence takes a whole number of seconds");
      options.sequence = sequence;
    } else {
      return usage();
    }
  }
  if (options.key.empty() || options.bundle.empty() || options.site.empty()) return usage();
  auto manifest = vorle::publish::publish_release(options);
  if (!manifest.has_value()) return failed(manifest.error());
  std::printf("%s\n", manifest.value().c_str());
  return 0;
}

int verify(const std::vector<std::string>& args) {
  vorle::publish::VerifyOptions options;
  bool have_keys = false;
  bool have_roots = false;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage();
    const std::string& flag = args[i];
    const std::string& value = args[i + 1];
    if (flag == "--site") {
      options.site = value;
    } else if (flag == "--origin") {
      options.origin = value;
    } else if (flag == "--roots") {
      options.roots = value;
      have_roots = true;
    } else if (flag == "--release-keys") {
      options.release_keys = split_keys(value);
      have_keys = true;
    } else if (flag == "--development-key") {
      options.development_key = value;
    } else if (flag == "--channel") {
      if (!parse_channel(value, options.channel)) return failed("the only channel besides the default is dev");
    } else {
      return usage();
    }
  }
  // One place to judge: a folder, or a service (whose roots alone may be named).
  if (options.site.empty() == options.origin.empty() || !have_keys) return usage();
  if (have_roots && (options.roots.empty() || options.origin.empty())) return usage();
  std::string report;
  auto verified = options.origin.empty() ? vorle::publish::verify_site(options, report)
                                         : vorle::publish::verify_origin(options, report);
  // The steps that passed come first, so a refusal shows how far the release got.
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  if (!verified.has_value()) return failed(verified.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string command = args.front();
  args.erase(args.begin());
  if (command == "keygen" && args.size() == 1) {
    auto key = vorle::publish::generate_key(args[0]);
    if (!key.has_value()) return failed(key.error());
    std::printf("%s\n", key.value().c_str());
    return 0;
  }
  if (command == "release") return release(args);
  if (command == "verify") return verify(args);
  return usage();
}
