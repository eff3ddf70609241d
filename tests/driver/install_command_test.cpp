// The install command in-process, with short waits: real bundles, real app processes
// started through the opener, real state files.
#include "driver/install_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "base/files.h"
#include "install/install_record.h"
#include "install/layout.h"
#include "install/processes.h"
#include "install/state.h"
#include "install/swap.h"
#include "install/watch.h"
#include "support/apps.h"
#include "support/temp_dir.h"

namespace vorle {
namespace {

using namespace std::chrono_literals;
using test::AppBehaviour;

constexpr pid_t GONE = std::numeric_limits<std::int32_t>::max();  // above any pid_max
const std::string NOT_INSTALLED = "the release could not be installed";
const std::string ROLLED_BACK = "the release did not start, so the earlier Vorle Remote is back";

class InstallCommand : public ::testing::Test, protected test::Sandbox {
 protected:
  InstallTimings quick = test::QUICK_TIMINGS;

  void SetUp() override {
    test::make_test_app(layout.bundle, AppBehaviour{.name = "earlier", .marker_after_ms = 0}, 1);
  }

  std::string state_path() const { return layout.update_dir + "/state.json"; }
  std::string state() const { return test::read_file(state_path()); }
  std::string installed() const { return test::app_name(layout.bundle); }
  bool candidate_exists() const { return test::exists(candidate_path(layout)); }
  std::string beside() const { return root / ("Apps/" + beside_name(layout)); }
  std::vector<std::string> starts(std::size_t count) { return test::wait_for_starts(home, count); }
  std::size_t running() const { return running_processes(app_executable(layout)).size(); }

  void stage(const AppBehaviour& release, std::uint64_t epoch = 2,
             const std::string& state = test::staged_state({"k2"}, {"k1"})) {
    test::stage_release(layout.update_dir, release, epoch, state);
  }
};

TEST_F(InstallCommand, WaitEndsAtOnceWhenTheControllerIsGone) {
  // A poll interval far beyond the test's time limit: returning at all shows no sleep.
  InstallTimings never_sleeps{.quit_limit = 0ms, .quit_poll = 3'600'000ms};
  EXPECT_TRUE(wait_for_quit(GONE, app_executable(layout), never_sleeps).has_value());
}

TEST_F(InstallCommand, WaitFailsWhileTheControllerOrAnotherInstanceRuns) {
  test::make_test_app(root / "Other/Controller.app", AppBehaviour{.name = "controller"});
  pid_t controller = test::start({root / "Other/Controller.app/Contents/MacOS/Vorle"},
                                 {.env = {{"HOME", home}}});
  test::start({app_executable(layout)}, {.env = {{"HOME", home}}});
  ASSERT_EQ(starts(2).size(), 2u);
  stage(AppBehaviour{.name = "new", .marker_after_ms = 0});
  const std::string staged = state();

  struct Case {
    const char* name;
    pid_t pid;
  } cases[] = {
      {"controller still running", controller},
      {"controller gone, another instance runs", GONE},
      {"pid 0 probes our own process group", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = install_release(layout, c.pid, quick);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Vorle Remote did not quit");
  }
  // Nothing was changed and no app was started.
  EXPECT_EQ(state(), staged);
  EXPECT_TRUE(candidate_exists());
  EXPECT_EQ(installed(), "earlier");
  EXPECT_EQ(test::app_starts(home).size(), 2u);
}

TEST_F(InstallCommand, WaitLastsUntilTheLastInstanceHasGone) {
  pid_t instance = test::start({app_executable(layout)}, {.env = {{"HOME", home}}});
  ASSERT_EQ(starts(1).size(), 1u);
  InstallTimings patient = quick;
  patient.quit_limit = 10'000ms;
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    ::kill(instance, SIGKILL);
    stopped = true;
  });
  auto result = install_release(layout, GONE, patient);
  EXPECT_TRUE(stopped) << "the install went on while an instance still ran";
  stopper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no release is waiting");
  EXPECT_EQ(starts(2), (std::vector<std::string>{"earlier", "earlier"}));
}

TEST_F(InstallCommand, NothingStagedStartsTheAppAgainAndLeavesTheStateAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> state;
  } cases[] = {
      {"no state file", std::nullopt},
      {"state without a staged release",
       "{\"channel\":\"\",\"arriving\":true,\"newest\":{},\"examined\":null,\"staged\":null,"
       "\"retired\":[]}"},
      {"unreadable state", "{\"staged\":{}}"},
  };
  std::size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.state) test::write_file(state_path(), *c.state);
    auto result = install_release(layout, GONE, quick);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "no release is waiting");
    EXPECT_EQ(starts(++started).back(), "earlier");
    if (c.state) {
      EXPECT_EQ(state(), *c.state);
    } else {
      EXPECT_FALSE(test::exists(state_path()));
    }
    sweeper.sweep();
  }
}

