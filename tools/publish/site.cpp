/*
 * Publishes one release into a static site folder. publish_release opens the key, checks the
 * --retires keys, gathers every file below the bundle in sorted order, checks the entries as the
 * updater would, and packs them into one payload whose size must lie between PAYLOAD_MIN_SIZE and
 * PAYLOAD_MAX_SIZE. It then fills in a manifest (sequence, platform, size, SHA-256 of the payload,
 * publisher, retires and channel), signs its signed text, and checks that signature against the
 * publisher key before writing anything. The payload is written to payloads/<sha256> and the
 * manifest JSON to v1/releases/<artifact name of the channel>, each under a temporary name first.
 */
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

// time() gives -1 on failure, and that, like any time not after the epoch, becomes 0.
std::uint64_t now() {
  std::time_t t = std::time(nullptr);
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

// Exactly 130 hex digits of either case; 129 or 131 characters, or a 'g' anywhere, is refused.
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
  // readdir gives names in no fixed order; sorting makes the entry order, and so the payload
  // bytes, the same for the same tree. The sort is bytewise, so "B" comes before "a".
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
    // lstat describes a link itself instead of its target, so links reach the refusal below
    // instead of being followed.
    if (::lstat(full.c_str(), &st) != 0) return fail(full + ": " + last_os_error().message);
    if (S_ISLNK(st.st_mode)) return fail(full + ": symbolic links cannot be published");
    if (S_ISDIR(st.st_mode)) {
      if (auto inner = collect(bundle, rel, entries); !inner.has_value()) return inner;
    } else if (S_ISREG(st.st_mode)) {
      // Every file is read whole into memory, and each is capped at PAYLOAD_MAX_SIZE.
      auto bytes = read_small_file(full, PAYLOAD_MAX_SIZE);
      if (!bytes.has_value()) return fail(full + ": " + bytes.error());
      // Only the owner's execute bit decides whether an entry is marked executable.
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
  // failed_file receives the name of whichever file failed, the final path or the ".next" one, so
  // the message names it.
  auto written = write_file_whole(path, path + ".next", bytes, 0644, fsync_file, &failed_file);
  if (!written.has_value()) return fail(failed_file + ": " + written.error());
  return ok();
}

// Only '"' and '\\' are escaped: a"b becomes "a\"b".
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

// Fields are written in a fixed order with no spaces. retires becomes [] when there are none and
// ["k1","k2"] for two keys.
std::string manifest_json(const Manifest& m) {
  std::string retires;
  for (const std::string& key : m.retires) retires += (retires.empty() ? "" : ",") + json_string(key);
  return "{\"sequence\":" + std::to_string(m.sequence) + ",\"platform\":" + json_string(m.platform) +
         ",\"size\":" + std::to_string(m.size) + ",\"sha256\":" + json_string(m.sha256) +
         ",\"publisher\":" + json_string(m.publisher) + ",\"signature\":" + json_string(m.signature) +
         ",\"retires\":[" + retires + "],\"channel\":" + json_string(m.channel) + "}";
}

}  // namespace

std::string manifest_file(const std::string& site, const std::string& channel) {
  return join_path(site, "v1/releases/" + artifact_name(channel));
}

std::string payload_file(const std::string& site, const std::string& sha256) {
  return join_path(site, "payloads/" + sha256);
}

Result<std::string> publish_release(const ReleaseOptions& options) {
  auto key = ReleaseKey::open(options.key);
  if (!key.has_value()) return key.failure();
  // The retired keys are checked only after the release key has opened, so a bad key is reported
  // first.
  for (const std::string& retired : options.retires) {
    if (!is_key_text(retired)) return fail("--retires takes a 130-hex public key, got '" + retired + "'");
  }
  if (!is_directory(options.bundle)) return fail(options.bundle + ": not a folder");

  std::vector<ArchiveEntry> entries;
  if (auto collected = collect(options.bundle, "", entries); !collected.has_value()) {
    return collected.failure();
  }
  // validate_release_entries sets `refused` to the index of the entry it rejected; when no single
  // entry is to blame the index is out of range and the whole bundle is named instead.
  std::size_t refused = 0;
  if (auto valid = validate_release_entries(entries, &refused); !valid.has_value()) {
    if (refused < entries.size()) {
      return fail(join_path(options.bundle, entries[refused].path) +
                  ": the updater would refuse this file (invalid archive entry)");
    }
    return fail(options.bundle + ": the updater would refuse this bundle (" + valid.error() + ")");
  }
  std::string payload = write_release_archive(entries);
  // The file contents are already packed into the payload, so the entries are released before
  // hashing and signing.
  entries.clear();
  if (payload.size() < PAYLOAD_MIN_SIZE || payload.size() > PAYLOAD_MAX_SIZE) {
    return fail("the payload is " + std::to_string(payload.size()) + " bytes; releases must be " +
                std::to_string(PAYLOAD_MIN_SIZE) + " to " + std::to_string(PAYLOAD_MAX_SIZE) + " bytes");
  }

  Manifest manifest;
  // With no --sequence, the sequence is the current time in seconds.
  manifest.sequence = options.sequence.value_or(now());
  manifest.platform = std::string(RELEASE_PLATFORM);
  manifest.size = payload.size();
  Sha256 digest;
  digest.update(payload);
  manifest.sha256 = digest.finish();
  manifest.publisher = key.value().public_hex();
  manifest.retires = options.retires;
  manifest.channel = options.channel;
  // The signature field is filled only after signing, so signed_text is computed on the manifest
  // before it holds a signature.
  auto signature = key.value().sign(signed_text(manifest));
  if (!signature.has_value()) return signature.failure();
  manifest.signature = signature.value();
  // A token's answer is its word only: what does not hold for the public half goes nowhere.
  if (!verify_with_key(manifest, manifest.publisher)) {
    return fail(key.value().name() + ": the signature does not hold for its public key; nothing was published");
  }

  const std::string text = manifest_json(manifest);
  // Both folders are created before any write, so a failure here leaves no new file behind.
  for (const char* folder : {"v1/releases", "payloads"}) {
    if (auto made = make_folders(join_path(options.site, folder)); !made.has_value()) {
      return fail(join_path(options.site, folder) + ": " + made.error());
    }
  }
  // The payload goes first, so a published manifest never names a missing payload.
  if (auto put = replace_file(payload_file(options.site, manifest.sha256), payload); !put.has_value()) return put.failure();
  // The file gets a trailing newline, and the returned text, which main prints, does not.
  if (auto put = replace_file(manifest_file(options.site, options.channel), text + "\n"); !put.has_value()) {
    return put.failure();
  }
  return text;
}

}  // namespace vorle::publish
