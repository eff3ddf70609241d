#include "install/install_record.h"

#include <array>
#include <cerrno>

#include "base/folder.h"
#include "base/json.h"
#include "install/layout.h"
#include "platform/platform.h"

namespace vorle {

namespace {

// A record holds two identities, one epoch and a manifest's keys, which came in a manifest
// of at most 4096 bytes; the cap leaves room and still bounds what a damaged file costs.
constexpr std::size_t RECORD_LIMIT = 65536;

constexpr std::array<json::Field, 6> RECORD_FIELDS = {{
    {"epoch"},
    {"release"},
    {"earlier"},
    {"arriving"},
    {"retires"},
    {"taking_back"},
}};
// "device" is what records of the earlier form also held; it is read and ignored.
constexpr std::array<json::Field, 2> IDENTITY_FIELDS = {{{"device", false}, {"inode"}}};

void read_identity(json::Reader& in, FolderIdentity& out) {
  json::Record fields(in, "struct FolderIdentity", IDENTITY_FIELDS);
  std::uint64_t device = 0;
  for (int field = fields.next(); field >= 0; field = fields.next()) {
    in.read_u64(field == 0 ? device : out.inode);
  }
}

}  // namespace

std::optional<InstallRecord> parse_install_record(std::string_view bytes) {
  InstallRecord record;
  json::Reader in(bytes);
  json::Record fields(in, "struct InstallRecord", RECORD_FIELDS);
  for (int field = fields.next(); field >= 0; field = fields.next()) {
    switch (field) {
      case 0: in.read_u64(record.epoch); break;
      case 1: read_identity(in, record.release); break;
      case 2: read_identity(in, record.earlier); break;
      case 3: in.read_bool(record.arriving); break;
      case 4: in.read_string_list(record.retires); break;
      default: in.read_bool(record.taking_back); break;
    }
  }
  if (!in.finish()) return std::nullopt;
  return record;
}

namespace {

void append_identity(std::string& out, const FolderIdentity& identity) {
  out += "{\"inode\":" + std::to_string(identity.inode) + '}';
}

// Drops whatever stands at the record's name.
Result<std::optional<InstallRecord>> discard(const Folder& update) {
  remove_install_record(update);
  return std::optional<InstallRecord>();
}

}  // namespace

Result<std::optional<FolderIdentity>> folder_identity(const Folder& update, const Folder& folder,
                                                      std::string_view name) {
  auto volume = update.identity();
  if (!volume.has_value()) return volume.failure();
  auto entry = folder.look_up(name);
  if (!entry.has_value()) return entry.failure();
  // A link or a file is no bundle, and exchanging one into the app's place would leave no
  // app there.
  if (!entry.value() || !entry.value()->is_folder || entry.value()->device != volume.value().device) {
    return std::optional<FolderIdentity>();
  }
  return std::optional<FolderIdentity>(FolderIdentity{entry.value()->inode});
}

Result<std::optional<FolderIdentity>> installed_identity(const InstallLayout& layout) {
  return folder_identity(layout.update, layout.apps, layout.bundle_name);
}

Result<std::optional<FolderIdentity>> candidate_identity(const InstallLayout& layout) {
  return folder_identity(layout.update, layout.update, CANDIDATE_NAME);
}

Result<std::optional<FolderIdentity>> beside_identity(const InstallLayout& layout) {
  return folder_identity(layout.update, layout.apps, beside_name(layout));
}

std::string install_record_json(const InstallRecord& record) {
  std::string out = "{\"epoch\":" + std::to_string(record.epoch) + ",\"release\":";
  append_identity(out, record.release);
  out += ",\"earlier\":";
  append_identity(out, record.earlier);
  out += record.arriving ? ",\"arriving\":true" : ",\"arriving\":false";
  out += ",\"retires\":";
  json::append_string_list(out, record.retires);
  out += record.taking_back ? ",\"taking_back\":true}" : ",\"taking_back\":false}";
  return out;
}

Result<void> save_install_record(const Folder& update, const InstallRecord& record) {
  auto written = update.write_file(INSTALL_RECORD_FILE, INSTALL_RECORD_NEXT_FILE,
                                   install_record_json(record), 0666, platform::full_fsync);
  if (!written.has_value()) return written;
  return platform::flush_folder(update.fd());
}

Result<std::optional<InstallRecord>> load_install_record(const Folder& update) {
  // Neither a link nor a fifo may steer or stall the read.
  auto bytes = update.read_file(INSTALL_RECORD_FILE, RECORD_LIMIT);
  if (!bytes.has_value()) {
    if (bytes.failure().os_code == ENOENT) return std::optional<InstallRecord>();
    if (is_file_fault(bytes.failure().os_code)) return discard(update);
    return bytes.failure();
  }
  auto record = parse_install_record(bytes.value());
  if (!record) return discard(update);
  return record;
}

void remove_install_record(const Folder& update) {
  update.remove_tree(INSTALL_RECORD_FILE);  // a folder planted there included
  (void)update.flush(platform::full_fsync);
}

}  // namespace vorle
