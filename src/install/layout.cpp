#include "install/layout.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

std::string candidate_path(const InstallLayout& layout) {
  return join_path(layout.update_dir, CANDIDATE_NAME);
}
std::string launched_path(const InstallLayout& layout) {
  return join_path(layout.update_dir, LAUNCHED_NAME);
}
std::string app_executable(const InstallLayout& layout) {
  return join_path(layout.bundle, APP_EXECUTABLE);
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
  // Anyone who can name a folder can put a line break in the path, and with it a line of
  // their own in the code-signing tool's report on this executable.
  if (self.value().find('\n') != std::string::npos) return fail(std::string(NOT_INSIDE));
  InstallLayout layout;
  layout.bundle = bundle_around(self.value());
  if (layout.bundle.empty()) return fail(std::string(NOT_INSIDE));

  const char* home = std::getenv("HOME");
  if (home == nullptr) return fail("no home");
  layout.update_dir = join_path(home, UPDATE_FOLDER);
  if (auto made = make_folders(layout.update_dir); !made.has_value()) return made.failure();

  std::string lock_path = join_path(layout.update_dir, LOCK_FILE);
  layout.lock.fd = UniqueFd(retry_eintr([&] {
    return ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }));
  if (!layout.lock.fd.valid()) return last_os_error();
  if (retry_eintr([&] { return ::flock(layout.lock.fd.get(), LOCK_EX); }) != 0) {
    return last_os_error();
  }

  auto requirement = derive_code_requirement(self.value());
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
  // The exchange moves the candidate into the bundle's folder and the bundle out of it, so
  // both need writing: and since each moved folder then has a new parent, the kernel
  // rewrites its ".." entry, which needs the bundle itself writable too. The candidate
  // comes from the update folder, and no exchange crosses file systems.
  if (::access(folder.c_str(), W_OK) != 0 || ::access(layout.bundle.c_str(), W_OK) != 0) {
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
