// Finishing an install that an earlier run left unfinished: what the next run does with
// the record, judged by the folders themselves. Real bundles, real app processes started
// through the opener, short waits.
#include "install/recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/files.h"
#include "bundle/candidate.h"
#include "bundle/copy.h"
#include "install/install_record.h"
#include "install/layout.h"
#include "install/processes.h"
#include "install/state.h"
#include "install/swap.h"
#include "platform/platform.h"
#include "support/apps.h"
#include "support/temp_dir.h"

namespace vorle {
namespace {

using namespace std::chrono_literals;
using test::AppBehaviour;

class Recovery : public ::testing::Test, protected test::Sandbox {
 protected:
  void SetUp() override { fresh(); }

  // The earlier app (epoch 1) installed, nothing else.
  void fresh() {
    remove_tree(layout.update_dir);
    layout.update = test::held(layout.update_dir);
    remove_tree(layout.bundle);
    remove_tree(home + "/test-app.log");
    test::make_test_app(layout.bundle, AppBehaviour{.name = "earlier"}, 1);
  }

  std::string record_path() const { return layout.update_dir + "/installing"; }
  std::string beside() const { return root / ("Apps/" + beside_name(layout)); }
  bool repair_asked() const { return test::exists(layout.update_dir + "/repair"); }
  bool record_exists() const { return test::exists(record_path()); }
  std::string installed() const { return test::app_name(layout.bundle); }
  bool candidate_exists() const { return test::exists(candidate_path(layout)); }
  std::size_t running() const { return running_processes(app_executable(layout)).size(); }
  std::vector<std::string> starts(std::size_t count) { return test::wait_for_starts(home, count); }
  static FolderIdentity identity(const Result<std::optional<FolderIdentity>>& found) {
    EXPECT_TRUE(found.has_value() && found.value());
    return found.has_value() && found.value() ? *found.value() : FolderIdentity{};
  }
  FolderIdentity installed_folder() const { return identity(installed_identity(layout)); }
  FolderIdentity candidate_folder() const { return identity(candidate_identity(layout)); }

