#include "install/install_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "platform/platform.h"

namespace vorle {

namespace {

// A record holds one epoch, one identity and a manifest's keys, which came in a manifest
// of at most 4096 bytes; the cap leaves room and still bounds what a damaged file costs.
constexpr std::size_t RECORD_LIMIT = 65536;

constexpr std::array<json::Field, 4> RECORD_FIELDS = {{
    {"epoch"},
    {"device"},
    {"inode"},
    {"retires"},
}};

std::optional<InstallRecord> parse_install_record(std::string_view bytes) {
  InstallRecord record;
  json::Reader in(bytes);
  json::Record fields(in, "struct InstallRecord", RECORD_FIELDS);
  for (int field = fields.next(); field >= 0; field = fields.next()) {
    switch (field) {
      case 0: in.read_u64(record.epoch); break;
      case 1: in.read_u64(record.release.device); break;
      case 2: in.read_u64(record.release.inode); break;
      default: in.read_string_list(record.retires); break;
    }
  }
  if (!in.finish()) return std::nullopt;
  return record;
}

}  // namespace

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
  std::string out = "{\"epoch\":" + std::to_string(record.epoch) +
                    ",\"device\":" + std::to_string(record.release.device) +
                    ",\"inode\":" + std::to_string(record.release.inode) + ",\"retires\":";
  json::append_string_list(out, record.retires);
  out += '}';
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
  const std::string path = join_path(update_dir, INSTALL_RECORD_FILE);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<InstallRecord>();
    return last_os_error();
  }
  auto bytes = read_small_file(path, RECORD_LIMIT);
  if (!bytes.has_value()) return bytes.failure();
  auto record = parse_install_record(bytes.value());
  if (!record) remove_install_record(update_dir);
  return record;
}

void remove_install_record(const std::string& update_dir) {
  ::unlink(join_path(update_dir, INSTALL_RECORD_FILE).c_str());
  (void)platform::flush_folder(update_dir);
}

}  // namespace vorle
