// A process of the user, with nothing but the user's rights, against the built updater's
// install: it keeps a way into a bundle (a second name for one of its files, a descriptor
// open for writing, an open folder) and uses it once the updater has judged the bundle; or
// it stops the updater the moment its exchange shows, changes what it likes, and lets it go
// on or kills it. Whatever it does, the bundle at the app's place is, byte for byte, the
// earlier app or the release, and nothing that failed its check is ever started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "base/files.h"
#include "support/apps.h"
#include "support/release_service.h"
#include "support/temp_dir.h"

namespace vorle::test {
namespace {

using namespace std::chrono_literals;

const std::string GONE = "2147483647";  // above any pid_max: the controller has quit
const std::string NOT_INSTALLED = "the release could not be installed\n";
const std::string RELEASE_STAYS =
    "the release did not start, and the earlier Vorle Remote failed its check, so the release stays\n";

// What a process keeps and then uses: a descriptor of a file, open for writing, which it
// empties and fills with a test app's name; or an open folder, into which it renames a file
// of its own. It opens its way in, says so in <done>.ready, waits for <go>, uses it, and
// says so in <done>.
const char* HOLDER =
    "import os, sys, time\n"
    "kind, path, go, done = sys.argv[1:5]\n"
    "fd = os.open(path, os.O_WRONLY if kind == 'file' else os.O_RDONLY | os.O_DIRECTORY)\n"
    "open(done + '.ready', 'w').close()\n"
    "while not os.path.exists(go): time.sleep(0.01)\n"
    "if kind == 'file':\n"
    "    os.ftruncate(fd, 0)\n"
    "    os.pwrite(fd, b'name planted\\n', 0)\n"
    "else:\n"
    "    os.fchmod(fd, 0o755)\n"
    "    os.rename(sys.argv[5], 'test-app', dst_dir_fd=fd)\n"
    "    os.fchmod(fd, 0o555)\n"
    "open(done, 'w').close()\n";

// Every file below `folder` by relative path, with its bytes: what "byte for byte" compares.
// Modes are left out: the updater seals the earlier app before it takes it out.
void contents(const std::string& folder, const std::string& prefix, std::map<std::string, std::string>& out) {
  auto names = held(folder).names();
  ASSERT_TRUE(names.has_value()) << folder;
  for (const std::string& name : names.value()) {
    const std::string path = folder + "/" + name;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    if (S_ISDIR(st.st_mode)) {
      out[prefix + name + "/"] = "";
      contents(path, prefix + name + "/", out);
    } else {
      out[prefix + name] = read_file(path);
    }
  }
}
std::map<std::string, std::string> contents(const std::string& folder) {
  std::map<std::string, std::string> out;
  contents(folder, "", out);
  return out;
}

class Kept : public ::testing::Test {
 protected:
  TempDir root;
  ProcessSweeper sweeper{root.path()};
  Installation app = test_installation(
      root.path(), AppBehaviour{.name = "earlier", .marker_after_ms = 0, .exit_after_ms = 500}, 1);
  std::string update_dir = app.update_dir();
  std::string candidate = update_dir + "/Candidate.app";
  std::string beside = root / "Apps/.Vorle Remote.app.updating";
  std::string go = root / "go";
  std::string done = root / "done";

  void SetUp() override { ASSERT_TRUE(make_folders(update_dir).has_value()); }

  void stage(const AppBehaviour& release) {
    stage_release(update_dir, release, 2, staged_state({}));
  }

