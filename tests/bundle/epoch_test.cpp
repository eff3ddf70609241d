/*
 * Tests epoch_acceptable and read_build_epoch. The epoch_of helper holds the folder containing a
 * bundle and reads the epoch from that bundle's Contents/Info.plist; a read that fails counts as a
 * test failure. The cases cover XML and binary property lists, every value type, spelling and
 * placement of the key, a missing Info.plist or one that is a folder, and symbolic links along the
 * path. Only an unsigned integer under the exact top-level key yields a nonzero epoch.
 */
#include "bundle/epoch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

#include "base/files.h"
#include "bundle/archive_writer.h"
#include "support/bundle.h"
#include "support/temp_dir.h"

namespace vorle {
namespace {

// What a bundle holds decides its epoch; only the machine's own faults fail the read.
std::uint64_t epoch_of(const std::string& bundle) {
  // For dir/"A.app" this holds dir and passes "A.app" as the bundle's name.
  auto epoch = read_build_epoch(test::held(bundle.substr(0, bundle.rfind('/'))),
                                bundle.substr(bundle.rfind('/') + 1));
  EXPECT_TRUE(epoch.has_value()) << epoch.error();
  // All bits set; the EXPECT_TRUE above has already recorded the failure, even in cases that
  // expect this very value.
  return epoch.has_value() ? epoch.value() : ~std::uint64_t{0};
}

using plist::Value;

// Only a later build may replace the installed one, whatever the state file says: a switch
// of channel does not let an older build in.
TEST(EpochAcceptable, OnlyALaterBuildReplacesTheInstalledOne) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t candidate, installed;
    bool accepted;
  } cases[] = {
      {2, 1, true},   {1, 0, true},   {MAX, MAX - 1, true}, {1, 1, false}, {MAX, MAX, false},
      {1, 2, false},  {1, MAX, false}, {0, 0, false},       {0, 5, false},
  };
  // Acceptance is strictly greater: 2 over 1 and MAX over MAX-1 pass, while 1 over 1 and MAX over
  // MAX fail. A candidate of 0 never passes, since no installed epoch is below it.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.candidate << " over " << c.installed);
    EXPECT_EQ(epoch_acceptable(c.candidate, c.installed), c.accepted);
  }
}

// Wraps a body in the XML property-list header and plist element, so each case writes only the
// dict or array it tests.
std::string xml_info(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">" + body + "</plist>\n";
}

// Puts the epoch beside CFBundleExecutable under the exact key by default; the "other capitals"
// case passes a differently capitalised key instead.
std::string binary_info(Value epoch, const char* key = "VorleBuildEpoch") {
  return write_binary_plist(Value::dict({{"CFBundleExecutable", Value::string("Vorle")}, {key, std::move(epoch)}}));
}

TEST(ReadBuildEpoch, ReadsOnlyAnUnsignedIntegerUnderTheExactKey) {
  struct Case {
    const char* name;
    std::string info;
    // Zero is the expected result for anything that gives no usable epoch.
    std::uint64_t epoch;
  } cases[] = {
      {"XML integer", test::info_plist(42), 42},
      {"binary integer", binary_info(Value::unsigned_integer(42)), 42},
      {"XML largest", xml_info("<dict><key>VorleBuildEpoch</key><integer>18446744073709551615</integer></dict>"),
       std::numeric_limits<std::uint64_t>::max()},
      {"binary largest", binary_info(Value::unsigned_integer(std::numeric_limits<std::uint64_t>::max())),
       std::numeric_limits<std::uint64_t>::max()},
      {"XML minus one", xml_info("<dict><key>VorleBuildEpoch</key><integer>-1</integer></dict>"), 0},
      {"binary minus one", binary_info(Value::signed_integer(-1)), 0},
      {"string of digits", xml_info("<dict><key>VorleBuildEpoch</key><string>42</string></dict>"), 0},
      {"real", xml_info("<dict><key>VorleBuildEpoch</key><real>42</real></dict>"), 0},
      {"binary real", binary_info(Value::real(42)), 0},
      {"boolean", binary_info(Value::boolean(true)), 0},
      {"date", binary_info(Value::date(42)), 0},
      {"array", binary_info(Value::array({Value::unsigned_integer(42)})), 0},
      {"key in other capitals", binary_info(Value::unsigned_integer(42), "vorleBuildEpoch"), 0},
      {"no key", test::info_plist(std::nullopt), 0},
      {"key only in a nested dictionary",
       xml_info("<dict><key>X</key><dict><key>VorleBuildEpoch</key><integer>4</integer></dict></dict>"), 0},
      {"key twice", xml_info("<dict><key>VorleBuildEpoch</key><integer>4</integer>"
                             "<key>VorleBuildEpoch</key><integer>5</integer></dict>"), 0},
      {"top level an array", xml_info("<array><integer>4</integer></array>"), 0},
      {"not a property list", "VorleBuildEpoch = 4;", 0},
      {"empty file", "", 0},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes its Info.plist at the same path before reading it.
    test::write_file(dir / "A.app/Contents/Info.plist", c.info);
    EXPECT_EQ(epoch_of(dir / "A.app"), c.epoch);
  }
}

TEST(ReadBuildEpoch, AMissingOrUnreadableInfoPlistReadsAsZero) {
  test::TempDir dir;
  EXPECT_EQ(epoch_of(dir / "Missing.app"), 0u);
  // Making folders down to ".../Info.plist" turns Info.plist itself into a folder; that still
  // reads as 0 rather than failing.
  ASSERT_TRUE(make_folders(dir / "Folder.app/Contents/Info.plist").has_value());
  EXPECT_EQ(epoch_of(dir / "Folder.app"), 0u);
}

// Any process of the user can plant links in the update folder; an epoch read through one
// could be any file's, so a link at any step reads as no epoch.
TEST(ReadBuildEpoch, ALinkAtAnyStepReadsAsZero) {
  test::TempDir dir;
  const std::string real = dir / "Real.app";
  test::write_file(real + "/Contents/Info.plist", test::info_plist(7));
  ASSERT_EQ(epoch_of(real), 7u);
  struct Case {
    const char* name;
    std::string link, to;
  } cases[] = {
      {"the bundle", "Linked.app", real},
      {"Contents", "Partly.app/Contents", real + "/Contents"},
      {"Info.plist", "Last.app/Contents/Info.plist", real + "/Contents/Info.plist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = dir / c.link;
    ASSERT_TRUE(make_folders(link.substr(0, link.rfind('/'))).has_value());
    ASSERT_EQ(::symlink(c.to.c_str(), link.c_str()), 0);
    // The part before the first '/' names the bundle, e.g. "Partly.app" for "Partly.app/Contents",
    // so each read passes through the link at its step.
    EXPECT_EQ(epoch_of(dir / c.link.substr(0, c.link.find('/'))), 0u);
  }
}

}  // namespace
}  // namespace vorle
