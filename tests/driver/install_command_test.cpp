// The install command in-process, with short waits: real bundles, real app processes
// started through the opener, real state files.
#include "driver/install_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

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
#include "support/apps.h"
#include "support/temp_dir.h"

namespace vorle {
namespace {

using namespace std::chrono_literals;
using test::AppBehaviour;

constexpr pid_t GONE = std::numeric_limits<std::int32_t>::max();  // above any pid_max
const std::string NOT_INSTALLED = "the release could not be installed";
const std::string ROLLED_BACK = "the release did not start, so the earlier Vorle Remote is back";

TEST(MarkerConfirms, AcceptsOnlyThePlainDecimalEpochAmidWhiteSpace) {
  struct Case {
    const char* name;
    std::string marker;
    std::uint64_t epoch;
    bool confirms;
  } cases[] = {
      {"plain", "1700000000", 1700000000, true},
      {"line feed", "1700000000\n", 1700000000, true},
      {"spaces around", "  1700000000  ", 1700000000, true},
      {"tabs and CR LF", "\t1700000000\r\n", 1700000000, true},
      {"unicode spaces", "\u3000\u00a01700000000\u2028\u0085", 1700000000, true},
      {"zero", "0", 0, true},
      {"largest", "18446744073709551615", 18446744073709551615u, true},
      {"leading zero", "01700000000", 1700000000, false},
      {"plus sign", "+1700000000", 1700000000, false},
      {"minus zero", "-0", 0, false},
      {"hexadecimal", "0x6553f100", 1700000000, false},
      {"other epoch", "1700000001", 1700000000, false},
      {"space inside", "1700 000000", 1700000000, false},
      {"zero-width space is not white space", "\u200b1700000000", 1700000000, false},
      {"trailing NUL", std::string("1700000000\0", 11), 1700000000, false},
      {"invalid UTF-8 after", "1700000000\n\xff", 1700000000, false},
      {"cut-off sequence before", "\xe3\x80 1700000000", 1700000000, false},
      {"empty", "", 0, false},
      {"only white space", " \n ", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marker_confirms(c.marker, c.epoch), c.confirms);
  }
}

TEST(SleepInFull, SignalsDoNotShortenThePause) {
  struct sigaction action {};
  action.sa_handler = [](int) {};  // no SA_RESTART: every tick interrupts the sleep
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &saved), 0);
  itimerval ticks{{0, 5000}, {0, 5000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &ticks, nullptr), 0);

  auto began = MonotonicClock::now();
  sleep_in_full(100ms);
  auto slept = MonotonicClock::now() - began;

  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &saved, nullptr);
  EXPECT_GE(slept, 100ms);
}

class InstallCommand : public ::testing::Test, protected test::Sandbox {
 protected:
  InstallTimings quick{.quit_limit = 600ms, .quit_poll = 20ms, .start_limit = 1500ms,
                       .start_grace = 600ms, .start_poll = 20ms, .kill_settle = 50ms};

  void SetUp() override {
    test::make_test_app(layout.bundle, AppBehaviour{.name = "earlier", .marker_after_ms = 0}, 1);
  }

  std::string state_path() const { return layout.update_dir + "/state.json"; }
  std::string state() const { return test::read_file(state_path()); }
  std::string installed() const { return test::app_name(layout.bundle); }
  bool candidate_exists() const { return test::exists(candidate_path(layout)); }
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

TEST_F(InstallCommand, UnsavableStateRefusesTheInstallAndKeepsTheFile) {
  stage(AppBehaviour{.name = "new", .marker_after_ms = 0});
  const std::string staged = state();
  ASSERT_TRUE(make_folders(layout.update_dir + "/state.next").has_value());  // in the way
  auto result = install_release(layout, GONE, quick);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), NOT_INSTALLED);
  EXPECT_EQ(state(), staged);
  EXPECT_FALSE(candidate_exists());
  EXPECT_EQ(installed(), "earlier");
  EXPECT_EQ(starts(1), std::vector<std::string>{"earlier"});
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

// An install killed between its exchange and its end, as the next run finds it.
class InterruptedInstall : public InstallCommand {
 protected:
  enum class Left { before_exchange, after_exchange_back, confirmed, gone, running_confirms, running };

  std::string record_path() const { return layout.update_dir + "/installing"; }
  bool record_exists() const { return test::exists(record_path()); }

  // Stages `release` (epoch 2, retiring k2) and swaps it in as the install does.
  void swap_in(const AppBehaviour& release) {
    stage(release);
    State state = load_state(layout.update_dir);
    ASSERT_TRUE(swap_in_candidate(layout, state).has_value());
    ASSERT_TRUE(record_exists());
  }

