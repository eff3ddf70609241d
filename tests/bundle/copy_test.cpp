#include "bundle/copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>

#include "base/built_in.h"
#include "base/files.h"
#include "bundle/candidate.h"
#include "bundle/code_requirement.h"
#include "support/bundle.h"
#include "support/temp_dir.h"

namespace vorle {
namespace {

struct Entry {
  mode_t type_and_mode;
  ino_t inode;
  std::string bytes;  // a file's contents, a link's target
};

// Every entry below `folder` by relative path.
void walk(const std::string& folder, const std::string& prefix, std::map<std::string, Entry>& out) {
  auto names = test::held(folder).names();
  ASSERT_TRUE(names.has_value()) << folder;
  for (const std::string& name : names.value()) {
    const std::string path = folder + "/" + name;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    Entry entry{st.st_mode, st.st_ino, {}};
    if (S_ISREG(st.st_mode)) entry.bytes = test::read_file(path);
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      entry.bytes.assign(target, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    out[prefix + name] = entry;
    if (S_ISDIR(st.st_mode)) walk(path, prefix + name + "/", out);
  }
}
std::map<std::string, Entry> tree(const std::string& folder) {
  std::map<std::string, Entry> out;
  walk(folder, "", out);
  return out;
}

class CopyBundle : public ::testing::Test {
 protected:
  test::TempDir dir;
  Folder held = test::held(dir.path());
  std::string source = dir / "Source.app";
  std::string copy = dir / "Copy.app";

  Result<std::optional<Folder>> copy_it() { return copy_bundle(held, "Source.app", held, "Copy.app"); }
};

// The copy holds the same files, links and folders with the same bytes, every one a new
// inode, sealed as the check seals what it unpacks, whatever modes the source had; it
// passes the judgement the source would pass.
TEST_F(CopyBundle, MakesASealedTreeOfNewInodes) {
  test::make_app(source, {.epoch = 3, .with_updater = false,
                          .files = {{"Contents/Resources/deep/er/data", "data"}}});
  ASSERT_EQ(::symlink("deep/er/data", (source + "/Contents/Resources/link").c_str()), 0);
  ASSERT_EQ(::chmod((source + "/Contents/Resources/deep").c_str(), 0700), 0);
  auto copied = copy_it();
  ASSERT_TRUE(copied.has_value()) << copied.error();
  ASSERT_TRUE(copied.value().has_value());

  const auto from = tree(source), to = tree(copy);
  ASSERT_EQ(from.size(), to.size());
  for (const auto& [path, entry] : from) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(to.contains(path));
    const Entry& made = to.at(path);
    EXPECT_NE(made.inode, entry.inode);
    EXPECT_EQ(made.type_and_mode & S_IFMT, entry.type_and_mode & S_IFMT);
    EXPECT_EQ(made.bytes, entry.bytes);
    if (S_ISREG(entry.type_and_mode)) {
      EXPECT_EQ(made.type_and_mode & 07777, (entry.type_and_mode & 0111) != 0 ? 0555u : 0444u);
    } else if (S_ISDIR(entry.type_and_mode)) {
      EXPECT_EQ(made.type_and_mode & 0222, 0u);
    }
  }
  struct stat top;
  ASSERT_EQ(::stat(copy.c_str(), &top), 0);
  EXPECT_NE(top.st_mode & S_IWUSR, 0u);  // a move between folders needs it
}

// A process that kept a way into the source, a descriptor open for writing, a shared
// mapping it dirtied, a second name or an open folder, reaches the source alone, and the
// copy passes the judgement the source passed.
TEST_F(CopyBundle, NothingKeptFromTheSourceReachesTheCopy) {
  test::make_app(source, {.epoch = 3, .with_updater = false, .files = {{"Contents/Resources/page", std::string(4096, 'a')}}});
  const std::string page = source + "/Contents/Resources/page";
  UniqueFd writer(::open(page.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writer.get(), 0);
  ASSERT_NE(mapped, MAP_FAILED);
  static_cast<char*>(mapped)[0] = 'a';  // dirty, unchanged
  ASSERT_EQ(::link(page.c_str(), (dir / "second-name").c_str()), 0);
  UniqueFd folder(::open((source + "/Contents/MacOS").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());

  auto copied = copy_it();
  ASSERT_TRUE(copied.has_value() && copied.value().has_value());
  const auto before = tree(copy);

  std::memset(mapped, 'm', 16);
  EXPECT_EQ(::pwrite(writer.get(), "w", 1, 100), 1);
  test::write_file(dir / "second-name", "l");
  test::write_file(dir / "planted", "planted");
  ASSERT_EQ(::renameat(AT_FDCWD, (dir / "planted").c_str(), folder.get(), "Vorle"), 0);
  ASSERT_EQ(::munmap(mapped, 4096), 0);

  EXPECT_NE(test::read_file(page).substr(0, 16), std::string(16, 'a'));
  const auto after = tree(copy);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [path, entry] : before) {
    SCOPED_TRACE(path);
    EXPECT_EQ(after.at(path).bytes, entry.bytes);
    EXPECT_EQ(after.at(path).inode, entry.inode);
  }
  EXPECT_EQ(before.at("Contents/Resources/page").bytes, std::string(4096, 'a'));
  const std::string requirement = compose_requirement(CONTROLLER_BUNDLE_ID, test::TEST_TEAM);
  auto judged = judge_bundle(requirement, BundleEntry{held, "Copy.app"});
  ASSERT_TRUE(judged.has_value()) << judged.error();
  EXPECT_TRUE(judged.value().passed);
  EXPECT_EQ(judged.value().epoch, 3u);
}

// What is no bundle to copy gives nothing and leaves nothing behind; a target in the way is
// the machine's failure, and stays as it was.
TEST_F(CopyBundle, RefusesWhatIsNoBundleAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"nothing there", [] {}},
      {"a link to a bundle",
       [&] {
         test::make_app(dir / "Real.app", {.with_updater = false});
         ASSERT_EQ(::symlink("Real.app", source.c_str()), 0);
       }},
      {"a file", [&] { test::write_file(source, "x"); }},
      {"a fifo inside",
       [&] {
         test::make_app(source, {.with_updater = false});
         ASSERT_EQ(::mkfifo((source + "/Contents/fifo").c_str(), 0644), 0);
       }},
      {"nested deeper than a bundle goes",
       [&] {
         std::string deep = source;
         for (int i = 0; i < 130; ++i) deep += "/d";
         test::write_file(deep + "/file", "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(source);
    remove_tree(dir / "Real.app");
    c.make();
    if (HasFatalFailure()) return;
    auto copied = copy_it();
    ASSERT_TRUE(copied.has_value()) << copied.error();
    EXPECT_FALSE(copied.value().has_value());
    EXPECT_FALSE(test::exists(copy));
  }

  test::make_app(source, {.with_updater = false});
  test::write_file(copy + "/kept", "kept");
  auto copied = copy_it();
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.failure().os_code, EEXIST);
  EXPECT_EQ(test::read_file(copy + "/kept"), "kept");
}

}  // namespace
}  // namespace vorle
