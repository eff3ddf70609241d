// A process of the user, with nothing but the user's rights, against the built updater's
// install: it keeps a way into the staged release or into the installed app (a descriptor
// open for writing, a shared mapping it has dirtied, an open folder, a second name) and uses
// it once the updater has placed what it judged, or right after the code-signing tool read
// it; or it stops the updater the moment its exchange shows, changes what it likes, and lets
// it go on or kills it. Whatever it does, the app's place holds, byte for byte, the release
// as staged, the earlier app, or nothing; nothing that failed its check is started; and the
// next check and install mend what a kill left.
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
const std::string BACK = "the release did not start, so the earlier Vorle Remote is back\n";
const std::string RELEASE_STAYS =
    "the release did not start, and the earlier Vorle Remote failed its check, so the release stays\n";
const std::string BOTH_FAILED =
    "the release and the earlier Vorle Remote both failed their checks, so neither was kept\n";
const std::string INSTALLED_FAILED = "the installed Vorle Remote failed its check\n";
constexpr std::uint64_t HIGHEST = 18446744073709551615u;

// What a process keeps, and then uses to put a test app's name of its own into a file:
//   file    a descriptor open for writing, through which it writes;
//   map     a shared mapping, dirtied at once, into which it stores;
//   folder  an open folder, which it opens up by its descriptor to rename a file of its own
//           into it as <name>.
// It takes its way in (a sealed file is made writable for that moment and sealed again),
// says so in <done>.ready, waits for <go>, uses it, and says so in <done>, also when the
// use failed because what it reached is gone.
const char* HOLDER =
    "import mmap, os, stat, sys, time\n"
    "kind, path, go, done = sys.argv[1:5]\n"
    "planted = b'name planted\\n'\n"
    "if kind == 'folder':\n"
    "    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)\n"
    "else:\n"
    "    mode = stat.S_IMODE(os.stat(path).st_mode)\n"
    "    os.chmod(path, mode | stat.S_IWUSR)\n"
    "    fd = os.open(path, os.O_RDWR)\n"
    "    os.chmod(path, mode)\n"
    "    if kind == 'map':\n"
    "        mapped = mmap.mmap(fd, 0, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)\n"
    "        mapped[0:1] = mapped[0:1]\n"
    "open(done + '.ready', 'w').close()\n"
    "while not os.path.exists(go): time.sleep(0.01)\n"
    "try:\n"
    "    if kind == 'file':\n"
    "        os.pwrite(fd, planted, 0)\n"
    "    elif kind == 'map':\n"
    "        mapped[0:len(planted)] = planted\n"
    "    else:\n"
    "        os.fchmod(fd, 0o755)\n"
    "        os.rename(sys.argv[5], sys.argv[6], dst_dir_fd=fd)\n"
    "        os.fchmod(fd, 0o555)\n"
    "except OSError:\n"
    "    pass\n"
    "open(done, 'w').close()\n";

// Every file below `folder` by relative path, with its bytes: what "byte for byte" compares.
// Modes are left out.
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