  void stage(const AppBehaviour& release) {
    test::stage_release(layout.update_dir, release, 2, test::staged_state({"k2"}, {"k1"}));
  }
  // Stages `release` (epoch 2, retiring k2) and swaps it in as the install does.
  void swap_in(const AppBehaviour& release) {
    stage(release);
    State state = load_state(layout.update);
    ASSERT_TRUE(swap_in_candidate(layout, state).has_value());
    ASSERT_TRUE(record_exists());
  }
  void start_installed() {
    test::start({app_executable(layout)}, {.env = {{"HOME", home}}});
    ASSERT_EQ(running_after_start(), 1u);
  }
  std::size_t running_after_start() {
    for (int i = 0; i < 250 && running() == 0; ++i) ::usleep(20'000);
    return running();
  }
};

// Where a killed install can leave things, and what the next run makes of it. A release in
// place stays, whether or not it confirmed, once this run has judged it there: the run that
// finds it is that release's own updater, so the release has started. One that fails its
// judgement is never started, and a repair is asked for. Either way nothing is killed, taken
// back or started, and nothing is left beside the app.
TEST_F(Recovery, FinishesWhatTheFoldersSay) {
  enum class Left { copying, verifying, exchanged_back, confirmed, unconfirmed, running, changed };
  struct Case {
    const char* name;
    Left left;
    std::string installed;
    bool staged;                       // the release waits, staged again
    std::vector<std::string> started;  // app starts, before and during the finishing
    std::size_t running;               // app processes afterwards
    bool failed = false;               // the release in place failed its judgement
  } cases[] = {
      {"killed while the release was copied beside the app", Left::copying, "earlier", true, {}, 0},
      {"killed while the copy was checked, before the exchange", Left::verifying, "earlier", true, {}, 0},
      {"killed after the exchange back", Left::exchanged_back, "earlier", false, {}, 0},
      {"killed after the release confirmed", Left::confirmed, "new", false, {}, 0},
      {"killed before the release confirmed", Left::unconfirmed, "new", false, {}, 0},
      {"release still running, never confirmed", Left::running, "new", false, {"new"}, 1},
      {"stopped at the exchange, the release changed, then killed", Left::changed, "new", false, {}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (HasFatalFailure()) return;
    switch (c.left) {
      case Left::copying:
        stage(AppBehaviour{.name = "new", .marker_after_ms = 0});
        test::write_file(beside() + "/Contents/Info.plist", "half");
        break;
      case Left::verifying: {
        // As swap_in_candidate leaves it between unstaging the release and the exchange.
        stage(AppBehaviour{.name = "new", .marker_after_ms = 0});
        auto copy = copy_bundle(layout.update, CANDIDATE_NAME, layout.apps, beside_name(layout));
        ASSERT_TRUE(copy.has_value() && copy.value());
        InstallRecord record;
        record.epoch = 2;
        record.release = identity(folder_identity(layout.update, layout.apps, beside_name(layout)));
        record.earlier = installed_folder();
        record.retires = {"k2"};
        ASSERT_TRUE(save_install_record(layout.update, record).has_value());
        State state = load_state(layout.update);
        ASSERT_TRUE(take_staged_release(layout.update, state).saved);
        break;
      }
      case Left::exchanged_back: {
        swap_in(AppBehaviour{.name = "new"});
        auto record = load_install_record(layout.update);
        ASSERT_TRUE(record.has_value() && record.value());
        record.value()->taking_back = true;
        ASSERT_TRUE(save_install_record(layout.update, *record.value()).has_value());
        ASSERT_TRUE(platform::exchange_entries(layout.apps.fd(), beside_name(layout), layout.apps.fd(),
                                                layout.bundle_name).has_value());
        break;
      }
      case Left::confirmed:
        swap_in(AppBehaviour{.name = "new"});
        test::write_file(layout.update_dir + "/launched", "2\n");
        break;
      case Left::unconfirmed:
        swap_in(AppBehaviour{.name = "new"});
        break;
      case Left::running:
        swap_in(AppBehaviour{.name = "new"});
        start_installed();
        break;
      case Left::changed: {
        swap_in(AppBehaviour{.name = "new"});
        const std::string file = layout.bundle + "/Contents/Resources/test-app";
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        test::write_file(file, test::read_file(file) + "exit_after_ms 1\n");
        ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
        break;
      }
    }
    if (HasFatalFailure()) return;

    auto finished = finish_interrupted_install(layout);
    ASSERT_TRUE(finished.has_value()) << finished.error();
    EXPECT_EQ(finished.value().app_failed_check, c.failed);
    EXPECT_EQ(repair_asked(), c.failed);
    EXPECT_EQ(installed(), c.installed);
    EXPECT_EQ(candidate_exists(), c.staged);
    EXPECT_FALSE(test::exists(beside()));
    EXPECT_FALSE(record_exists());
    State state = load_state(layout.update);
    EXPECT_EQ(state.staged.has_value(), c.staged);
    if (c.staged) {
      EXPECT_EQ(state.staged->retires, std::vector<std::string>{"k2"});
    }
    if (c.failed) {
      EXPECT_FALSE(state.examined.has_value());  // the next check fetches the release again
    }
    EXPECT_EQ(starts(c.started.size()), c.started);
    EXPECT_EQ(running(), c.running);
    // The release's keys are retired exactly when it stays for good.
    EXPECT_EQ(state.retired == (std::vector<std::string>{"k1", "k2"}), c.installed == "new" && !c.failed);
    sweeper.sweep();
  }
}

// Everything in the update folder can be written by any process of the user. A record is
// only ever cleared by a later run: whatever it names, nothing goes into the app's place,
// no app is stopped or started, and nothing stalls the command. A record that claims the
// installed app as its release, with an older build the team signed waiting as the
// "earlier app", is the forgery that would otherwise downgrade the app.
TEST_F(Recovery, ARecordThatCannotBeActedOnIsClearedWithoutHarm) {
  auto forge = [this](FolderIdentity release, FolderIdentity earlier) {
    InstallRecord record;
    record.epoch = 7;
    record.release = release;
    record.earlier = earlier;
    ASSERT_TRUE(save_install_record(layout.update, record).has_value());
  };
  auto beside_folder = [&] { return identity(folder_identity(layout.update, layout.apps, beside_name(layout))); };
  auto older_build_waits = [&] {
    remove_tree(layout.bundle);
    test::make_test_app(layout.bundle, AppBehaviour{.name = "earlier"}, 5);
    test::seal(layout.bundle);
    test::make_test_app(beside(), AppBehaviour{.name = "older"}, 1);
    test::seal(beside());
    forge(installed_folder(), beside_folder());
  };
  struct Case {
    const char* name;
    bool app_runs;
    std::function<void()> leave;
    std::string installed;
  } cases[] = {
      {"an older signed build waits where the record puts the earlier app", false, older_build_waits, "earlier"},
      {"the same, while the app runs", true, older_build_waits, "earlier"},
      {"an unsigned app waits where the record puts the earlier app", false,
       [&] {
         test::make_app(beside(), {.epoch = 9, .with_updater = false, .team = std::nullopt});
         forge(installed_folder(), beside_folder());
       },
       "earlier"},
      {"an older signed build waits at the candidate's path", false,
       [&] {
         test::make_test_app(candidate_path(layout), AppBehaviour{.name = "older"}, 1);
         forge(installed_folder(), candidate_folder());
       },
       "earlier"},
      {"nothing waits, while the app runs", true,
       [&] { forge(installed_folder(), FolderIdentity{2}); }, "earlier"},
      {"the earlier app was changed after the exchange", true,
       [&] {
         swap_in(AppBehaviour{.name = "new"});
         ASSERT_EQ(::chmod((beside() + "/Contents/Resources").c_str(), 0755), 0);
         test::write_file(beside() + "/Contents/Resources/extra", "x");
       },
       "new"},
      {"the record names neither folder", true, [&] { forge({2}, {4}); }, "earlier"},
      {"the record is a folder", true,
       [&] { test::write_file(record_path() + "/inside", "{}"); }, "earlier"},
      {"the record is a fifo", true, [&] { ASSERT_EQ(::mkfifo(record_path().c_str(), 0600), 0); }, "earlier"},
      {"the record is a link", true,
       [&] {
         forge(installed_folder(), FolderIdentity{2});
         ASSERT_EQ(::rename(record_path().c_str(), (root / "elsewhere").c_str()), 0);
         ASSERT_EQ(::symlink((root / "elsewhere").c_str(), record_path().c_str()), 0);
       },
       "earlier"},
      {"the record is not one", true, [&] { test::write_file(record_path(), "{\"epoch\":2"); }, "earlier"},
  };
  const std::string requirement = layout.requirement;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (HasFatalFailure()) return;
    c.leave();
    if (HasFatalFailure()) return;
    if (c.app_runs) start_installed();
    auto before = running_processes(app_executable(layout));
    const std::size_t starts_before = c.app_runs ? test::wait_for_starts(home, 1).size() : 0;

    auto finished = finish_interrupted_install(layout);
    ASSERT_TRUE(finished.has_value()) << finished.error();
    EXPECT_FALSE(record_exists());
    EXPECT_EQ(installed(), c.installed);
    auto still_signed = verify_code_signature(requirement, layout.apps, layout.bundle_name);
    EXPECT_TRUE(still_signed.has_value() && still_signed.value());
    EXPECT_FALSE(test::exists(beside()));
    EXPECT_EQ(running_processes(app_executable(layout)), before) << "an app was stopped or started";
    EXPECT_EQ(test::app_starts(home).size(), starts_before);
    sweeper.sweep();
  }
}

// An entry beside the app that will not go would fail every install: the run says which, and
// what the system said about it, and leaves the staged release as it was.
TEST_F(Recovery, AnEntryBesideTheAppThatWillNotGoIsNamed) {
  stage(AppBehaviour{.name = "new"});
  const std::string staged = test::read_file(layout.update_dir + "/state.json");
  test::write_file(beside() + "/Contents/Info.plist", "left");
  const std::string locked = beside() + "/Contents";
  if (!test::set_immutable(locked, true)) GTEST_SKIP() << "no immutable flag here";
  auto finished = finish_interrupted_install(layout);
  test::set_immutable(locked, false);
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), "cannot remove " + beside() + ": Operation not permitted (os error 1)");
  EXPECT_EQ(test::read_file(layout.update_dir + "/state.json"), staged);
  EXPECT_TRUE(candidate_exists());
}

TEST_F(Recovery, NothingToFinishChangesNothing) {
  stage(AppBehaviour{.name = "new"});
  const std::string staged = test::read_file(layout.update_dir + "/state.json");
  ASSERT_TRUE(finish_interrupted_install(layout).has_value());
  EXPECT_EQ(test::read_file(layout.update_dir + "/state.json"), staged);
  EXPECT_TRUE(candidate_exists());
  EXPECT_TRUE(test::app_starts(home).empty());
}

}  // namespace
}  // namespace vorle
