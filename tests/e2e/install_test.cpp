// The built updater's install command run as the controller runs it: from inside a signed
// app bundle, with its own HOME, a release staged in the update folder, and the real
// timings. Apps are real processes (the test app) started through the opener.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/built_in.h"
#include "base/files.h"
#include "bundle/code_requirement.h"
#include "support/apps.h"
#include "support/temp_dir.h"

namespace vorle::test {
namespace {

using namespace std::chrono_literals;

const std::string GONE = "2147483647";  // above any pid_max: the controller has quit
const std::string NOT_INSTALLED = "the release could not be installed\n";
const std::string ROLLED_BACK = "the release did not start, so the earlier Vorle Remote is back\n";

// The state file as an install leaves it: nothing staged, the other members as staged.
std::string unstaged_state(const std::string& retired) {
  return "{\"channel\":\"\",\"arriving\":false,\"newest\":{\"\":7},\"examined\":\"feed\","
         "\"staged\":null,\"retired\":" + retired + "}";
}

class InstallRun : public ::testing::Test {
 protected:
  TempDir root;
  ProcessSweeper sweeper{root.path()};
  // The earlier app confirms its own starts and soon ends, so that a traced run ends too.
  Installation app = test_installation(
      root.path(), AppBehaviour{.name = "earlier", .marker_after_ms = 0, .exit_after_ms = 500}, 1);
  std::string update_dir = app.update_dir();

  void SetUp() override { ASSERT_TRUE(make_folders(update_dir).has_value()); }

  std::string name_at(const std::string& bundle) const { return app_name(bundle); }
  std::string candidate() const { return update_dir + "/Candidate.app"; }
  std::string beside() const { return root / "Apps/.Vorle Remote.app.updating"; }
  std::string state() const { return read_file(update_dir + "/state.json"); }
  void stage(const AppBehaviour& release) {
    stage_release(update_dir, release, 2, staged_state({"k2", "k1"}, {"k1"}));
  }

  // The install run under strace, failing the n-th exchange of two folders with EXDEV as
  // if the two lay on different volumes.
  RunResult install_with_failed_exchange(int n) {
    std::vector<std::string> args{"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                  "inject=renameat2:error=EXDEV:when=" + std::to_string(n),
                                  app.updater(), "install", GONE};
    // Leak detection needs ptrace itself, which strace holds, in a sanitizer build.
    return run(args, {.env = {{"HOME", app.home}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
  }
  void need_strace() {
    if (!exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  }
};

TEST_F(InstallRun, NothingStagedStartsTheAppAgainAndWritesNoState) {
  RunResult result = app.run({"install", GONE});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "no release is waiting\n");
  EXPECT_EQ(wait_for_starts(app.home, 1), std::vector<std::string>{"earlier"});
  EXPECT_FALSE(exists(update_dir + "/state.json"));
}

TEST_F(InstallRun, WaitsForEveryInstanceOfTheAppToQuit) {
  pid_t instance = start({app.bundle + "/Contents/MacOS/Vorle"}, {.env = {{"HOME", app.home}}});
  ASSERT_EQ(wait_for_starts(app.home, 1).size(), 1u);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    ::kill(instance, SIGKILL);
    stopped = true;
  });
  RunResult result = app.run({"install", GONE});
  EXPECT_TRUE(stopped) << "the install went on while an instance still ran";
  stopper.join();
  EXPECT_EQ(result.err, "no release is waiting\n");
}

// The updater may be started by a path that runs through a link or "..": it still knows
// the app's running instance for what it is, and waits for it.
TEST_F(InstallRun, AnUpdaterStartedByAnotherPathStillFindsTheApp) {
  ASSERT_EQ(::symlink(app.bundle.c_str(), (root / "Link.app").c_str()), 0);
  const std::string inside = "/Contents/MacOS/VorleUpdater";
  struct Case {
    const char* name;
    std::string updater;
  } cases[] = {
      {"a link to the bundle", root / "Link.app" + inside},
      {"a path through ..", root / "Apps/../Apps/Vorle Remote.app" + inside},
  };
  std::size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t instance = start({app.bundle + "/Contents/MacOS/Vorle"}, {.env = {{"HOME", app.home}}});
    ASSERT_EQ(wait_for_starts(app.home, ++started).size(), started);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      ::kill(instance, SIGKILL);
      stopped = true;
    });
    RunResult result = run({c.updater, "install", GONE}, {.env = {{"HOME", app.home}}});
    EXPECT_TRUE(stopped) << "the install went on while an instance still ran";
    stopper.join();
    ::waitpid(instance, nullptr, 0);
    EXPECT_EQ(result.err, "no release is waiting\n");
    ASSERT_EQ(wait_for_starts(app.home, ++started).size(), started);
    sweeper.sweep();
  }
}