TEST_F(InstallCommand, RefusedCandidateIsRemovedAndTheEarlierAppStarted) {
  struct Case {
    const char* name;
    std::function<void(const std::string& candidate)> spoil;
  } cases[] = {
      {"candidate folder deleted", [](const std::string& c) { remove_tree(c); }},
      {"signed by another team", [](const std::string& c) { test::sign_bundle(c, "OTHERTEAM1"); }},
      {"changed after signing",
       [](const std::string& c) { test::write_file(c + "/Contents/Resources/extra", "x"); }},
      {"older than the installed app", [](const std::string& c) {
         test::write_file(c + "/Contents/Info.plist", test::info_plist(0));
         test::sign_bundle(c);
       }},
  };
  std::size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage(AppBehaviour{.name = "new", .marker_after_ms = 0});
    c.spoil(candidate_path(layout));
    auto result = install_release(layout, GONE, quick);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), NOT_INSTALLED);
    EXPECT_EQ(starts(++started).back(), "earlier");
    EXPECT_FALSE(candidate_exists());
    EXPECT_EQ(installed(), "earlier");
    EXPECT_NE(state().find("\"staged\":null"), std::string::npos) << state();
    sweeper.sweep();
  }
}

TEST_F(InstallCommand, ConfirmedStartKeepsTheReleaseAndRetiresItsKeys) {
  test::write_file(layout.update_dir + "/launched", "1");  // from the earlier install
  stage(AppBehaviour{.name = "new", .marker_after_ms = 100},
        2, test::staged_state({"k2", "k1"}, {"k1"}));
  auto result = install_release(layout, GONE, quick);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(installed(), "new");
  EXPECT_FALSE(candidate_exists());
  EXPECT_NE(state().find("\"staged\":null"), std::string::npos) << state();
  EXPECT_NE(state().find("\"retired\":[\"k1\",\"k2\"]"), std::string::npos) << state();
  EXPECT_NE(state().find("\"examined\":\"feed\""), std::string::npos) << state();
  EXPECT_EQ(test::read_file(layout.update_dir + "/launched"), "2");  // left in place
  EXPECT_EQ(starts(1), std::vector<std::string>{"new"});
  EXPECT_EQ(running(), 1u);  // the release keeps running
}

TEST_F(InstallCommand, OnlyTheExactEpochConfirmsTheStart) {
  struct Case {
    const char* marker;
    bool confirms;
  } cases[] = {
      {"2\n", true},
      {" 2 ", true},
      {"02", false},
      {"+2", false},
      {"0x2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    remove_tree(layout.bundle);
    test::make_test_app(layout.bundle, AppBehaviour{.name = "earlier", .marker_after_ms = 0}, 1);
    stage(AppBehaviour{.name = "new", .marker_after_ms = 0, .marker = c.marker});
    auto result = install_release(layout, GONE, quick);
    EXPECT_EQ(result.has_value(), c.confirms);
    if (!c.confirms) {
      EXPECT_EQ(result.error(), ROLLED_BACK);
    }
    EXPECT_EQ(installed(), c.confirms ? "new" : "earlier");
    EXPECT_FALSE(candidate_exists());
    sweeper.sweep();
  }
}

TEST_F(InstallCommand, UnconfirmedStartRollsBack) {
  struct Case {
    const char* name;
    AppBehaviour release;
  } cases[] = {
      {"keeps running without a marker", AppBehaviour{.name = "new"}},
      {"exits early", AppBehaviour{.name = "new", .exit_after_ms = 50}},
      {"crashes", AppBehaviour{.name = "new", .exit_after_ms = 50, .crash = true}},
  };
  std::size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage(c.release, 2, test::staged_state({"k2"}, {"k1"}));
    // A marker left by an earlier install, naming this very epoch, must not count.
    test::write_file(layout.update_dir + "/launched", "2");
    auto result = install_release(layout, GONE, quick);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ROLLED_BACK);
    started += 2;
    auto names = starts(started);
    ASSERT_EQ(names.size(), started);
    EXPECT_EQ(names[started - 2], "new");
    EXPECT_EQ(names[started - 1], "earlier");
    EXPECT_EQ(installed(), "earlier");
    EXPECT_FALSE(candidate_exists());
    EXPECT_EQ(test::processes_below(root.path()).size(), 1u);  // the release was killed
    // Nothing staged, and the release's keys were not retired.
    EXPECT_NE(state().find("\"staged\":null"), std::string::npos) << state();
    EXPECT_NE(state().find("\"retired\":[\"k1\"]"), std::string::npos) << state();
    sweeper.sweep();
  }
}

