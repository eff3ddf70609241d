#include "bundle/epoch.h"

#include <cerrno>

#include "base/files.h"
#include "bundle/plist.h"

namespace vorle {

namespace {
// Far above any real Info.plist; a larger file is not one.
constexpr std::size_t INFO_PLIST_LIMIT = 8 << 20;

Result<std::string> read_info_plist(const Folder& folder, std::string_view bundle) {
  auto top = folder.open_folder(bundle);
  if (!top.has_value()) return top.failure();
  auto contents = top.value().open_folder("Contents");
  if (!contents.has_value()) return contents.failure();
  return contents.value().read_file("Info.plist", INFO_PLIST_LIMIT);
}
}  // namespace

Result<std::uint64_t> read_build_epoch(const Folder& folder, std::string_view bundle) {
  constexpr std::uint64_t NONE = 0;
  auto text = read_info_plist(folder, bundle);
  if (!text.has_value()) {
    // The updater wrote the candidate's files itself, readable, and only the team changes
    // the installed app: a refused read of either is a sandbox or privacy rule of this
    // Mac, which says nothing about the build.
    const int err = text.failure().os_code;
    if (err == EACCES || err == EPERM || !is_file_fault(err)) return text.failure();
    return NONE;
  }
  auto info = plist::parse_in_place(text.value());
  if (!info.has_value() || info.value().kind() != plist::Kind::dict) return NONE;
  const plist::Value* epoch = info.value().find("VorleBuildEpoch");
  if (epoch == nullptr || epoch->kind() != plist::Kind::integer || epoch->is_negative()) return NONE;
  return epoch->integer_bits();
}

bool epoch_acceptable(std::uint64_t candidate, std::uint64_t installed, bool repairing) {
  if (repairing) return candidate != 0 && candidate >= installed;
  return candidate > installed;
}

}  // namespace vorle
