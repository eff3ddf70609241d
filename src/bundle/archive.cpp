// The payload has matched its signed digest by now, but it is still treated as hostile
// where it meets the file system: every path is checked before anything is created, and
// files are written below one directory descriptor per folder, opened without following
// links, so no entry can reach outside the candidate or through a link.
#include "bundle/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "base/files.h"
#include "base/utf8.h"
#include "bundle/app_bundle.h"
#include "bundle/seal.h"
#include "platform/platform.h"

namespace vorle {

namespace {

using plist::Kind;
using plist::Value;

constexpr std::string_view PATH_PREFIX = "Contents/";

// Full lower-casing, character by character: the simple mapping of every code point,
// and the one character whose full mapping is longer. Not case folding, which would
// also merge, say, "ß" with "ss". Nothing for invalid UTF-8.
std::optional<std::string> lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::int32_t cp = decode_utf8(text, pos);
    if (cp < 0) return std::nullopt;
    if (cp == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out += 'i';
      append_utf8(out, 0x307);
    } else {
      append_utf8(out, static_cast<std::uint32_t>(utf8proc_tolower(cp)));
    }
  }
  return out;
}

// Relative, and no ".." anywhere; empty pieces and "." after the first do not count.
bool pieces_allowed(std::string_view path) {
  if (path.starts_with('/')) return false;
  bool first = true;
  while (true) {
    std::size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (piece == ".." || (first && piece == ".")) return false;
    first = false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

Result<std::vector<ArchiveEntry>> decode(std::span<char> payload) {
  auto document = plist::parse_in_place(payload);
  if (!document.has_value()) return document.failure();
  std::vector<ArchiveEntry> entries;
  auto read = plist::read_record(document.value(), {"entries"}, [&](std::size_t, Value& list) {
    if (list.kind() != Kind::array) return Result<void>(plist::type_error("entries", Kind::array));
    // One entry past the limit is kept, which is enough for the count to refuse the
    // archive; the rest are read only for their errors, which come first. Keeping them all
    // would copy a path for each, and a binary document may list one entry thousands of
    // times.
    entries.reserve(std::min(list.items().size(), ENTRY_LIMIT + 1));
    for (Value& item : list.items()) {
      ArchiveEntry entry;
      auto fields = plist::read_record(item, {"path", "data", "executable"},
                                       [&](std::size_t i, Value& field) -> Result<void> {
        static constexpr Kind kinds[] = {Kind::string, Kind::data, Kind::boolean};
        static constexpr std::string_view names[] = {"path", "data", "executable"};
        if (field.kind() != kinds[i]) return plist::type_error(names[i], kinds[i]);
        // A path longer than the limit is refused whatever it holds, so no more than one
        // byte past the limit is kept: one long string that every entry references would
        // otherwise be copied once per entry.
        if (i == 0) entry.path = field.bytes().substr(0, PATH_LIMIT + 1);
        if (i == 1) entry.data = std::move(field.bytes_storage());
        if (i == 2) entry.executable = field.as_bool();
        return ok();
      });
      if (!fields.has_value()) return fields;
      if (entries.size() <= ENTRY_LIMIT) entries.push_back(std::move(entry));
    }
    return ok();
  });
  if (!read.has_value()) return read.failure();
  return entries;
}

}  // namespace

Result<void> validate_release_entries(const std::vector<ArchiveEntry>& entries, std::size_t* refused) {
  if (refused != nullptr) *refused = entries.size();
  if (entries.empty() || entries.size() > ENTRY_LIMIT) return fail("invalid archive");
  std::uint64_t total = 0;
  std::unordered_set<std::string> seen;
  seen.reserve(entries.size());
  for (const ArchiveEntry& entry : entries) {
    if (refused != nullptr) *refused = static_cast<std::size_t>(&entry - entries.data());
    std::string_view path = entry.path;
    total += entry.data.view().size();
    bool allowed = pieces_allowed(path) && path.starts_with(PATH_PREFIX) &&
                   path.find_first_of("\\:") == std::string_view::npos &&
                   path.size() <= PATH_LIMIT && total <= DATA_LIMIT;
    if (!allowed) return fail("invalid archive entry");
    auto lower = lower_case(path);
    if (!lower || !seen.insert(std::move(*lower)).second) return fail("invalid archive entry");
  }
  // What fails from here fails the entries as a whole, not one of them.
  if (refused != nullptr) *refused = entries.size();
  const std::string required[] = {"contents/info.plist", *lower_case(APP_EXECUTABLE),
                                  "contents/_codesignature/coderesources"};
  for (const std::string& name : required) {
    if (!seen.contains(name)) return fail("incomplete bundle");
  }
  return ok();
}

namespace {

struct OpenFolder {
  std::string_view name;
  UniqueFd fd;
};

// The permissions that the process's umask takes away from what it creates. Only umask
// itself tells it, by setting it: it is put back at once, and nothing else runs meanwhile.
mode_t umask_bits() {
  const mode_t bits = ::umask(0);
  ::umask(bits);
  return bits;
}

// Read-only from the start: only the descriptor that creates a file may write it, so no
// process can hold another that writes, and a later change needs a chmod, which shows.
Result<void> write_file(int folder, const std::string& name, const ArchiveEntry& entry, mode_t umask) {
  const mode_t mode = entry.executable ? 0555 : 0444;
  UniqueFd fd(retry_eintr([&] {
    return ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }));
  if (!fd.valid()) return last_os_error();
  if (auto written = write_all(fd.get(), entry.data.view()); !written.has_value()) return written;
  // A umask that took read or execute bits is undone on the open file, so that the bits land
  // exactly on what was written.
  if ((mode & ~umask) != mode && retry_eintr([&] { return ::fchmod(fd.get(), mode); }) != 0) {
    return last_os_error();
  }
  if (auto flushed = platform::flush_new_file(fd.get()); !flushed.has_value()) return flushed;
  if (::close(fd.release()) != 0 && errno != EINTR) return last_os_error();
  return ok();
}

// Seals and flushes the folders of earlier entries that the next entry leaves, from the
// deepest up: a folder is filled once left, but for an entry that comes back to it later,
// which opens it up again (enter_folder). `sealed` is the mode a folder is left with.
Result<void> leave_folders(std::vector<OpenFolder>& open, std::size_t kept, mode_t sealed) {
  while (open.size() > kept) {
    const int fd = open.back().fd.get();
    if (retry_eintr([&] { return ::fchmod(fd, sealed); }) != 0) return last_os_error();
    if (auto flushed = platform::flush_new_file(fd); !flushed.has_value()) return flushed;
    open.pop_back();
  }
  return ok();
}

// The folder `name` of `parent`, made if it is missing. One that was there already (an
// earlier entry's, sealed when that entry left it) is given back the permissions of a new
// folder, `fresh`, to be filled and sealed again.
Result<UniqueFd> enter_folder(int parent, const std::string& name, mode_t fresh) {
  const bool made = ::mkdirat(parent, name.c_str(), 0777) == 0;
  if (!made && errno != EEXIST) return last_os_error();
  UniqueFd fd(retry_eintr([&] {
    return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd.valid()) return last_os_error();
  if (!made && retry_eintr([&] { return ::fchmod(fd.get(), fresh); }) != 0) return last_os_error();
  return fd;
}

// Writes every entry below the open `root`, and seals the folders below it as it leaves
// them. The folders of the previous entry stay open, so entries grouped by folder cost one
// create each.
Result<void> write_entries(int root, const std::vector<ArchiveEntry>& entries) {
  const mode_t umask = umask_bits();
  const mode_t fresh = 0777 & ~umask;
  const mode_t sealed = fresh & ~(S_IWUSR | S_IWGRP | S_IWOTH);
  std::vector<OpenFolder> open;
  std::vector<std::string_view> pieces;
  for (const ArchiveEntry& entry : entries) {
    std::string_view path = entry.path;
    // The system reads a name only up to a NUL byte, so "..\0" would name the parent.
    if (path.find('\0') != std::string_view::npos) return os_error(EINVAL);
    if (path.ends_with('/') || path.ends_with("/.")) return os_error(EISDIR);
    pieces.clear();
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t slash = std::min(path.find('/', start), path.size());
      std::string_view piece = path.substr(start, slash - start);
      if (!piece.empty() && piece != ".") pieces.push_back(piece);
      start = slash + 1;
    }
    std::size_t folders = pieces.size() - 1;
    // Deeper than a seal can be looked at, and a descriptor held for every level.
    if (folders > SEAL_DEPTH_LIMIT) return os_error(ENAMETOOLONG);
    std::size_t kept = 0;
    while (kept < open.size() && kept < folders && open[kept].name == pieces[kept]) ++kept;
    if (auto left = leave_folders(open, kept, sealed); !left.has_value()) return left;
    int parent = open.empty() ? root : open.back().fd.get();
    for (std::size_t i = kept; i < folders; ++i) {
      auto fd = enter_folder(parent, std::string(pieces[i]), fresh);
      if (!fd.has_value()) return fd.failure();
      parent = fd.value().get();
      open.push_back({pieces[i], std::move(fd).value()});
    }
    auto written = write_file(parent, std::string(pieces.back()), entry, umask);
    if (!written.has_value()) return written;
  }
  return leave_folders(open, 0, sealed);
}

// The errors that a release's own names cause on any file system: two names for one file,
// a file where a folder must be, a name the system cannot hold. Writing can fail for no
// other reason of the release's: every other error is the machine's.
bool caused_by_names(int err) {
  return err == EEXIST || err == ENOTDIR || err == EISDIR || err == EINVAL || err == ENAMETOOLONG ||
         err == EILSEQ;
}

}  // namespace

Result<std::vector<ArchiveEntry>> read_release_archive(std::span<char> payload) {
  auto entries = decode(payload);
  if (!entries.has_value()) return entries;
  if (auto valid = validate_release_entries(entries.value()); !valid.has_value()) return valid.failure();
  return entries;
}

Result<UnpackedRelease> unpack_release(std::string payload, const Folder& folder,
                                       const std::string& target, bool* machine_fault) {
  bool ignored = false;
  bool& machine = machine_fault != nullptr ? *machine_fault : ignored;
  machine = false;
  auto entries = read_release_archive(payload);
  if (!entries.has_value()) return entries.failure();
  // The caller cleared the way, so whatever stops the folder itself is the machine's.
  machine = true;
  if (::mkdirat(folder.fd(), target.c_str(), 0777) != 0) return last_os_error();
  auto opened = folder.open_folder(target);
  if (!opened.has_value()) {
    folder.remove_tree(target);
    return opened.failure();
  }
  UnpackedRelease unpacked{std::move(opened).value()};
  // Its folders too are made read-only once filled, all but the top, which the install
  // moves beside the app. A tree nested too deep to seal is the release's own fault.
  auto written = write_entries(unpacked.root.fd(), entries.value());
  if (!written.has_value()) {
    machine = !caused_by_names(written.failure().os_code);
    unpacked.root = Folder();
    folder.remove_tree(target);
    return written.failure();
  }
  return unpacked;
}

Result<void> make_durable(const UnpackedRelease& unpacked) {
  return platform::flush_new_tree(unpacked.root.fd());
}

}  // namespace vorle