// With fast user switching, another user's login may run the app too, the earlier build
// or the release: its processes neither hold up the install nor are stopped when the
// release is taken back. They are that user's, and the kill would fail anyway.
TEST_F(InstallCommand, AnotherUsersInstancesNeitherBlockNorGetKilled) {
  constexpr unsigned NOBODY = 65534;
  stage(AppBehaviour{.name = "new"});  // never confirms
  const std::string other_home = root / "other-home";
  ASSERT_EQ(::mkdir(other_home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(other_home.c_str(), NOBODY, NOBODY), 0);
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  std::vector<pid_t> others;
  for (const std::string& bundle : {layout.bundle, candidate_path(layout)}) {
    others.push_back(
        test::start({bundle + "/Contents/MacOS/Vorle"}, {.env = {{"HOME", other_home}}, .uid = NOBODY}));
  }
  ASSERT_EQ(test::wait_for_starts(other_home, 2).size(), 2u);

  auto result = install_release(layout, GONE, quick);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ROLLED_BACK);
  EXPECT_EQ(installed(), "earlier");
  for (pid_t pid : others) {
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << pid << " was stopped";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// Only the very build the install took out is taken back, unchanged since it left. An
// earlier app changed beside the app while the release runs is never put back, nor is an
// older build the team signed that another process put in its folder (which keeps the
// folder's identity): that would be a downgrade.
// The release, checked when it went in, stays and is started again, and the install says so.
TEST_F(InstallCommand, RollBackRefusesAnEarlierAppChangedDuringTheWatch) {
  struct Case {
    const char* name;
    std::function<void(const std::string& earlier)> change;
  } cases[] = {
      {"its executable replaced", [](const std::string& e) { test::write_file(e + "/Contents/MacOS/Vorle", "#!/bin/sh\nexit 0\n", 0755); }},
      {"rewritten in place with an older signed build", [this](const std::string& e) {
         test::make_test_app(root / "older.app", AppBehaviour{.name = "older"}, 3);
         remove_tree(e + "/Contents");
         ASSERT_EQ(::rename((root / "older.app/Contents").c_str(), (e + "/Contents").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(layout.bundle);
    remove_tree(home + "/test-app.log");
    remove_tree(root / "older.app");
    test::make_test_app(layout.bundle, AppBehaviour{.name = "earlier", .marker_after_ms = 0}, 5);
    stage(AppBehaviour{.name = "new"}, 6);  // never confirms
    std::thread changer([&] {
      for (int i = 0; i < 100 && test::app_starts(home).empty(); ++i) std::this_thread::sleep_for(10ms);
      c.change(beside());
    });
    auto result = install_release(layout, GONE, quick);
    changer.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "the release did not start, and the earlier Vorle Remote failed its check, so the release stays");
    EXPECT_EQ(installed(), "new");
    EXPECT_EQ(starts(2), (std::vector<std::string>{"new", "new"}));
    EXPECT_EQ(running(), 1u);
    EXPECT_FALSE(test::exists(layout.update_dir + "/installing"));
    EXPECT_NE(state().find("\"staged\":null"), std::string::npos) << state();
    sweeper.sweep();
  }
}

// A run killed after the release was unstaged but before the exchange (while the release
// was checked once more, say) loses nothing: the next install puts the release in place.
TEST_F(InstallCommand, AnInstallKilledBeforeItsExchangeInstallsTheReleaseNextTime) {
  stage(AppBehaviour{.name = "new", .marker_after_ms = 0});
  InstallRecord record;
  record.epoch = 2;
  record.release = *candidate_identity(layout).value();
  record.earlier = *installed_identity(layout).value();
  record.retires = {"k2"};
  ASSERT_TRUE(save_install_record(layout.update, record).has_value());
  State unstaged = load_state(layout.update);
  ASSERT_TRUE(take_staged_release(layout.update, unstaged).saved);

  auto result = install_release(layout, GONE, quick);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(installed(), "new");
  EXPECT_FALSE(candidate_exists());
  EXPECT_FALSE(test::exists(layout.update_dir + "/installing"));
  EXPECT_NE(state().find("\"retired\":[\"k1\",\"k2\"]"), std::string::npos) << state();
}

// An interrupted install is finished first; what it leaves decides the rest.
// An install killed after its exchange is finished by the next run before anything else:
// the release in place stays (that run was started by it), and the earlier app goes.
TEST_F(InstallCommand, AnInterruptedInstallIsFinishedFirst) {
  stage(AppBehaviour{.name = "new"});
  State state = load_state(layout.update);
  ASSERT_TRUE(swap_in_candidate(layout, state).has_value());  // then killed before the watch ended
  auto result = install_release(layout, GONE, quick);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no release is waiting");
  EXPECT_EQ(installed(), "new");
  EXPECT_FALSE(candidate_exists());
  EXPECT_FALSE(test::exists(layout.update_dir + "/installing"));
  // Started once: by the install, not by the finishing as well.
  EXPECT_EQ(test::wait_for_starts(home, 2, 500), std::vector<std::string>{"new"});
}

}  // namespace
}  // namespace vorle
