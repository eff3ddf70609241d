#include "publish/site.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "base/files.h"
#include "bundle/archive.h"
#include "bundle/archive_writer.h"
#include "publish/signing_key.h"
#include "release/manifest.h"
#include "release/service_client.h"
#include "release/verification.h"

namespace vorle::publish {

namespace {

std::uint64_t now() {
  std::time_t t = std::time(nullptr);
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

bool is_key_text(std::string_view text) {
  return text.size() == 130 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Every regular file below `bundle`, as archive entries in a stable order. Links and
// anything else that the updater could not recreate are refused by name.
Result<void> collect(const std::string& bundle, const std::string& relative,
                     std::vector<ArchiveEntry>& entries) {
  std::string folder = relative.empty() ? bundle : join_path(bundle, relative);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(folder + ": " + last_os_error().message);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string rel = relative.empty() ? name : relative + "/" + name;
    std::string full = join_path(bundle, rel);
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) return fail(full + ": " + last_os_error().message);
    if (S_ISLNK(st.st_mode)) return fail(full + ": symbolic links cannot be published");
    if (S_ISDIR(st.st_mode)) {
      if (auto inner = collect(bundle, rel, entries); !inner.has_value()) return inner;
    } else if (S_ISREG(st.st_mode)) {
      auto bytes = read_small_file(full, PAYLOAD_MAX_SIZE);
      if (!bytes.has_value()) return fail(full + ": " + bytes.error());
      entries.push_back({rel, plist::Bytes::own(std::move(bytes).value()), (st.st_mode & S_IXUSR) != 0});
    } else {
      return fail(full + ": only regular files and folders can be published");
    }
  }
  return ok();
}

// Writes a file whole under a temporary name, then moves it into place. A site is served
// from a drive whose cache is trusted, so the plain flush does.
Result<void> replace_file(const std::string& path, std::string_view bytes) {
  std::string failed_file;
  auto written = write_file_whole(path, path + ".next", bytes, 0644, fsync_file, &failed_file);
  if (!written.has_value()) return fail(failed_file + ": " + written.error());
  return ok();
}

std::string json_string(std::string_view text) {
  // Manifest texts are hex digits and channel names; escape the two characters JSON
  // requires anyway.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string manifest_json(const Manifest& m) {
  std::string retires;
  for (const std::string& key : m.retires) retires += (retires.empty() ? "" : ",") + json_string(key);
  return "{\"sequence\":" + std::to_string(m.sequence) + ",\"platform\":" + json_string(m.platform) +
         ",\"size\":" + std::to_string(m.size) + ",\"sha256\":" + json_string(m.sha256) +
         ",\"publisher\":" + json_string(m.publisher) + ",\"signature\":" + json_string(m.signature) +
         ",\"retires\":[" + retires + "],\"channel\":" + json_string(m.channel) + "}";
}

std::string channel_name(const std::string& channel) { return channel.empty() ? "the default channel" : "\"" + channel + "\""; }

// Why the signature rules refuse a manifest, found by the same steps the updater takes.
std::string signature_problem(const Manifest& m, const TrustedKeys& keys) {
  bool development = !keys.development.empty() && same_key(m.publisher, keys.development);
  if (development && m.channel == DEVELOPMENT_CHANNEL) {
    return m.retires.empty() ? "its signature does not hold" : "the development key may not retire keys";
  }
  std::size_t rank = 0;
  while (rank < keys.release.size() && !same_key(m.publisher, keys.release[rank])) ++rank;
  if (rank == keys.release.size()) {
    return development ? "the development key signs only for the dev channel"
                       : "it is signed by a key the updater does not know";
  }
  for (const std::string& retired : m.retires) {
    std::size_t k = 0;
    while (k < keys.release.size() && !same_key(retired, keys.release[k])) ++k;
    if (k >= rank) return "release key " + std::to_string(rank + 1) + " may not retire " + retired;
  }
  return "its signature does not hold";
}

}  // namespace

std::string manifest_file(const std::string& site, const std::string& channel) {
  return join_path(site, "v1/releases/" + artifact_name(channel));
}

std::string payload_file(const std::string& site, const std::string& sha256) {
  return join_path(site, "payloads/" + sha256);
}

Result<std::string> publish_release(const ReleaseOptions& options) {
  auto key = load_private_key(options.key_path);
  if (!key.has_value()) return key.failure();
  for (const std::string& retired : options.retires) {
    if (!is_key_text(retired)) return fail("--retires takes a 130-hex public key, got '" + retired + "'");
  }
  if (!is_directory(options.bundle)) return fail(options.bundle + ": not a folder");

  std::vector<ArchiveEntry> entries;
  if (auto collected = collect(options.bundle, "", entries); !collected.has_value()) {
    return collected.failure();
  }
  std::size_t refused = 0;
  if (auto valid = validate_release_entries(entries, &refused); !valid.has_value()) {
    if (refused < entries.size()) {
      return fail(join_path(options.bundle, entries[refused].path) +
                  ": the updater would refuse this file (invalid archive entry)");
    }
    return fail(options.bundle + ": the updater would refuse this bundle (" + valid.error() + ")");
  }
  std::string payload = write_release_archive(entries);
  entries.clear();
  if (payload.size() < PAYLOAD_MIN_SIZE || payload.size() > PAYLOAD_MAX_SIZE) {
    return fail("the payload is " + std::to_string(payload.size()) + " bytes; releases must be " +
                std::to_string(PAYLOAD_MIN_SIZE) + " to " + std::to_string(PAYLOAD_MAX_SIZE) + " bytes");
  }

  Manifest manifest;
  manifest.sequence = options.sequence.value_or(now());
  manifest.platform = std::string(RELEASE_PLATFORM);
  manifest.size = payload.size();
  Sha256 digest;
  digest.update(payload);
  manifest.sha256 = digest.finish();
  manifest.publisher = public_key_hex(key.value().get());
  manifest.retires = options.retires;
  manifest.channel = options.channel;
  auto signature = sign_text(key.value().get(), signed_text(manifest));
  if (!signature.has_value()) return signature.failure();
  manifest.signature = signature.value();

  const std::string text = manifest_json(manifest);
  for (const char* folder : {"v1/releases", "payloads"}) {
    if (auto made = make_folders(join_path(options.site, folder)); !made.has_value()) {
      return fail(join_path(options.site, folder) + ": " + made.error());
    }
  }
  // The payload goes first, so a published manifest never names a missing payload.
  if (auto put = replace_file(payload_file(options.site, manifest.sha256), payload); !put.has_value()) return put.failure();
  if (auto put = replace_file(manifest_file(options.site, options.channel), text + "\n"); !put.has_value()) {
    return put.failure();
  }
  return text;
}

Result<std::string> verify_site(const VerifyOptions& options) {
  if (options.release_keys.size() != 2 || !is_key_text(options.release_keys[0]) ||
      !is_key_text(options.release_keys[1])) {
    return fail("--release-keys takes the two 130-hex release keys the updater was built with, separated by ';'");
  }
  if (!options.development_key.empty() && !is_key_text(options.development_key)) {
    return fail("--development-key takes a 130-hex public key");
  }
  std::string report;
  const std::string path = manifest_file(options.site, options.channel);
  auto body = read_small_file(path, MANIFEST_LIMIT);
  if (!body.has_value()) return fail("refused: " + path + ": " + body.error());
  auto parsed = parse_manifest(body.value(), options.channel, now());
  if (!parsed.has_value()) return fail("refused: the manifest: " + parsed.error());
  const Manifest& m = parsed.value();
  report += "manifest: " + path + " for " + channel_name(options.channel) + ", sequence " +
            std::to_string(m.sequence) + "\n";

  TrustedKeys keys{{options.release_keys[0], options.release_keys[1]}, options.development_key};
  if (!verify_release_signature(m, {}, keys)) {
    return fail("refused: release not signed by Vorle's release key: " + signature_problem(m, keys));
  }
  report += "signature: holds\n";
  if (!check_release_age(m.sequence, options.channel, false, {})) {
    return fail("refused: this release is older than one Vorle Remote allows on this channel: sequence " +
                std::to_string(m.sequence) + " is below " + std::to_string(SEQUENCE_FLOOR));
  }
  report += "age: sequence is not below the floor (a user arriving from another channel also needs it at or above the newest seen there)\n";

  const std::string payload_path = payload_file(options.site, m.sha256);
  auto payload = read_small_file(payload_path, PAYLOAD_MAX_SIZE);
  if (!payload.has_value()) return fail("refused: the payload " + payload_path + ": " + payload.error());
  if (!payload_matches_manifest(m, payload.value())) {
    return fail("refused: release payload does not match its manifest: " + payload_path + " holds " +
                std::to_string(payload.value().size()) + " bytes; the manifest says " +
                std::to_string(m.size) + " bytes with SHA-256 " + m.sha256);
  }
  report += "payload: " + std::to_string(m.size) + " bytes, digest matches\n";
  auto archive = read_release_archive(payload.value());
  if (!archive.has_value()) return fail("refused: the payload's archive: " + archive.error());
  report += "archive: " + std::to_string(archive.value().size()) +
            " files; the code signature and build epoch are judged on each user's machine\n";
  return report;
}

}  // namespace vorle::publish
