/*
 * Tests Folder on a fresh temporary folder per test, planting symbolic links that aim into a
 * second temporary folder, regular files, a fifo, hard links and missing names at the names it is
 * asked for. Each test checks the exact error text a refused call returns, then checks the disk,
 * so that a refusal leaves nothing behind and no call reads, writes or removes anything through a
 * link.
 */
#include "base/folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace vorle {
namespace {

// The system's text for ELOOP, which every case here expects when the last name of a call is a
// symbolic link that the call must not follow.
const std::string LOOP = "Too many levels of symbolic links (os error 40)";

class HeldFolder : public ::testing::Test {
 protected:
  // Each fixture gets its own pair of temporary folders, so the links one test plants never reach
  // another.
  test::TempDir dir;
  test::TempDir outside;  // what planted links aim at
  // Built after both TempDirs because members are initialized in declaration order, so dir.path()
  // already names a real folder here.
  Folder folder = test::held(dir.path());
};

TEST_F(HeldFolder, OpenFolderFollowsNoLinkAndCreatesOnlyWhenAsked) {
  // Followed, this link would lead into `outside`, so even with creation asked for the open must
  // fail instead of using or making a folder there.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "link").c_str()), 0);
  test::write_file(dir / "file", "");
  // Each case names an entry already planted, or absent, and the whole error text its open must
  // give.
  struct Case {
    const char* name;
    bool create;
    std::string error;
  } cases[] = {
      {"link", true, LOOP},
      {"file", true, "Not a directory (os error 20)"},
      {"missing", false, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument asks for creation; the "missing" case passes false, so absence must be
    // an error and not a new folder.
    auto opened = folder.open_folder(c.name, c.create);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.error);
  }
  // The refused open without creation must not have made the folder anyway.
  EXPECT_FALSE(test::exists(dir / "missing"));
  auto made = folder.open_folder("made", true);
  ASSERT_TRUE(made.has_value()) << made.error();
  // A Folder returned by open_folder can itself open and create below it, giving a second level.
  ASSERT_TRUE(made.value().open_folder("below", true).has_value());
  struct stat st;
  // lstat, not stat, so a link standing at "made/below" would not pass as a folder.
  EXPECT_TRUE(::lstat((dir / "made/below").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// Whatever stands at either name, a symbolic link or a second name of another file, the
// bytes land in a new file of this folder and nothing else is written.
TEST_F(HeldFolder, WriteFileNeverWritesThroughALink) {
  // The victim lives outside the held folder; a write that went through a link would change its
  // "kept" text.
  const std::string victim = outside / "victim";
  // Each case plants either kind of link to the victim at either the final name or the temporary
  // name that write_file is given.
  struct Case {
    const char* name;
    const char* at;
    bool symbolic;
  } cases[] = {
      {"symbolic link at the temporary name", "f.next", true},
      {"hard link at the temporary name", "f.next", false},
      {"symbolic link at the name", "f", true},
      {"hard link at the name", "f", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Recreated every round because the end of each round unlinks it.
    test::write_file(victim, "kept");
    const std::string at = dir / c.at;
    // A hard link shares the victim's inode, so writing into the existing file in place would
    // change the victim as surely as following a symbolic link.
    ASSERT_EQ(c.symbolic ? ::symlink(victim.c_str(), at.c_str()) : ::link(victim.c_str(), at.c_str()), 0);
    // Arguments are the final name, the temporary name, the bytes, the new file's mode and the
    // sync option.
    ASSERT_TRUE(folder.write_file("f", "f.next", "new", 0600, fsync_file).has_value());
    EXPECT_EQ(test::read_file(victim), "kept");
    struct stat st;
    ASSERT_EQ(::lstat((dir / "f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A link count of 1 shows that "f" is a new inode and not a second name of the victim.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(test::read_file(dir / "f"), "new");
    // Nothing, not even the planted link, may stay at the temporary name after a successful write.
    EXPECT_FALSE(test::exists(dir / "f.next"));
    // Both names are removed so the next case starts with neither present.
    ASSERT_EQ(::unlink((dir / "f").c_str()), 0);
    ASSERT_EQ(::unlink(victim.c_str()), 0);
  }
}

TEST_F(HeldFolder, ReadFileTakesOnlyASmallRegularFileOfItsOwn) {
  test::write_file(outside / "target", "outside");
  ASSERT_EQ(::symlink((outside / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Nine bytes, one over the limit of 8 passed below; "small" holds exactly 8 and is read, so the
  // limit itself is allowed.
  test::write_file(dir / "large", std::string(9, 'x'));
  test::write_file(dir / "small", "12345678");
  // Each case is a name that must be refused, with the exact error text its read gives.
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"link", LOOP},
      {"fifo", "Invalid argument (os error 22)"},
      {"large", "File too large (os error 27)"},
      {"missing", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the largest size in bytes that read_file accepts.
    auto read = folder.read_file(c.name, 8);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
  auto small = folder.read_file("small", 8);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small.value(), "12345678");
}

TEST_F(HeldFolder, LookUpAndRemovalsTakeALinkAsALink) {
  test::write_file(outside / "inside/file", "kept");
  ASSERT_EQ(::symlink((outside / "inside").c_str(), (dir / "link").c_str()), 0);
  // The link aims at a folder holding a file, so following it would report a folder.
  auto link = folder.look_up("link");
  // The outer value is the call's success and the inner one whether anything stands at the name.
  ASSERT_TRUE(link.has_value() && link.value().has_value());
  EXPECT_FALSE(link.value()->is_folder);
  // Neither flag is set for a link, so look_up reports the link itself and not its target.
  EXPECT_FALSE(link.value()->is_file);
  auto missing = folder.look_up("missing");
  ASSERT_TRUE(missing.has_value());
  // A missing name is a successful look-up with an empty result, not an error.
  EXPECT_FALSE(missing.value().has_value());

  // Only the link goes; the folder it aims at and its file must stay, as the last check shows.
  folder.remove_tree("link");
  EXPECT_FALSE(test::exists(dir / "link"));
  folder.remove_tree("link");  // absence is fine
  EXPECT_EQ(test::read_file(outside / "inside/file"), "kept");
}

}  // namespace
}  // namespace vorle