  // A process that keeps `kind` ("file" or "folder") at `path`, and waits to use it.
  void keep(const std::string& kind, const std::string& path) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", HOLDER, kind, path, go, done};
    if (kind == "folder") {
      write_file(root / "planted", "name planted\n", 0444);
      argv.push_back(root / "planted");
    }
    start(argv);
    for (int i = 0; i < 500 && !exists(done + ".ready"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(exists(done + ".ready"));
  }
  // Tells the process to use what it kept, and waits until it has.
  void use() {
    write_file(go, "");
    for (int i = 0; i < 500 && !exists(done); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(exists(done));
  }
  // The same, as the code-signing tool ends its first verdict: right after it read the bundle.
  std::string use_when_read() const {
    return "[ -e '" + go + "' ] || { touch '" + go + "'; while [ ! -e '" + done + "' ]; do sleep 0.01; done; }";
  }
  bool planted_started() const {
    auto names = app_starts(app.home);
    return std::find(names.begin(), names.end(), "planted") != names.end();
  }
};

// Ways kept into the staged release, used after the updater judged it beside the app: the
// judgement sees the second name, or looks again and sees the change, so nothing is
// exchanged and the earlier app starts again as it was.
TEST_F(Kept, AWayIntoTheReleaseIsCaughtBeforeItIsPlaced) {
  struct Case {
    const char* name;
    std::function<void()> prepare;  // after staging, before the install
  } cases[] = {
      {"a second name for one of its files",
       [&] { ASSERT_EQ(::link((candidate + "/Contents/Resources/test-app").c_str(), (root / "kept").c_str()), 0); }},
      {"a file kept open for writing",
       [&] {
         const std::string file = candidate + "/Contents/Resources/test-app";
         ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
         keep("file", file);
         ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
       }},
      {"a folder kept open", [&] { keep("folder", candidate + "/Contents/Resources"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& left : {go, done, done + ".ready", root / "kept"}) remove_tree(left);
    remove_tree(app.home + "/test-app.log");
    stage(AppBehaviour{.name = "new", .marker_after_ms = 0});
    const auto earlier = contents(app.bundle);
    c.prepare();
    if (HasFatalFailure()) return;

    RunResult result = app.run({"install", GONE}, {.env = {{"VORLE_TEST_CODESIGN_THEN", use_when_read()}}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, NOT_INSTALLED);
    EXPECT_EQ(contents(app.bundle), earlier);
    EXPECT_FALSE(exists(beside));
    EXPECT_FALSE(exists(candidate));
    EXPECT_EQ(wait_for_starts(app.home, 1), std::vector<std::string>{"earlier"});
    EXPECT_FALSE(planted_started());
    sweeper.sweep();
  }
}

// Ways kept into the earlier app, used while it waits beside the app and the release runs:
// the take-back sees the second name or the change since the earlier app left its place,
// and puts nothing back. The release, judged when it went in, stays and starts again.
// Each case waits out the start's real grace period of ten seconds.
TEST_F(Kept, AWayIntoTheEarlierAppIsCaughtBeforeItComesBack) {
  struct Case {
    const char* name;
    std::function<void()> before;  // before the install
    std::function<void()> during;  // while the release runs
  } cases[] = {
      {"a second name made while the release ran", [] {},
       [&] {
         const std::string kept = root / "kept";
         ASSERT_EQ(::link((beside + "/Contents/Resources/test-app").c_str(), kept.c_str()), 0);
         ASSERT_EQ(::chmod(kept.c_str(), 0644), 0);
         write_file(kept, "name planted\n");
         ASSERT_EQ(::chmod(kept.c_str(), 0444), 0);
       }},
      {"a file kept open for writing since before the install",
       [&] { keep("file", app.bundle + "/Contents/Resources/test-app"); }, [&] { use(); }},
      {"a folder kept open since before the install",
       [&] { keep("folder", app.bundle + "/Contents/Resources"); }, [&] { use(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& left : {go, done, done + ".ready", root / "kept"}) remove_tree(left);
    remove_tree(app.home + "/test-app.log");
    remove_tree(app.bundle);
    make_test_app(app.bundle, AppBehaviour{.name = "earlier", .marker_after_ms = 0, .exit_after_ms = 500}, 1, true);
    stage(AppBehaviour{.name = "new", .exit_after_ms = 100});  // never confirms
    const auto release = contents(candidate);
    c.before();
    if (HasFatalFailure()) return;

    pid_t install = start({app.updater(), "install", GONE}, {.env = {{"HOME", app.home}}});
    ASSERT_EQ(wait_for_starts(app.home, 1), std::vector<std::string>{"new"});
    c.during();
    if (HasFatalFailure()) return;
    int status = 0;
    ASSERT_EQ(::waitpid(install, &status, 0), install);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(contents(app.bundle), release);
    EXPECT_FALSE(exists(beside));
    EXPECT_FALSE(exists(update_dir + "/installing"));
    EXPECT_EQ(wait_for_starts(app.home, 2), (std::vector<std::string>{"new", "new"}));
    EXPECT_FALSE(planted_started());
    sweeper.sweep();
  }
}

// The updater stopped (SIGSTOP, as any process of the user may send) the moment its exchange
// shows, here through strace, which stops it right after that call; then the process changes
// the release now at the app's place, the earlier app beside it, or both, and lets the
// updater go on, or kills it. A later check, and the install after it, mend what a kill
// left: a release that failed its check in place is never started, and the next check
// fetches it again and puts it in place whole.
TEST_F(Kept, AStopAtTheExchangeLeavesOnlyTheEarlierAppOrTheRelease) {
  if (!exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  ReleaseService service;
  TempDir published;
  make_test_app(published / "new.app", AppBehaviour{.name = "new", .marker_after_ms = 0}, 2, true);
  RunResult release_made = run({build_path("vorle-publish"), "release", "--key",
                                source_path("tests/keys/release1.pem"), "--bundle",
                                published / "new.app", "--site", service.site()});
  ASSERT_EQ(release_made.status, 0) << release_made.err;
  const auto release = contents(published / "new.app");
  auto change = [](const std::string& bundle) {
    const std::string file = bundle + "/Contents/Resources/test-app";
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    write_file(file, "name planted\n");
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  };
  struct Case {
    const char* name;
    bool release_changed, earlier_changed, killed;
    std::string err;                   // of the install that was stopped, when not killed
    std::string installed;             // afterwards
    std::vector<std::string> started;  // by that install
  } cases[] = {
      {"nothing changed, then killed", false, false, true, "", "new", {}},
      {"the release changed, then it goes on", true, false, false, NOT_INSTALLED, "earlier", {"earlier"}},
      {"the earlier app changed, then it goes on", false, true, false, "", "new", {"new"}},
      {"both changed, then it goes on", true, true, false, NOT_INSTALLED, "planted", {}},
      {"the release changed, then killed", true, false, true, "", "planted", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sweeper.sweep();
    remove_tree(app.home + "/test-app.log");
    remove_tree(update_dir);
    ASSERT_TRUE(make_folders(update_dir).has_value());
    remove_tree(app.bundle);
    make_test_app(app.bundle, AppBehaviour{.name = "earlier", .marker_after_ms = 0, .exit_after_ms = 500}, 1, true);
    const auto earlier = contents(app.bundle);
    RunResult checked = app.run({"check", service.origin(), "stable"});
    ASSERT_EQ(checked.out, "ready\n") << checked.err;

    struct stat staged;
    ASSERT_EQ(::lstat(candidate.c_str(), &staged), 0);
    pid_t traced = start({"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                          "signal=none", "-e", "inject=renameat2:signal=SIGSTOP:when=1", app.updater(),
                          "install", GONE},
                         {.env = {{"HOME", app.home}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
    // The updater, stopped once the release stands at the app's place. A traced process also
    // stops for a moment at every call strace looks at, so the exchange must show as well.
    auto stopped = [&]() -> pid_t {
      struct stat placed;
      if (::lstat(app.bundle.c_str(), &placed) != 0 || placed.st_ino != staged.st_ino) return 0;
      for (pid_t pid : processes_below(root.path())) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        char state = stat[stat.rfind(')') + 2];
        if (state == 't' || state == 'T') return pid;
      }
      return 0;
    };
    pid_t updater = 0;
    for (int i = 0; i < 1000 && (updater = stopped()) == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(updater, 0);
    ASSERT_EQ(app_name(beside), "earlier");
    if (c.release_changed) change(app.bundle);
    if (c.earlier_changed) change(beside);
    if (HasFatalFailure()) return;
    if (c.killed) {
      ::kill(updater, SIGKILL);
      ::kill(traced, SIGKILL);
      ::waitpid(traced, nullptr, 0);
    } else {
      ::kill(updater, SIGCONT);
      int status = 0;
      ASSERT_EQ(::waitpid(traced, &status, 0), traced);
      if (c.err.empty()) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
      }
    }
    EXPECT_EQ(app_name(app.bundle), c.installed);
    EXPECT_EQ(wait_for_starts(app.home, c.started.size(), 1000), c.started);
    sweeper.sweep();

    // What a later check and install make of it: the release, whole, or the earlier app.
    RunResult check = app.run({"check", service.origin(), "stable"});
    EXPECT_EQ(check.status, 0) << check.err;
    RunResult install = app.run({"install", GONE});
    if (check.out == "ready\n") {
      EXPECT_EQ(install.status, 0) << install.err;
    }
    const auto now = contents(app.bundle);
    EXPECT_TRUE(now == release || (now == earlier && !c.killed && c.release_changed && !c.earlier_changed))
        << "installed: " << app_name(app.bundle);
    EXPECT_FALSE(exists(beside));
    EXPECT_FALSE(exists(update_dir + "/installing"));
    EXPECT_FALSE(planted_started());
  }
}

}  // namespace
}  // namespace vorle::test
