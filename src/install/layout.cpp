#include "install/layout.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/path.h"
#include "bundle/app_bundle.h"
#include "bundle/code_requirement.h"
#include "platform/platform.h"

namespace vorle {

namespace {

constexpr std::string_view NOT_INSIDE = "the updater runs from inside Vorle Remote";
constexpr std::string_view NOT_UPDATABLE =
    "Vorle Remote is not where it can be updated. Move it to Applications.";

bool has_app_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "app";
}

std::string path_from(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i] == "/") {
      path = "/";
    } else {
      path = join_path(path, parts[i]);
    }
  }
  return path;
}

bool same_entry(const EntryInfo& a, const EntryInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Whether `folder` is `bundle` or lies below it, judged by identity on the way up to the
// root (whose ".." is itself), so that no spelling of a path and no link can hide it.
Result<bool> within(const Folder& folder, const EntryInfo& bundle) {
  auto here = folder.identity();
  if (!here.has_value()) return here.failure();
  if (same_entry(here.value(), bundle)) return true;
  Folder current;
  const Folder* at = &folder;
  EntryInfo below = here.value();
  // Far deeper than any real path; a cycle of mounts must not loop forever.
  for (int depth = 0; depth < 4096; ++depth) {
    auto up = at->open_folder("..");
    if (!up.has_value()) return up.failure();
    auto above = up.value().identity();
    if (!above.has_value()) return above.failure();
    if (same_entry(above.value(), bundle)) return true;
    if (same_entry(above.value(), below)) return false;
    below = above.value();
    current = std::move(up).value();
    at = &current;
  }
  return os_error(ELOOP);
}

// The update folder below `home`, unless it would be inside the app whose identity is
// `bundle`.
Result<Folder> walk_to_update_folder(const std::string& home, const EntryInfo& bundle) {
  // HOME may run through links of the system's own (/var on macOS), so it is taken as the
  // system resolves it; what lies below it is the user's, and nothing there is followed.
  auto opened = Folder::open_path(home);
  if (!opened.has_value()) return opened.failure();
  Folder folder = std::move(opened).value();
  auto inside = within(folder, bundle);
  if (!inside.has_value()) return inside.failure();
  if (inside.value()) return fail(std::string(INSIDE_APP));
  for (std::string_view name : path_components(UPDATE_FOLDER)) {
    auto child = folder.open_folder(name, true);
    if (!child.has_value()) return child.failure();
    // Below a folder outside the app only the app itself can be inside it.
    auto identity = child.value().identity();
    if (!identity.has_value()) return identity.failure();
    if (same_entry(identity.value(), bundle)) return fail(std::string(INSIDE_APP));
    folder = std::move(child).value();
  }
  return folder;
}

// The lock file, made afresh when anything but a regular file stands at its name. The lock
// orders honest updaters and guards nothing: any process of the user can hold it, or split
// it by renaming the file away. An updater only ever locks a regular file that it opened
// without following a link, so a link, folder, socket or fifo there is no updater's lock,
// and removing it (a link as a link, never followed; a folder as a tree) splits nothing
// that such a process could not split already. Left there, it would fail every later run.
Result<UniqueFd> open_lock_file(const Folder& update) {
  auto found = update.look_up(LOCK_FILE);
  if (!found.has_value()) return found.failure();
  if (found.value() && !found.value()->is_file) update.remove_tree(LOCK_FILE);
  // Read-only, since flock needs no more: nothing is ever written to the lock file, so a
  // second name it may have elsewhere never matters. O_NONBLOCK and O_NOCTTY only keep
  // whatever may be put there meanwhile from stalling the open or taking the terminal;
  // the lock itself still waits.
  auto lock = update.open_file(LOCK_FILE, O_RDONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666);
  if (!lock.has_value()) return lock.failure();
  struct stat st;
  if (::fstat(lock.value().get(), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
  return lock;
}

}  // namespace

std::string candidate_path(const InstallLayout& layout) {
  return join_path(layout.update_dir, CANDIDATE_NAME);
}
std::string app_executable(const InstallLayout& layout) {
  return join_path(layout.bundle, APP_EXECUTABLE);
}
BundleEntry installed_entry(const InstallLayout& layout) {
  return BundleEntry{layout.apps, layout.bundle_name};
}
BundleEntry candidate_entry(const InstallLayout& layout) {
  return BundleEntry{layout.update, std::string(CANDIDATE_NAME)};
}
std::string beside_name(const InstallLayout& layout) {
  return "." + layout.bundle_name + std::string(BESIDE_SUFFIX);
}
BundleEntry beside_entry(const InstallLayout& layout) { return BundleEntry{layout.apps, beside_name(layout)}; }
std::string restoring_name(const InstallLayout& layout) {
  return "." + layout.bundle_name + std::string(RESTORING_SUFFIX);
}
std::string path_beside(const InstallLayout& layout, std::string_view name) {
  const std::size_t slash = layout.bundle.rfind('/');
  if (slash == std::string::npos) return std::string(name);
  return std::string(layout.bundle, 0, slash + 1) + std::string(name);
}

std::string bundle_around(std::string_view executable) {
  auto parts = path_components(executable);
  // The executable, its folder and that folder's parent sit below the bundle.
  if (parts.size() < 4) return {};
  std::string_view name = parts[parts.size() - 4];
  if (name == "/" || !has_app_extension(name)) return {};
  return path_from(parts, parts.size() - 3);
}

Result<InstallLayout> locate_install() {
  auto self = platform::executable_path();
  if (!self.has_value()) return self.failure();
  // Anyone who can name a folder can put a line break in the path: no app is installed at
  // such a path, and no tool or message that is given the path gets a line of its making.
  if (self.value().find('\n') != std::string::npos) return fail(std::string(NOT_INSIDE));
  InstallLayout layout;
  layout.bundle = bundle_around(self.value());
  if (layout.bundle.empty()) return fail(std::string(NOT_INSIDE));

  const char* home = std::getenv("HOME");
  if (home == nullptr) return fail("no home");
  layout.update_dir = join_path(home, UPDATE_FOLDER);

  auto parts = path_components(layout.bundle);
  layout.bundle_name = std::string(parts.back());
  auto apps = Folder::open_path(parts.size() == 1 ? std::string(".") : path_from(parts, parts.size() - 1));
  if (!apps.has_value()) return apps.failure();
  layout.apps = std::move(apps).value();
  // The app as the system resolves it, so that a link to it cannot hide it from the walk.
  auto bundle = Folder::open_path(layout.bundle);
  if (!bundle.has_value()) return bundle.failure();
  auto bundle_identity = bundle.value().identity();
  if (!bundle_identity.has_value()) return bundle_identity.failure();
  auto update = walk_to_update_folder(home, bundle_identity.value());
  if (!update.has_value()) return update.failure();
  layout.update = std::move(update).value();

  auto lock = open_lock_file(layout.update);
  if (!lock.has_value()) return lock.failure();
  layout.lock.fd = std::move(lock).value();
  if (retry_eintr([&] { return ::flock(layout.lock.fd.get(), LOCK_EX); }) != 0) {
    return last_os_error();
  }

  auto requirement = derive_code_requirement();
  if (!requirement.has_value()) return requirement.failure();
  layout.requirement = std::move(requirement).value();
  return layout;
}

Result<void> check_updatable_location(const InstallLayout& layout) {
  auto parts = path_components(layout.bundle);
  bool has_parent = parts.size() >= 2 || (parts.size() == 1 && parts[0] != "/");
  if (!has_parent) return fail("no folder");
  for (std::string_view part : parts) {
    if (part == "AppTranslocation") return fail(std::string(NOT_UPDATABLE));
  }
  std::string folder = parts.size() == 1 ? std::string(".") : path_from(parts, parts.size() - 1);
  // The release is copied from the update folder into the bundle's folder, beside the
  // bundle, and trades places with it there, so that folder needs writing, it must lie on
  // the update folder's file system (where the updater knows a folder by its inode, and the
  // copy can share its blocks), and the entries beside the bundle need names the system can
  // hold. An app the user cannot write is not the user's to replace.
  if (::access(folder.c_str(), W_OK) != 0 || ::access(layout.bundle.c_str(), W_OK) != 0 ||
      beside_name(layout).size() > NAME_MAX || restoring_name(layout).size() > NAME_MAX) {
    return fail(std::string(NOT_UPDATABLE));
  }
  struct stat place, update;
  if (::stat(folder.c_str(), &place) != 0 || ::stat(layout.update_dir.c_str(), &update) != 0 ||
      place.st_dev != update.st_dev) {
    return fail(std::string(NOT_UPDATABLE));
  }
  auto exchanges = platform::volume_can_exchange(folder);
  if (!exchanges.has_value()) return exchanges.failure();
  if (!exchanges.value()) return fail(std::string(NOT_UPDATABLE));
  return ok();
}

}  // namespace vorle