  void leave(Left left) {
    switch (left) {
      case Left::before_exchange: {
        stage(AppBehaviour{.name = "new", .marker_after_ms = 0});
        auto identity = folder_identity(candidate_path(layout));
        ASSERT_TRUE(identity.has_value() && identity.value());
        ASSERT_TRUE(save_install_record(layout.update_dir, {2, *identity.value(), {"k2"}}).has_value());
        break;
      }
      case Left::after_exchange_back:
        swap_in(AppBehaviour{.name = "new"});
        ASSERT_TRUE(swap_bundles(candidate_path(layout), layout.bundle).has_value());
        break;
      case Left::confirmed:
        swap_in(AppBehaviour{.name = "new"});
        test::write_file(layout.update_dir + "/launched", "2\n");
        break;
      case Left::gone:
        swap_in(AppBehaviour{.name = "new"});
        break;
      case Left::running_confirms:
      case Left::running:
        swap_in(AppBehaviour{.name = "new",
                             .marker_after_ms = left == Left::running_confirms ? std::optional(300)
                                                                                : std::nullopt});
        test::start({app_executable(layout)}, {.env = {{"HOME", home}}});
        ASSERT_EQ(starts(1).size(), 1u);
        break;
    }
  }
};

TEST_F(InterruptedInstall, IsFinishedByWhatTheMarkerAndTheFoldersSay) {
  struct Case {
    const char* name;
    Left left;
    bool start_app;
    std::string installed;
    std::vector<std::string> started;  // app starts, before and during the finishing
    std::size_t running;               // app processes afterwards
  } cases[] = {
      {"killed between the record and the exchange", Left::before_exchange, true, "earlier", {}, 0},
      {"killed after the exchange back", Left::after_exchange_back, true, "earlier", {}, 0},
      {"killed after the release confirmed", Left::confirmed, true, "new", {}, 0},
      {"release gone unconfirmed, found by a check", Left::gone, true, "earlier", {"earlier"}, 1},
      {"release gone unconfirmed, found by an install", Left::gone, false, "earlier", {}, 0},
      {"release still running confirms late", Left::running_confirms, true, "new", {"new"}, 1},
      {"release still running never confirms", Left::running, true, "earlier", {"new", "earlier"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(layout.update_dir);
    ASSERT_TRUE(make_folders(layout.update_dir).has_value());
    remove_tree(layout.bundle);
    remove_tree(home + "/test-app.log");
    test::make_test_app(layout.bundle, AppBehaviour{.name = "earlier"}, 1);
    leave(c.left);
    if (HasFatalFailure()) return;

    auto finished = finish_interrupted_install(layout, c.start_app, quick);
    ASSERT_TRUE(finished.has_value()) << finished.error();
    EXPECT_EQ(installed(), c.installed);
    EXPECT_FALSE(candidate_exists());
    EXPECT_FALSE(record_exists());
    EXPECT_EQ(starts(c.started.size()), c.started);
    EXPECT_EQ(running(), c.running);
    // The release's keys are retired exactly when it stays.
    bool retired = load_state(layout.update_dir).retired == std::vector<std::string>{"k1", "k2"};
    EXPECT_EQ(retired, c.installed == "new") << state();
    sweeper.sweep();
  }
}

TEST_F(InterruptedInstall, NothingToFinishChangesNothing) {
  stage(AppBehaviour{.name = "new"});
  const std::string staged = state();
  ASSERT_TRUE(finish_interrupted_install(layout, true, quick).has_value());
  EXPECT_EQ(state(), staged);
  EXPECT_TRUE(candidate_exists());
  EXPECT_TRUE(test::app_starts(home).empty());

  // A record that does not read back (a whole write never leaves one) is dropped.
  test::write_file(record_path(), "{\"epoch\":2");
  ASSERT_TRUE(finish_interrupted_install(layout, true, quick).has_value());
  EXPECT_FALSE(record_exists());
  EXPECT_EQ(state(), staged);
  EXPECT_TRUE(candidate_exists());
}

TEST_F(InterruptedInstall, FailedExchangeBackKeepsTheRecordForTheNextRun) {
  swap_in(AppBehaviour{.name = "new"});
  // The earlier app moved away: there is nothing to exchange back with.
  ASSERT_EQ(::rename(candidate_path(layout).c_str(), (root / "elsewhere.app").c_str()), 0);
  auto finished = finish_interrupted_install(layout, false, quick);
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(record_exists());
  EXPECT_EQ(installed(), "new");

  // Once it is back, the next run takes the release out.
  ASSERT_EQ(::rename((root / "elsewhere.app").c_str(), candidate_path(layout).c_str()), 0);
  ASSERT_TRUE(finish_interrupted_install(layout, false, quick).has_value());
  EXPECT_FALSE(record_exists());
  EXPECT_EQ(installed(), "earlier");
}

TEST_F(InterruptedInstall, AnInstallFinishesItThenFindsNothingWaiting) {
  swap_in(AppBehaviour{.name = "new"});
  auto result = install_release(layout, GONE, quick);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no release is waiting");
  EXPECT_EQ(installed(), "earlier");
  EXPECT_FALSE(candidate_exists());
  EXPECT_FALSE(record_exists());
  // Started once: by the install, not by the rollback as well.
  EXPECT_EQ(test::wait_for_starts(home, 2, 500), std::vector<std::string>{"earlier"});
}

}  // namespace
}  // namespace vorle
