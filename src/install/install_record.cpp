#include "install/install_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/files.h"
#include "base/json.h"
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
constexpr std::array<json::Field, 2> IDENTITY_FIELDS = {{{"device"}, {"inode"}}};

void read_identity(json::Reader& in, FolderIdentity& out) {
  json::Record fields(in, "struct FolderIdentity", IDENTITY_FIELDS);
  for (int field = fields.next(); field >= 0; field = fields.next()) {
    in.read_u64(field == 0 ? out.device : out.inode);
  }
}


void append_identity(std::string& out, const FolderIdentity& identity) {
  out += "{\"device\":" + std::to_string(identity.device) +
         ",\"inode\":" + std::to_string(identity.inode) + '}';
}

// Drops whatever stands at the record's name, a folder included.
Result<std::optional<InstallRecord>> discard(const std::string& update_dir) {
  remove_tree(join_path(update_dir, INSTALL_RECORD_FILE));
  remove_install_record(update_dir);
  return std::optional<InstallRecord>();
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

Result<std::optional<FolderIdentity>> folder_identity(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FolderIdentity>();
    return last_os_error();
  }
  return std::optional<FolderIdentity>(FolderIdentity{static_cast<std::uint64_t>(st.st_dev),
                                                      static_cast<std::uint64_t>(st.st_ino)});
}

bool is_folder(const std::string& path, const FolderIdentity& identity) {
  auto found = folder_identity(path);
  return found.has_value() && found.value() == identity;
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

Result<void> save_install_record(const std::string& update_dir, const InstallRecord& record) {
  auto written = write_file_whole(join_path(update_dir, INSTALL_RECORD_FILE),
                                  join_path(update_dir, INSTALL_RECORD_NEXT_FILE),
                                  install_record_json(record), 0666, platform::full_fsync);
  if (!written.has_value()) return written;
  return platform::flush_folder(update_dir);
}

Result<std::optional<InstallRecord>> load_install_record(const std::string& update_dir) {
  // Neither a link nor a fifo may steer or stall the read.
  auto bytes = read_small_file(join_path(update_dir, INSTALL_RECORD_FILE), RECORD_LIMIT, false);
  if (!bytes.has_value()) {
    if (bytes.failure().os_code == ENOENT) return std::optional<InstallRecord>();
    if (is_file_fault(bytes.failure().os_code)) return discard(update_dir);
    return bytes.failure();
  }
  auto record = parse_install_record(bytes.value());
  if (!record) return discard(update_dir);
  return record;
}

void remove_install_record(const std::string& update_dir) {
  ::unlink(join_path(update_dir, INSTALL_RECORD_FILE).c_str());
  UniqueFd folder(retry_eintr(
      [&] { return ::open(update_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (folder.valid()) (void)platform::full_fsync(folder.get());
}

}  // namespace vorle
