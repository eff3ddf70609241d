#include "install/layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace vorle {
namespace {

TEST(BundleAround, TakesTheAppThreeFoldersUp) {
  struct Case {
    const char* executable;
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
    EXPECT_EQ(bundle_around(c.executable), c.bundle);
  }
}

TEST(CheckUpdatableLocation, RefusesTranslocationAndUnwritableFolders) {
  test::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "AppTranslocation").c_str(), 0755), 0);
  InstallLayout layout;

  layout.bundle = dir / "Vorle Remote.app";
  EXPECT_TRUE(check_updatable_location(layout).has_value());

  layout.bundle = dir / "AppTranslocation/Vorle Remote.app";
  EXPECT_EQ(check_updatable_location(layout).error(),
            "Vorle Remote is not where it can be updated. Move it to Applications.");

  layout.bundle = dir / "missing-folder/Vorle Remote.app";
  EXPECT_EQ(check_updatable_location(layout).error(),
            "Vorle Remote is not where it can be updated. Move it to Applications.");

  layout.bundle = "/";
  EXPECT_EQ(check_updatable_location(layout).error(), "no folder");
}

}  // namespace
}  // namespace vorle