// What a process that may chmod does to change a sealed file.
void rewrite(const std::string& file, const std::string& bytes) {
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  ASSERT_EQ(::chmod(file.c_str(), (st.st_mode & 07777) | S_IWUSR), 0);
  write_file(file, bytes, static_cast<int>((st.st_mode & 07777) | S_IWUSR));
  ASSERT_EQ(::chmod(file.c_str(), st.st_mode & 07777), 0);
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
  std::string restoring = root / "Apps/.Vorle Remote.app.restoring";
  std::string go = root / "go";
  std::string done = root / "done";

  void SetUp() override { ASSERT_TRUE(make_folders(update_dir).has_value()); }

  void fresh_earlier() {
    remove_tree(app.bundle);
    make_test_app(app.bundle, AppBehaviour{.name = "earlier", .marker_after_ms = 0, .exit_after_ms = 500}, 1, true);
  }
  void forget_the_last_case() {
    sweeper.sweep();
    for (const std::string& left : {go, done, done + ".ready", root / "kept", root / "planted"}) remove_tree(left);
    remove_tree(app.home + "/test-app.log");
  }
  // A release staged as a check leaves it, with the updater inside, as a real one has.
  void stage(const AppBehaviour& release) {
    remove_tree(candidate);
    make_test_app(candidate, release, 2, true);
    seal(candidate);
    write_file(update_dir + "/state.json", staged_state({}));
  }

  // A process that keeps `kind` (see HOLDER) at `path`, and waits to use it.
  void keep(const std::string& kind, const std::string& path) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", HOLDER, kind, path, go, done};
    if (kind == "folder") {
      write_file(root / "planted", "name planted\n", 0444);
      argv.push_back(root / "planted");
      argv.push_back("test-app");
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
  // The same, as the code-signing tool ends a verdict that passed: right after it read the
  // bundle. With `only_while`, only once that path exists.
  std::string use_when_read(const std::string& only_while = "") const {
    std::string now = "[ -e '" + go + "' ] || { touch '" + go + "'; while [ ! -e '" + done + "' ]; do sleep 0.01; done; }";
    return only_while.empty() ? now : "[ ! -e '" + only_while + "' ] || " + now;
  }
  bool planted_started() const {
    auto names = app_starts(app.home);
    return std::find(names.begin(), names.end(), "planted") != names.end();
  }
  // An install with nothing waiting starts the app at its place, once it has checked it.
  void expect_restarted(const std::string& name) {
    const std::size_t before = app_starts(app.home).size();
    RunResult again = app.run({"install", GONE});
    EXPECT_EQ(again.err, "no release is waiting\n");
    auto starts = wait_for_starts(app.home, before + 1);
    ASSERT_EQ(starts.size(), before + 1);
    EXPECT_EQ(starts.back(), name);
  }
};

// Ways kept into the staged release reach only it, whether they are used right after the
// code-signing tool read what the install placed, or once the install is over: what went in
// is a copy the install made, and it stays the release as staged, byte for byte, and is what
// the updater starts, now and later.
TEST_F(Kept, AWayIntoTheStagedReleaseReachesNothingPlaced) {
  struct Case {
    const char* name;
    std::string kind;  // what HOLDER keeps; empty: a second name, made by this test
    bool when_read;    // used right after the tool's read, else after the install
  } cases[] = {
      {"a descriptor open for writing, used right after the tool's read", "file", true},
      {"a descriptor open for writing, used after the install", "file", false},
      {"a shared mapping, used right after the tool's read", "map", true},
      {"a shared mapping, used after the install", "map", false},
      {"an open folder, used right after the tool's read", "folder", true},
      {"a second name, used after the install", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_the_last_case();
    fresh_earlier();
    stage(AppBehaviour{.name = "new", .marker_after_ms = 0});
    const auto release = contents(candidate);
    const std::string script = candidate + "/Contents/Resources/test-app";
    if (c.kind.empty()) {
      ASSERT_EQ(::link(script.c_str(), (root / "kept").c_str()), 0);
    } else {
      keep(c.kind, c.kind == "folder" ? candidate + "/Contents/Resources" : script);
    }
    if (HasFatalFailure()) return;

    RunOptions options;
    if (c.when_read) options.env["VORLE_TEST_CODESIGN_THEN"] = use_when_read();
    RunResult result = app.run({"install", GONE}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    if (!c.when_read) {
      if (c.kind.empty()) {
        rewrite(root / "kept", "name planted\n");
      } else {
        use();
      }
    }
    EXPECT_TRUE(exists(done) || c.kind.empty()) << "the kept way was never used";
    EXPECT_EQ(contents(app.bundle), release);
    EXPECT_EQ(wait_for_starts(app.home, 1), std::vector<std::string>{"new"});
    sweeper.sweep();
    expect_restarted("new");
    EXPECT_FALSE(planted_started());
  }
}

// Ways kept into the earlier app while it was installed, used while the release runs, or
// right after the code-signing tool read the copy that the take-back makes of it. Used
// before the copy, they change what is copied, which then fails its check: nothing goes
// back, and the release, judged when it went in, stays and starts again. Used after, they
// reach the earlier app that waited beside the app, which goes, and the copy comes back as
// the earlier app was. Each case waits out the start's real grace period of ten seconds.
TEST_F(Kept, AWayIntoTheEarlierAppReachesNothingPutBack) {
  struct Case {
    const char* name;
    std::string kind;     // what HOLDER keeps in the installed app; empty: a second name
    bool during_copy;     // used right after the tool read the take-back's copy
    bool back;            // the earlier app comes back
  } cases[] = {
      {"a shared mapping, used right after the tool read the copy", "map", true, true},
      {"a descriptor open for writing, used right after the tool read the copy", "file", true, true},
      {"a descriptor open for writing, used while the release ran", "file", false, false},
      {"an open folder, used while the release ran", "folder", false, false},
      {"a second name made while the release ran", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_the_last_case();
    fresh_earlier();
    stage(AppBehaviour{.name = "new", .exit_after_ms = 100});  // never confirms
    const auto earlier = contents(app.bundle);
    const auto release = contents(candidate);
    if (!c.kind.empty()) {
      keep(c.kind, c.kind == "folder" ? app.bundle + "/Contents/Resources" : app.bundle + "/Contents/Resources/test-app");
    }
    if (HasFatalFailure()) return;

    RunOptions options{.env = {{"HOME", app.home}}};
    if (c.during_copy) options.env["VORLE_TEST_CODESIGN_THEN"] = use_when_read(restoring);
    pid_t install = start({app.updater(), "install", GONE}, options);
    ASSERT_EQ(wait_for_starts(app.home, 1), std::vector<std::string>{"new"});
    if (!c.during_copy) {
      if (c.kind.empty()) {
        ASSERT_EQ(::link((beside + "/Contents/Resources/test-app").c_str(), (root / "kept").c_str()), 0);
        rewrite(root / "kept", "name planted\n");
      } else {
        use();
      }
    }
    if (HasFatalFailure()) return;
    int status = 0;
    ASSERT_EQ(::waitpid(install, &status, 0), install);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(exists(done) || c.kind.empty()) << "the kept way was never used";
    EXPECT_EQ(contents(app.bundle), c.back ? earlier : release);
    EXPECT_FALSE(exists(beside));
    EXPECT_FALSE(exists(restoring));
    EXPECT_FALSE(exists(update_dir + "/installing"));
    EXPECT_EQ(wait_for_starts(app.home, 2), (std::vector<std::string>{"new", c.back ? "earlier" : "new"}));
    EXPECT_FALSE(planted_started());
  }
}

// The updater stopped (SIGSTOP, as any process of the user may send) the moment its exchange
// shows, here through strace, which stops it right after that call; then a process changes
// the release now at the app's place (making a file writable for the moment, or its
// Info.plist claim the highest build), the earlier app beside it (through a descriptor it
// kept since before the install), or both, and lets the updater go on, or kills it. Nothing
// that failed its check is started or kept: when both fail, the app's place is left empty.
// After a kill, an install with nothing waiting starts nothing that failed, and a check and
// the install after it put the release in place whole: a claimed build stops no update.
TEST_F(Kept, AStopAtTheExchangeLeavesOnlyTheEarlierAppTheReleaseOrNothing) {
  if (!exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  ReleaseService service;
  TempDir published;
  make_test_app(published / "new.app", AppBehaviour{.name = "new", .marker_after_ms = 0}, 2, true);
  RunResult release_made = run({build_path("vorle-publish"), "release", "--key",
                                source_path("tests/keys/release1.pem"), "--bundle",
                                published / "new.app", "--site", service.site()});
  ASSERT_EQ(release_made.status, 0) << release_made.err;
  const auto release = contents(published / "new.app");
  enum class Change { none, release, release_claims_highest };
  struct Case {
    const char* name;
    Change release_changed;
    bool earlier_changed, killed;
    std::string err;                   // of the install that was stopped, when not killed
    std::string installed;             // afterwards; empty: nothing
    std::vector<std::string> started;  // by that install
  } cases[] = {
      {"nothing changed, then killed", Change::none, false, true, "", "new", {}},
      {"the release changed, then it goes on", Change::release, false, false, NOT_INSTALLED, "earlier", {"earlier"}},
      {"the earlier app changed, then it goes on", Change::none, true, false, "", "new", {"new"}},
      {"both changed, then it goes on", Change::release, true, false, BOTH_FAILED, "", {}},
      {"the release changed, then killed", Change::release, false, true, "", "planted", {}},
      {"the release made to claim the highest build, then killed", Change::release_claims_highest, false, true, "",
       "new", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_the_last_case();
    remove_tree(update_dir);
    ASSERT_TRUE(make_folders(update_dir).has_value());
    fresh_earlier();
    const auto earlier = contents(app.bundle);
    RunResult checked = app.run({"check", service.origin(), "stable"});
    ASSERT_EQ(checked.out, "ready\n") << checked.err;
    if (c.earlier_changed) keep("file", app.bundle + "/Contents/Resources/test-app");
    if (HasFatalFailure()) return;

    pid_t traced = start({"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                          "signal=none", "-e", "inject=renameat2:signal=SIGSTOP:when=1", app.updater(),
                          "install", GONE},
                         {.env = {{"HOME", app.home}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
    // The updater, stopped once the release stands at the app's place: the earlier app is
    // beside it. A traced process also stops for a moment at every call strace looks at, so
    // the exchange must show as well.
    auto stopped = [&]() -> pid_t {
      if (!exists(beside + "/Contents/Resources/test-app") || app_name(beside) != "earlier") return 0;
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
    ASSERT_EQ(app_name(app.bundle), "new");
    if (c.release_changed == Change::release) rewrite(app.bundle + "/Contents/Resources/test-app", "name planted\n");
    if (c.release_changed == Change::release_claims_highest) {
      rewrite(app.bundle + "/Contents/Info.plist", info_plist(HIGHEST));
    }
    if (c.earlier_changed) use();
    if (HasFatalFailure()) return;
    if (c.killed) {
      ::kill(updater, SIGKILL);
      ::kill(traced, SIGKILL);
      ::waitpid(traced, nullptr, 0);
    } else {
      ::kill(updater, SIGCONT);
      int status = 0;
      ASSERT_EQ(::waitpid(traced, &status, 0), traced);
      EXPECT_EQ(WEXITSTATUS(status), c.err.empty() ? 0 : 1);
    }
    EXPECT_EQ(exists(app.bundle), !c.installed.empty());
    if (!c.installed.empty()) {
      EXPECT_EQ(app_name(app.bundle), c.installed);
    }
    EXPECT_FALSE(exists(restoring));
    EXPECT_EQ(wait_for_starts(app.home, c.started.size(), 1000), c.started);
    sweeper.sweep();
    // With nothing left at the app's place, nothing runs an updater: the user installs the
    // app again.
    if (c.installed.empty()) continue;

    // What later runs make of it: an install with nothing waiting starts nothing that failed
    // its check; a check and an install put the release in place whole, or keep the earlier
    // app that passed.
    if (c.killed) {
      RunResult restart = app.run({"install", GONE});
      const bool failed = c.release_changed != Change::none;
      EXPECT_EQ(restart.err, failed ? INSTALLED_FAILED : "no release is waiting\n");
      if (failed) std::this_thread::sleep_for(300ms);
      EXPECT_EQ(wait_for_starts(app.home, failed ? 0 : 1).size(), failed ? 0u : 1u);
      sweeper.sweep();
    }
    RunResult check = app.run({"check", service.origin(), "stable"});
    EXPECT_EQ(check.status, 0) << check.err;
    RunResult install = app.run({"install", GONE});
    if (check.out == "ready\n") {
      EXPECT_EQ(install.status, 0) << install.err;
    }
    const auto now = contents(app.bundle);
    EXPECT_TRUE(now == release || (now == earlier && !c.killed && c.release_changed != Change::none))
        << "installed: " << app_name(app.bundle);
    EXPECT_FALSE(exists(beside));
    EXPECT_FALSE(exists(update_dir + "/installing"));
    EXPECT_FALSE(planted_started());
  }
}

// Nothing of the installed app changes before the exchange, so an install reaches nothing
// outside it through a second name of one of its files, and leaves a refused install's app
// as its user had it. A file of another user in it, which the updater may read but not
// change, is copied back like any other when the release does not start.
TEST_F(Kept, TheInstalledAppIsJudgedNotChanged) {
  struct Case {
    const char* name;
    AppBehaviour release;
    bool signed_release;
    std::string err;
    std::string installed;
  } cases[] = {
      {"an install that goes in", AppBehaviour{.name = "new", .marker_after_ms = 0}, true, "", "new"},
      {"a refused install", AppBehaviour{.name = "new", .marker_after_ms = 0}, false, NOT_INSTALLED, "earlier"},
      {"a take-back", AppBehaviour{.name = "new", .exit_after_ms = 100}, true, BACK, "earlier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_the_last_case();
    remove_tree(root / "outside");
    remove_tree(app.bundle);
    make_test_app(app.bundle, AppBehaviour{.name = "earlier", .marker_after_ms = 0, .exit_after_ms = 500}, 1, true);
    write_file(root / "outside", "outside\n", 0644);
    ASSERT_EQ(::link((root / "outside").c_str(), (app.bundle + "/Contents/Resources/linked").c_str()), 0);
    const bool other_user = ::geteuid() == 0;
    if (other_user) {
      write_file(app.bundle + "/Contents/Resources/root-owned", "root\n", 0644);
      ASSERT_EQ(::chown((app.bundle + "/Contents/Resources/root-owned").c_str(), 0, 0), 0);
    }
    sign_bundle(app.bundle);
    const auto earlier = contents(app.bundle);
    stage(c.release);
    if (!c.signed_release) {
      remove_tree(candidate);
      make_app(candidate, {.epoch = 2, .with_updater = false, .team = std::nullopt});
      seal(candidate);
    }

    RunResult result = app.run({"install", GONE});
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(app_name(app.bundle), c.installed);
    if (c.installed == "earlier") {
      EXPECT_EQ(contents(app.bundle), earlier);
    }
    struct stat st;
    ASSERT_EQ(::stat((root / "outside").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(root / "outside"), "outside\n");
    if (c.err == NOT_INSTALLED) {
      for (const std::string& kept : {std::string("/Contents/Info.plist"), std::string("/Contents/Resources")}) {
        ASSERT_EQ(::stat((app.bundle + kept).c_str(), &st), 0);
        EXPECT_NE(st.st_mode & S_IWUSR, 0u) << kept << " was made read-only";
      }
    }
  }
}

// An entry beside the app that will not go (here made immutable, as macOS's uchg flag makes
// it) would otherwise cost every release: a check and an install both say which entry, and
// what the system said, before they record or unstage anything.
TEST_F(Kept, AnEntryBesideTheAppThatWillNotGoIsNamed) {
  write_file(beside + "/Contents/Info.plist", "left\n");
  if (!set_immutable(beside, true)) GTEST_SKIP() << "no immutable flag here";
  struct Unlock {
    std::string path;
    ~Unlock() { set_immutable(path, false); }
  } unlock{beside};
  const std::string named = "cannot remove " + beside + ": Operation not permitted (os error 1)\n";

  RunResult check = app.run({"check", "https://localhost:9", "stable"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, named);
  EXPECT_FALSE(exists(update_dir + "/state.json"));

  stage(AppBehaviour{.name = "new", .marker_after_ms = 0});
  const std::string staged = read_file(update_dir + "/state.json");
  RunResult install = app.run({"install", GONE});
  EXPECT_EQ(install.status, 1);
  EXPECT_EQ(install.err, named);
  EXPECT_EQ(read_file(update_dir + "/state.json"), staged);
  EXPECT_TRUE(exists(candidate));
  EXPECT_EQ(wait_for_starts(app.home, 1), std::vector<std::string>{"earlier"});
}

}  // namespace
}  // namespace vorle::test
