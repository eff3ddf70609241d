#include <gtest/gtest.h>
#include <unistd.h>

#include "bundle/archive_writer.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace vorle {
namespace {

using plist::Value;

// The stand-in opener finds the executable through the property-list reader, so a
// binary Info.plist starts the app as an XML one does.
TEST(OpenStandIn, StartsTheExecutableNamedByABinaryInfoPlist) {
  test::TempDir dir;
  std::string app = dir / "Tool.app";
  test::write_file(app + "/Contents/Info.plist",
                   write_binary_plist(Value::dict({{"CFBundleExecutable", Value::string("Tool")}})));
  // The script writes "$0.ran", the marker beside itself, so its appearance proves this file was
  // the one run; mode 0755 makes it executable.
  test::write_file(app + "/Contents/MacOS/Tool", "#!/bin/sh\necho started > \"$0.ran\"\n", 0755);
  auto opened = test::run({test::build_path("stand-ins/open"), app});
  ASSERT_EQ(opened.status, 0) << opened.err;
  // The marker may appear after the opener has exited, so this polls 250 times at 20 ms, about
  // five seconds, before the check below.
  for (int i = 0; i < 250 && !test::exists(app + "/Contents/MacOS/Tool.ran"); ++i) ::usleep(20000);
  EXPECT_TRUE(test::exists(app + "/Contents/MacOS/Tool.ran"));
}

TEST(OpenStandIn, RefusesAnInfoPlistWithoutAPlainExecutableName) {
  test::TempDir dir;
  // The names are an empty one, one that climbs out with .., and one with a slash; each pass
  // overwrites the same Info.plist.
  for (const char* name : {"", "../Tool", "MacOS/Tool"}) {
    SCOPED_TRACE(name);
    test::write_file(dir / "A.app/Contents/Info.plist",
                     write_binary_plist(Value::dict({{"CFBundleExecutable", Value::string(name)}})));
    EXPECT_EQ(test::run({test::build_path("stand-ins/open"), dir / "A.app"}).status, 1);
  }
}

}  // namespace
}  // namespace vorle
