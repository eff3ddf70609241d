/*
 * Checks two parts of the install layout. The first is bundle_around, which takes the folder three
 * levels above the updater's executable. Before taking it, repeated slashes and "." parts are
 * dropped. The folder is kept only when its last name ends in a lowercase ".app" with something
 * before it. The second is check_updatable_location, which passes an InstallLayout or gives back
 * one line of error.
 */
#include "install/layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace vorle {
namespace {

// The middle names never matter, only the depth: "/X.app/a/b/VorleUpdater" gives "/X.app".
// Relative paths keep their form.
TEST(BundleAround, TakesTheAppThreeFoldersUp) {
  struct Case {
    const char* executable;
    // An empty expected bundle means bundle_around returns the empty string.
    const char* bundle;  // empty: refused
  } cases[] = {
      {"/Applications/Vorle Remote.app/Contents/MacOS/VorleUpdater", "/Applications/Vorle Remote.app"},
      {"/Applications//Vorle Remote.app/./Contents/MacOS//VorleUpdater", "/Applications/Vorle Remote.app"},
      {"/X.app/a/b/VorleUpdater", "/X.app"},
      {"rel/X.app/Contents/MacOS/VorleUpdater", "rel/X.app"},
      {"X.app/Contents/MacOS/VorleUpdater", "X.app"},
      {"/Applications/Vorle Remote.APP/Contents/MacOS/VorleUpdater", ""},
      {"/Applications/Vorle Remote.apps/Contents/MacOS/VorleUpdater", ""},
      {"/Applications/app/Contents/MacOS/VorleUpdater", ""},
      {"/Applications/.app/Contents/MacOS/VorleUpdater", ""},
      {"/Contents/MacOS/VorleUpdater", ""},
      {"/MacOS/VorleUpdater", ""},
      {"VorleUpdater", ""},
      {"./Contents/MacOS/VorleUpdater", ""},
      {"/a/../Contents/MacOS/VorleUpdater", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    // Example: "/Applications//Vorle Remote.app/./Contents/MacOS//VorleUpdater" loses its doubled
    // slashes and "." and gives "/Applications/Vorle Remote.app". In
    // "/a/../Contents/MacOS/VorleUpdater" the third name up is "..", so it is refused.
    EXPECT_EQ(bundle_around(c.executable), c.bundle);
  }
}

TEST(CheckUpdatableLocation, RefusesWhatAnExchangeCouldNotReplace) {
  const std::string NOT_UPDATABLE = "Vorle Remote is not where it can be updated. Move it to Applications.";
  test::TempDir dir;
  for (const char* folder : {"Apps", "Apps/Vorle Remote.app", "AppTranslocation",
                             "AppTranslocation/Vorle Remote.app", "Update"}) {
    ASSERT_EQ(::mkdir((dir / folder).c_str(), 0755), 0) << folder;
  }
  // Another file system, when this machine has one at hand.
  struct stat here, shm;
  // The /dev/shm case counts only when /dev/shm exists, sits on a different device from the temp
  // folder and is writable. Otherwise it is skipped below.
  const bool other_volume = ::stat("/dev/shm", &shm) == 0 && ::stat(dir.path().c_str(), &here) == 0 &&
                            shm.st_dev != here.st_dev && ::access("/dev/shm", W_OK) == 0;

  struct Case {
    const char* name;
    std::string bundle;
    std::string update_dir;
    // Most failures share the one "Move it to Applications" message. The root alone gives "no
    // folder".
    std::string error;  // empty: the location passes
  } cases[] = {
      {"a writable folder on its volume", dir / "Apps/Vorle Remote.app", dir / "Update", ""},
      {"translocated", dir / "AppTranslocation/Vorle Remote.app", dir / "Update", NOT_UPDATABLE},
      {"no such folder", dir / "missing-folder/Vorle Remote.app", dir / "Update", NOT_UPDATABLE},
      {"the bundle itself missing", dir / "Apps/Gone.app", dir / "Update", NOT_UPDATABLE},
      {"the update folder missing", dir / "Apps/Vorle Remote.app", dir / "missing", NOT_UPDATABLE},
      {"the update folder on another volume", dir / "Apps/Vorle Remote.app", "/dev/shm", NOT_UPDATABLE},
      {"the root", "/", dir / "Update", "no folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.update_dir == "/dev/shm" && !other_volume) continue;
    InstallLayout layout;
    layout.bundle = c.bundle;
    layout.update_dir = c.update_dir;
    auto checked = check_updatable_location(layout);
    // A pass is mapped to the empty string, so one comparison covers both passing and refused
    // cases.
    EXPECT_EQ(checked.has_value() ? std::string() : checked.error(), c.error);
  }
}

}  // namespace
}  // namespace vorle
