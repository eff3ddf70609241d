// Junk that any process of the user can leave at a name the updater owns in the update
// folder: the wrong kind of entry, or a folder deeper than a descriptor limit allows to
// hold. The built updater removes it, a link as a link and a folder as a tree, and does
// its job, instead of failing that run and every later one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "base/files.h"
#include "support/apps.h"
#include "support/release_service.h"
#include "support/temp_dir.h"

namespace vorle::test {
namespace {

const std::string GONE = "2147483647";  // above any pid_max: the controller has quit

// A socket bound at `path`, as a process that listened there leaves it.
void plant_socket(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd.valid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path) << path;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
}

// A few folders with a file at the bottom.
void plant_folder(const std::string& path) { write_file(path + "/a/b/c", "junk"); }

// A chain of `depth` folders at `path`, made one level at a time through held descriptors,
// since its path soon outgrows what the system resolves.
void plant_chain(const std::string& path, int depth) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
  UniqueFd at(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 1; level < depth && at.valid(); ++level) {
    ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0) << "level " << level;
    at = UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ASSERT_TRUE(at.valid());
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Checks against the release service, which offers one signed release.
class JunkBeforeACheck : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bundle = root / "release/Vorle Remote.app";
    make_app(bundle, AppSpec{.epoch = 2});
    RunResult published = run({build_path("vorle-publish"), "release", "--key",
                               source_path("tests/keys/release1.pem"), "--bundle", bundle, "--site",
                               service.site()});
    ASSERT_EQ(published.status, 0) << published.err;
  }

  // Expects `app`'s check to stage the release.
  void expect_staged(const Installation& app, const RunResult& result) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "ready\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(app.update_dir() + "/Candidate.app/Contents/Info.plist"), info_plist(2));
    EXPECT_TRUE(is_regular_file(app.update_dir() + "/state.json"));
    EXPECT_TRUE(is_regular_file(app.update_dir() + "/turn"));
  }

  TempDir root;
  ReleaseService service;
};

TEST_F(JunkBeforeACheck, GoesAndTheReleaseIsStaged) {
  const std::string outside = root / "outside";
  struct Case {
    const char* name;
    std::string at;  // in the update folder
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a socket at the lock", "turn", plant_socket},
      {"a fifo at the lock", "turn", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"a folder at the lock", "turn", plant_folder},
      // Any process of the user can split the lock anyway, by renaming the file away.
      {"a link at the lock", "turn",
       [&](const std::string& at) { ASSERT_EQ(::symlink((outside + "/file").c_str(), at.c_str()), 0); }},
      {"a folder at the state file", "state.json", plant_folder},
      {"a folder at the state's temporary file", "state.next", plant_folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    Installation app(other.path());
    ASSERT_TRUE(make_folders(app.update_dir()).has_value());
    write_file(outside + "/file", "outside");
    c.plant(app.update_dir() + "/" + c.at);
    expect_staged(app, app.run({"check", service.origin(), "stable"}));
    EXPECT_FALSE(exists(app.update_dir() + "/state.next"));
    EXPECT_EQ(read_file(outside + "/file"), "outside");
  }
}

// A macOS app runs with 256 descriptors; the chain is removed holding two.
TEST_F(JunkBeforeACheck, AChainOfFoldersDeeperThanTheDescriptorLimitGoes) {
  Installation app(root / "installation");
  ASSERT_TRUE(make_folders(app.update_dir()).has_value());
  plant_chain(app.update_dir() + "/Candidate.app", 15000);
  if (HasFatalFailure()) return;
  RunResult result = run({"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\"", app.updater(), "check",
                          service.origin(), "stable"},
                         {.env = {{"HOME", app.home}}});
  expect_staged(app, result);
  EXPECT_FALSE(exists(app.update_dir() + "/Candidate.app/d"));
}

// An install with junk where it writes its record and the started app writes its marker
// puts the release in place, and the release's confirmation of its start counts.
TEST(JunkBeforeAnInstall, GoesAndTheReleaseStaysInPlace) {
  for (const char* name : {"installing.next", "launched", "launched.next", "state.next"}) {
    SCOPED_TRACE(name);
    TempDir root;
    ProcessSweeper sweeper{root.path()};
    Installation app = test_installation(
        root.path(), AppBehaviour{.name = "earlier", .marker_after_ms = 0, .exit_after_ms = 500}, 1);
    stage_release(app.update_dir(), AppBehaviour{.name = "new", .marker_after_ms = 0}, 2);
    plant_folder(app.update_dir() + "/" + name);

    RunResult result = app.run({"install", GONE});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(app_name(app.bundle), "new");
    EXPECT_EQ(read_file(app.update_dir() + "/launched"), "2");
    for (const char* temporary : {"installing.next", "launched.next", "state.next"}) {
      EXPECT_FALSE(exists(app.update_dir() + "/" + temporary)) << temporary;
    }
  }
}

// A folder the removal went down into is moved elsewhere while the removal is inside it.
// Its way back up then leads into another folder than the one it came down from, so the
// removal stops there: it never empties the folder the moved one now sits in.
TEST(JunkRemoval, StopsWhereAFolderItWentDownIntoWasMovedAway) {
  if (!exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  TempDir root;
  Installation app(root.path());
  const std::string candidate = app.update_dir() + "/Candidate.app";
  write_file(candidate + "/a/b/file", "junk");
  write_file(root / "elsewhere/precious", "kept");

  // A check with no state file first clears the candidate's name. Inside "a" the removal
  // opens "b", and once "b" is gone, ".." to go back up; strace holds each of these opens
  // for a second, and "a" is moved away meanwhile.
  int pid = start({"/usr/bin/strace", "-qq", "-o", "/dev/null", "-P", candidate + "/a", "-e", "trace=openat",
                   "-e", "inject=openat:delay_enter=1000000", app.updater(), "check", "https://127.0.0.1:1",
                   "stable"},
                  {.env = {{"HOME", app.home}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
  bool emptied = false;
  for (int i = 0; i < 400 && !(emptied = !exists(candidate + "/a/b")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (emptied) {
    EXPECT_EQ(::rename((candidate + "/a").c_str(), (root / "elsewhere/a").c_str()), 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(emptied) << "the removal never emptied the folder";

  EXPECT_EQ(read_file(root / "elsewhere/precious"), "kept");
  EXPECT_TRUE(exists(root / "elsewhere/a"));
}

}  // namespace
}  // namespace vorle::test