// A controller started by launchd, or from a terminal, takes its whole process group with
// it when the job ends or the terminal hangs up. The install it started in that group goes
// on regardless.
TEST_F(InstallRun, AnInstallOutlivesTheProcessGroupThatStartedIt) {
  stage(AppBehaviour{.name = "new", .marker_after_ms = 300});
  const std::string pid_file = root / "install.pid";
  const char* script =
      "import os, subprocess, sys, time\n"
      "os.setpgid(0, 0)\n"
      "install = subprocess.Popen([sys.argv[2], 'install', str(os.getpid())])\n"
      "with open(sys.argv[1] + '.next', 'w') as f: f.write(str(install.pid))\n"
      "os.rename(sys.argv[1] + '.next', sys.argv[1])\n"
      "time.sleep(60)\n";
  pid_t controller =
      start({"/usr/bin/python3", "-c", script, pid_file, app.updater()}, {.env = {{"HOME", app.home}}});
  for (int i = 0; i < 500 && !exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(exists(pid_file));
  const pid_t install = std::stoi(read_file(pid_file));
  // Signalled only once it has had the chance to leave the group.
  for (int i = 0; i < 500 && ::getsid(install) != install; ++i) std::this_thread::sleep_for(10ms);
  ::kill(-controller, SIGHUP);
  ::kill(-controller, SIGKILL);
  ::waitpid(controller, nullptr, 0);

  // No child of this test: its end shows when the process is gone.
  for (int i = 0; i < 2000 && ::kill(install, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(name_at(app.bundle), "new");
  EXPECT_FALSE(exists(candidate()));
  EXPECT_EQ(app_starts(app.home), std::vector<std::string>{"new"});
}

// Signal settings pass through exec: the app must start neither with SIGPIPE ignored, as
// the updater has it, nor with what the updater's own parent ignored or blocked.
TEST_F(InstallRun, TheStartedAppGetsDefaultSignalSettings) {
  stage(AppBehaviour{.name = "new", .marker_after_ms = 0, .signals = true});
  const char* script =
      "import os, signal, sys\n"
      "signal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
      "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
      "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})\n"
      "os.execv(sys.argv[1], sys.argv[1:])\n";
  RunResult result =
      run({"/usr/bin/python3", "-c", script, app.updater(), "install", GONE}, {.env = {{"HOME", app.home}}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(app.home + "/test-app.signals"), "new ignored blocked\n");
}

TEST_F(InstallRun, ConfirmedStartInstallsSilently) {
  write_file(update_dir + "/launched", "2");  // left by an earlier install; removed first
  stage(AppBehaviour{.name = "new", .marker_after_ms = 300, .marker = " 2\n"});
  RunResult result = app.run({"install", GONE});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(name_at(app.bundle), "new");
  EXPECT_FALSE(exists(candidate()));
  EXPECT_EQ(state(), unstaged_state("[\"k1\",\"k2\"]"));
  EXPECT_EQ(read_file(update_dir + "/launched"), " 2\n");
  EXPECT_EQ(app_starts(app.home), std::vector<std::string>{"new"});
}

TEST_F(InstallRun, RefusedReleaseIsRemovedAndTheEarlierAppStarted) {
  struct Case {
    const char* name;
    bool delete_candidate;
  } cases[] = {{"candidate folder deleted", true}, {"candidate changed after signing", false}};
  std::size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage(AppBehaviour{.name = "new", .marker_after_ms = 0});
    if (c.delete_candidate) {
      remove_tree(candidate());
    } else {
      write_file(candidate() + "/Contents/MacOS/Vorle", "#!/bin/sh\n", 0755);
    }
    RunResult result = app.run({"install", GONE});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, NOT_INSTALLED);
    EXPECT_EQ(wait_for_starts(app.home, ++started).back(), "earlier");
    EXPECT_EQ(name_at(app.bundle), "earlier");
    EXPECT_FALSE(exists(candidate()));
    EXPECT_EQ(state(), unstaged_state("[\"k1\"]"));
    sweeper.sweep();
  }
}

TEST_F(InstallRun, FailedExchangeLeavesTheEarlierAppInPlace) {
  need_strace();
  stage(AppBehaviour{.name = "new", .marker_after_ms = 0});
  RunResult result = install_with_failed_exchange(1);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, NOT_INSTALLED);
  EXPECT_EQ(name_at(app.bundle), "earlier");
  EXPECT_FALSE(exists(candidate()));
  EXPECT_EQ(state(), unstaged_state("[\"k1\"]"));
  EXPECT_EQ(app_starts(app.home), std::vector<std::string>{"earlier"});
}

// The state that lets go of the release cannot be saved (its rename, the install's second
// after the record's, is refused): the release goes, and the state stays as it was.
TEST_F(InstallRun, UnsavableStateRefusesTheInstallAndKeepsTheFile) {
  need_strace();
  stage(AppBehaviour{.name = "new", .marker_after_ms = 0});
  const std::string staged = state();
  RunResult result = run({"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "inject=renameat:error=EIO:when=2",
                          app.updater(), "install", GONE},
                         {.env = {{"HOME", app.home}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, NOT_INSTALLED);
  EXPECT_EQ(state(), staged);
  EXPECT_FALSE(exists(candidate()));
  EXPECT_EQ(name_at(app.bundle), "earlier");
  EXPECT_EQ(wait_for_starts(app.home, 1), std::vector<std::string>{"earlier"});
}

// A code-signing tool that cannot be waited for has said nothing against the release: the
// install fails as any other, but the release stays staged and the next install puts it in.
TEST_F(InstallRun, AReleaseThatCouldNotBeVerifiedStaysStaged) {
  need_strace();
  stage(AppBehaviour{.name = "new", .marker_after_ms = 0});
  std::string staged = state();
  // The first wait is for the tool's verdict on the release beside the app.
  RunResult result = run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                          "inject=wait4:error=ECHILD:when=1", app.updater(), "install", GONE},
                         {.env = {{"HOME", app.home}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, NOT_INSTALLED);
  EXPECT_EQ(name_at(app.bundle), "earlier");
  EXPECT_EQ(name_at(candidate()), "new");
  EXPECT_EQ(state(), staged);
  EXPECT_EQ(wait_for_starts(app.home, 1), std::vector<std::string>{"earlier"});
  sweeper.sweep();

  RunResult again = app.run({"install", GONE});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(name_at(app.bundle), "new");
  EXPECT_FALSE(exists(candidate()));
}

// A sandbox or privacy rule that refuses the read of either Info.plist says nothing about
// the release: it stays staged, and nothing is exchanged.
TEST_F(InstallRun, ARefusedReadOfABuildEpochKeepsTheReleaseStaged) {
  need_strace();
  struct Case {
    const char* name;
    std::string file;
    std::string fault;
  } cases[] = {
      {"the candidate's, refused on read", candidate() + "/Contents/Info.plist",
       "inject=read:error=EACCES"},
      // The file is opened relative to its open folder, which is what -P then matches.
      {"the installed app's, refused on open", app.bundle + "/Contents", "inject=openat:error=EPERM"},
  };
  std::size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage(AppBehaviour{.name = "new", .marker_after_ms = 0});
    std::string staged = state();
    RunResult result = run({"/usr/bin/strace", "-qq", "-o", "/dev/null", "-P", c.file, "-e", c.fault,
                            app.updater(), "install", GONE},
                           {.env = {{"HOME", app.home}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, NOT_INSTALLED);
    EXPECT_EQ(name_at(app.bundle), "earlier");
    EXPECT_EQ(name_at(candidate()), "new");
    EXPECT_EQ(state(), staged);
    EXPECT_EQ(wait_for_starts(app.home, ++started).back(), "earlier");
    sweeper.sweep();
    remove_tree(candidate());
  }
}

// Waits out the real grace period of ten seconds.
TEST_F(InstallRun, ReleaseThatExitsEarlyIsRolledBack) {
  stage(AppBehaviour{.name = "new", .exit_after_ms = 100});
  RunResult result = app.run({"install", GONE});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, ROLLED_BACK);
  EXPECT_EQ(name_at(app.bundle), "earlier");
  EXPECT_FALSE(exists(candidate()));
  EXPECT_EQ(state(), unstaged_state("[\"k1\"]"));
  EXPECT_EQ(wait_for_starts(app.home, 2), (std::vector<std::string>{"new", "earlier"}));
}

// When the exchange back fails, the release that did not start stays installed and is
// started again, and the earlier app is kept beside it: its only copy.
TEST_F(InstallRun, FailedExchangeBackKeepsTheEarlierApp) {
  need_strace();
  // The release carries the updater, which the next check then runs from the app's place.
  make_test_app(candidate(), AppBehaviour{.name = "new", .exit_after_ms = 100}, 2, true);
  seal(candidate());
  write_file(update_dir + "/state.json", staged_state({"k2", "k1"}, {"k1"}));
  RunResult result = install_with_failed_exchange(2);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Invalid cross-device link (os error 18)\n");
  EXPECT_EQ(name_at(app.bundle), "new");
  EXPECT_EQ(name_at(beside()), "earlier");
  EXPECT_EQ(state(), unstaged_state("[\"k1\"]"));
  EXPECT_EQ(app_starts(app.home), (std::vector<std::string>{"new", "new"}));
  // The record stays for the next run, which the release in place starts: that run keeps
  // it, since no later run may put a bundle back on a file's word.
  EXPECT_TRUE(exists(update_dir + "/installing"));
  sweeper.sweep();
  RunResult next = app.run({"check", "http://localhost", "stable"});
  EXPECT_EQ(next.err, "releases come over https only\n");
  EXPECT_EQ(name_at(app.bundle), "new");
  EXPECT_FALSE(exists(candidate()));
  EXPECT_FALSE(exists(beside()));
  EXPECT_FALSE(exists(update_dir + "/installing"));
}

// An install killed while it watches the start, as a logout or a crash would end it: the
// next check, which only the release in place can start, finishes it before anything else.
// The release stays whatever it did meanwhile, the earlier app goes, nothing is stopped or
// started, and the check goes on with its own work.
TEST_F(InstallRun, InstallKilledDuringTheWatchIsFinishedByTheNextCheck) {
  struct Case {
    const char* name;
    AppBehaviour release;
  } cases[] = {
      {"the release ends unconfirmed", AppBehaviour{.name = "new", .exit_after_ms = 200}},
      {"the release confirms after the kill", AppBehaviour{.name = "new", .marker_after_ms = 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(app.home + "/test-app.log");
    remove_tree(app.bundle);
    make_test_app(app.bundle, AppBehaviour{.name = "earlier", .marker_after_ms = 0, .exit_after_ms = 500}, 1, true);
    // A release carries the updater, which the check after the kill then runs.
    make_test_app(candidate(), c.release, 2, true);
    seal(candidate());
    write_file(update_dir + "/state.json", staged_state({"k2", "k1"}, {"k1"}));
    pid_t install = start({app.updater(), "install", GONE}, {.env = {{"HOME", app.home}}});
    ASSERT_EQ(wait_for_starts(app.home, 1), std::vector<std::string>{"new"});
    ::kill(install, SIGKILL);
    ASSERT_EQ(::waitpid(install, nullptr, 0), install);
    ASSERT_EQ(name_at(beside()), "earlier");

    RunResult result = app.run({"check", "http://localhost", "stable"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "releases come over https only\n");
    EXPECT_EQ(name_at(app.bundle), "new");
    EXPECT_FALSE(exists(candidate()));
    EXPECT_FALSE(exists(beside()));
    EXPECT_FALSE(exists(update_dir + "/installing"));
    EXPECT_EQ(app_starts(app.home), std::vector<std::string>{"new"});
    EXPECT_EQ(state(), unstaged_state("[\"k1\",\"k2\"]"));
    sweeper.sweep();
  }
}

// The installed app's folder, as a record names it.
std::string record_identity(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return "{\"device\":" + std::to_string(st.st_dev) + ",\"inode\":" + std::to_string(st.st_ino) + "}";
}

// Whether the code-signing tool passes the bundle, as the updater would ask it.
bool passes_its_check(const std::string& bundle) {
  RunResult verified = run({build_path("stand-ins/codesign"), "--verify", "--strict", "-R",
                            compose_requirement(CONTROLLER_BUNDLE_ID, TEST_TEAM), bundle});
  return verified.status == 0;
}

// Everything in the update folder can be written by any process of the user. An older build
// the team did sign, put beside the app with a record that names the installed app as a
// "release" and the older build as the "earlier app", would be a downgrade if a later run
// took it "back". Neither a check (with the app running or not) nor an install does: the
// installed build stays, no app is stopped, the record and the planted build go, and the
// command goes on at once to its own answer. A later run checks what the record calls its
// release before it keeps it: an installed app that fails that (here: one changed since it
// was signed) is not started by the install, and the next check repairs it.
TEST_F(InstallRun, AForgedRecordNeverDowngradesTheApp) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool app_runs;
    bool changed;  // the installed app, since it was signed
    std::string err;
    std::vector<std::string> starts;
  } cases[] = {
      {"a check", {"check", "http://localhost", "stable"}, false, false, "releases come over https only\n", {}},
      {"a check while the app runs", {"check", "http://localhost", "stable"}, true, false,
       "releases come over https only\n", {"installed"}},
      {"an install", {"install", GONE}, false, false, "no release is waiting\n", {"installed"}},
      {"an install, with the app changed since it was signed", {"install", GONE}, false, true,
       "the installed Vorle Remote failed its check\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sweeper.sweep();
    remove_tree(app.home + "/test-app.log");
    remove_tree(app.bundle);
    remove_tree(update_dir + "/repair");
    make_test_app(app.bundle, AppBehaviour{.name = "installed"}, 5, true);
    if (c.changed) write_file(app.bundle + "/Contents/Resources/extra", "changed");
    make_test_app(beside(), AppBehaviour{.name = "older"}, 1, true);
    seal(beside());
    ASSERT_TRUE(passes_its_check(beside()));
    write_file(update_dir + "/installing", R"({"epoch":1,"release":)" + record_identity(app.bundle) +
                                               R"(,"earlier":)" + record_identity(beside()) +
                                               R"(,"arriving":true,"retires":[],"taking_back":false})");
    std::vector<pid_t> running;
    if (c.app_runs) {
      start({app.bundle + "/Contents/MacOS/Vorle"}, {.env = {{"HOME", app.home}}});
      ASSERT_EQ(wait_for_starts(app.home, 1).size(), 1u);
      running = processes_below(app.bundle);
    }

    RunResult result = app.run(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(name_at(app.bundle), "installed");
    EXPECT_EQ(passes_its_check(app.bundle), !c.changed);
    EXPECT_FALSE(exists(beside()));
    EXPECT_FALSE(exists(update_dir + "/installing"));
    EXPECT_EQ(exists(update_dir + "/repair"), c.changed);
    EXPECT_EQ(wait_for_starts(app.home, c.starts.size(), 500), c.starts);
    if (c.app_runs) {
      EXPECT_EQ(processes_below(app.bundle), running) << "the running app was stopped";
    }
  }
}

// `arriving` lives in a file that any process of the user can write, so it lets no older
// build in: a state that claims a channel switch, with an older build the team signed staged,
// installs nothing.
TEST_F(InstallRun, AForgedChannelSwitchNeverDowngradesTheApp) {
  remove_tree(app.bundle);
  make_test_app(app.bundle, AppBehaviour{.name = "installed", .exit_after_ms = 500}, 5, true);
  make_test_app(candidate(), AppBehaviour{.name = "older", .marker_after_ms = 0}, 1, true);
  seal(candidate());
  write_file(update_dir + "/state.json", staged_state({}, {}, true));
  RunResult result = app.run({"install", GONE});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, NOT_INSTALLED);
  EXPECT_EQ(name_at(app.bundle), "installed");
  EXPECT_TRUE(passes_its_check(app.bundle));
  EXPECT_FALSE(exists(candidate()));
  EXPECT_EQ(wait_for_starts(app.home, 1), std::vector<std::string>{"installed"});
}

// What is placed is what was judged. Right after the code-signing tool has read a genuine
// release beside the app, another process that may chmod renames its own program over the
// release's executable. The judgement's second look catches it, nothing is exchanged, and
// the planted program never runs.
TEST_F(InstallRun, AProgramPlantedWhileTheToolReadsNeverRuns) {
  stage(AppBehaviour{.name = "new", .marker_after_ms = 0});
  const std::string planted = root / "planted";
  write_file(planted, "#!/bin/sh\necho ran > \"$HOME/planted-ran\"\n", 0755);
  const std::string folder = beside() + "/Contents/MacOS";
  RunResult result = app.run(
      {"install", GONE},
      {.env = {{"VORLE_TEST_CODESIGN_THEN", "[ ! -e '" + planted + "' ] || { chmod u+w '" + folder + "' && mv '" +
                                                planted + "' '" + folder + "/Vorle' && chmod a-w '" + folder + "'; }"}}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, NOT_INSTALLED);
  EXPECT_FALSE(exists(planted));  // it did land in the release, after the tool read it
  EXPECT_EQ(name_at(app.bundle), "earlier");
  EXPECT_TRUE(passes_its_check(app.bundle));
  EXPECT_FALSE(exists(candidate()));
  EXPECT_FALSE(exists(beside()));
  EXPECT_EQ(wait_for_starts(app.home, 1), std::vector<std::string>{"earlier"});
  EXPECT_FALSE(exists(app.home + "/planted-ran"));
}

}  // namespace
}  // namespace vorle::test
