#include "install/layout.h"

#include <fcntl.h>
#include <sys/file.h>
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
  if (::access(folder.c_str(), W_OK) != 0) return fail(std::string(NOT_UPDATABLE));
  return ok();
}

}  // namespace vorle
