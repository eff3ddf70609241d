/*
 * Checks the base helpers for paths, UTF-8, folders and files against concrete inputs. Errors are
 * expected as the system's description followed by "(os error N)". File cases work inside a
 * test::TempDir. The two permission cases run their action through test::as_unprivileged_user and
 * stop with an assertion message when that switch fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/path.h"
#include "base/utf8.h"
#include "support/temp_dir.h"

namespace vorle {
namespace {

// A trailing slash on the base is not doubled, an empty base yields the name alone, and a root
// base yields "/b".
TEST(JoinPath, PutsExactlyOneSlash) {
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("", "b"), "b");
  EXPECT_EQ(join_path("/", "b"), "/b");
}

TEST(SamePath, ComparesComponentsWithoutTheFileSystem) {
  // same_path is lexical: repeated slashes, "." components and a trailing slash are ignored, while
  // case, ".." and absolute versus relative all count as differences.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/A/Vorle", "/A/Vorle", true},
      {"/A//B///Vorle", "/A/B/Vorle", true},
      {"/A/./B/Vorle", "/A/B/Vorle", true},
      {"/A/B/Vorle/", "/A/B/Vorle", true},
      {"/A/B/vorle", "/A/B/Vorle", false},
      {"A/B/Vorle", "/A/B/Vorle", false},
      {"./A/Vorle", "A/Vorle", false},
      {"/A/../A/Vorle", "/A/Vorle", false},
      {"/Other/B/Vorle", "/A/B/Vorle", false},
      {"/A/B", "/A/B/Vorle", false},
      {"/A/B/Vorle", "/A/B", false},
      {"//", "/", true},
      {"././A", "./A", true},
      {"/A/B/Vorle/.", "/A/B/Vorle", true},
  };
  for (const Case& c : cases) {
    // Labels a failing expectation with the pair of paths that produced it.
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_path(c.a, c.b), c.same);
  }
}

TEST(Utf8, ValidityRefusesEveryBrokenSequence) {
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));      // cut short
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));  // overlong
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(MakeFolders, CreatesMissingParentsAndReportsAFileInTheWay) {
  test::TempDir dir;
  ASSERT_TRUE(make_folders(dir / "a/b/c").has_value());
  EXPECT_TRUE(is_directory(dir / "a/b/c"));
  // A second call on an existing folder succeeds.
  EXPECT_TRUE(make_folders(dir / "a/b/c").has_value());

  test::write_file(dir / "file", "x");
  // A file standing as an inner component yields ENOTDIR, while a file at the final component
  // yields EEXIST rather than success.
  auto blocked = make_folders(dir / "file/below/deeper");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
  auto taken = make_folders(dir / "file");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "File exists (os error 17)");
}

// The parent is made, then the folder itself is refused: the message is that refusal, not
// the absence of the parent that the first attempt met.
TEST(MakeFolders, ReportsWhyTheLastFolderCouldNotBeMade) {
  test::TempDir dir;
  // Opens the temporary folder so the other user can create "parent" inside it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  // Parents made without write permission, by a user the permissions bind.
  mode_t old_umask = ::umask(0222);
  Result<void> made = ok();
  bool switched = test::as_unprivileged_user([&] { made = make_folders(dir / "parent/child"); });
  ::umask(old_umask);
  ASSERT_TRUE(switched) << "cannot act as another user";
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "Permission denied (os error 13)");
  // The folder already made stays; make_folders does not undo it.
  EXPECT_TRUE(is_directory(dir / "parent"));
}

TEST(RemoveTree, RemovesALinkAsALinkAndNeverFollowsLinksInside) {
  test::TempDir dir;
  test::write_file(dir / "kept/precious", "keep me");
  test::write_file(dir / "tree/a/b/file", "x");
  ASSERT_EQ(::symlink((dir / "kept").c_str(), (dir / "tree/a/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "kept").c_str(), (dir / "top-link").c_str()), 0);

  remove_tree(dir / "tree");
  remove_tree(dir / "top-link");
  // A missing path is passed to show that removing it is accepted as well.
  remove_tree(dir / "missing");

  EXPECT_FALSE(test::exists(dir / "tree"));
  EXPECT_FALSE(test::exists(dir / "top-link"));
  EXPECT_EQ(test::read_file(dir / "kept/precious"), "keep me");
}

// A release the updater staged is sealed: its folders and files carry no write permission.
// The user's own removal opens each folder up and takes the tree whole; what a link inside
// leads to keeps its modes and its files.
TEST(RemoveTree, TakesASealedTreeOfTheUsersWholeAndNothingALinkLeadsTo) {
  test::TempDir dir;
  test::write_file(dir / "tree/Contents/Info.plist", "plist", 0444);
  test::write_file(dir / "tree/Contents/MacOS/Vorle", "program", 0555);
  test::write_file(dir / "tree/Contents/Resources/a/b/file", "x", 0444);
  test::write_file(dir / "outside/sealed/file", "kept", 0444);
  ASSERT_EQ(::symlink((dir / "outside/sealed").c_str(), (dir / "tree/Contents/Resources/folder-link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside/sealed/file").c_str(), (dir / "tree/Contents/file-link").c_str()), 0);
  // The command gives every entry, links included thanks to -h, to the other user; it makes the
  // top folder writable so "tree" can be unlinked from it and leaves every folder below at 0555,
  // "outside/sealed" too.
  const std::string user = std::to_string(test::unprivileged_user());
  const std::string seal = "chown -hR " + user + ":" + user + " '" + dir.path() + "' && chmod 0755 '" +
                           dir.path() + "' && find '" + dir.path() + "' -mindepth 1 -type d -exec chmod 0555 {} +";
  ASSERT_EQ(std::system(seal.c_str()), 0);

  bool switched = test::as_unprivileged_user([&] { remove_tree(dir / "tree"); });
  ASSERT_TRUE(switched) << "cannot act as another user";
  EXPECT_FALSE(test::exists(dir / "tree"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "outside/sealed").c_str(), &st), 0);
  // The linked folder keeps its 0555 mode, so removal opened only folders inside the tree.
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  ASSERT_EQ(::stat((dir / "outside/sealed/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(test::read_file(dir / "outside/sealed/file"), "kept");
}

TEST(ReadSmallFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  // Opening a FIFO for reading would wait for a writer; the call instead refuses it with EINVAL.
  EXPECT_EQ(read_small_file(dir / "fifo", 100).error(), "Invalid argument (os error 22)");
  EXPECT_EQ(read_small_file(dir.path(), 100).error(), "Is a directory (os error 21)");
  // The limit is inclusive: 101 bytes fail at a limit of 100 and pass at 101.
  test::write_file(dir / "big", std::string(101, 'x'));
  EXPECT_EQ(read_small_file(dir / "big", 100).error(), "File too large (os error 27)");
  EXPECT_EQ(read_small_file(dir / "big", 101).value().size(), 101u);
}

// Reports EIO on every call, so write_file_whole must stop before the rename and leave the old
// file.
Result<void> failing_flush(int) { return os_error(5); }

TEST(WriteFileWhole, ReplacesTheFileOrLeavesItAsItWasAndNamesTheFileAtFault) {
  test::TempDir dir;
  const std::string path = dir / "file", temporary = dir / "file.next";
  test::write_file(path, "earlier");
  std::string failed_file;

  ASSERT_TRUE(write_file_whole(path, temporary, "new bytes", 0600, fsync_file).has_value());
  EXPECT_EQ(test::read_file(path), "new bytes");
  EXPECT_FALSE(test::exists(temporary));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto unflushed = write_file_whole(path, temporary, "lost", 0600, failing_flush, &failed_file);
  EXPECT_EQ(unflushed.error(), "Input/output error (os error 5)");
  // The failing flush concerned the temporary file, so that is the name reported.
  EXPECT_EQ(failed_file, temporary);
  EXPECT_EQ(test::read_file(path), "new bytes");

  auto unopened = write_file_whole(path, dir / "missing/file.next", "lost", 0600, fsync_file, &failed_file);
  EXPECT_EQ(unopened.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(failed_file, dir / "missing/file.next");

  // Only a file ever stands at either name; a folder there, at any depth, goes.
  test::write_file(dir / "folder/inside/deeper", "x");
  // Folders with contents stand at both the target and the temporary name, and both are removed.
  test::write_file(dir / "folder.next/inside/deeper", "x");
  ASSERT_TRUE(write_file_whole(dir / "folder", dir / "folder.next", "in place", 0600, fsync_file).has_value());
  EXPECT_EQ(test::read_file(dir / "folder"), "in place");
  EXPECT_FALSE(test::exists(dir / "folder.next"));

  // A target in a missing folder fails at the rename, so the target is named as the file at fault.
  auto unrenamed = write_file_whole(dir / "missing/file", temporary, "lost", 0600, fsync_file, &failed_file);
  EXPECT_EQ(unrenamed.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(failed_file, dir / "missing/file");
}

TEST(OsError, FormatsTheSystemDescriptionAndNumber) {
  EXPECT_EQ(os_error(13).message, "Permission denied (os error 13)");
  EXPECT_EQ(os_error(2).message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vorle
