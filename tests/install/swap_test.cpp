#include "install/swap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "base/files.h"
#include "install/install_record.h"
#include "install/layout.h"
#include "install/processes.h"
#include "install/state.h"
#include "support/apps.h"
#include "support/temp_dir.h"

namespace vorle {
namespace {

using namespace std::chrono_literals;
using test::AppBehaviour;

TEST(SwapBundles, ExchangesTwoFoldersAndBackAndNeedsBoth) {
  test::TempDir dir;
  test::write_file(dir / "a/Contents/which", "a");
  test::write_file(dir / "b/Contents/which", "b", 0600);
  ASSERT_TRUE(swap_bundles(dir / "a", dir / "b").has_value());
  EXPECT_EQ(test::read_file(dir / "a/Contents/which"), "b");
  EXPECT_EQ(test::read_file(dir / "b/Contents/which"), "a");
  ASSERT_TRUE(swap_bundles(dir / "a", dir / "b").has_value());
  EXPECT_EQ(test::read_file(dir / "a/Contents/which"), "a");
  EXPECT_EQ(test::read_file(dir / "b/Contents/which"), "b");

  for (auto [first, second] : {std::pair{dir / "missing", dir / "b"}, {dir / "a", dir / "missing"}}) {
    SCOPED_TRACE(first + " with " + second);
    auto result = swap_bundles(first, second);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(test::read_file(dir / "a/Contents/which"), "a");
    EXPECT_EQ(test::read_file(dir / "b/Contents/which"), "b");
    EXPECT_FALSE(test::exists(dir / "missing"));
  }
}

class BundleSwap : public ::testing::Test, protected test::Sandbox {
 protected:

  std::string name_at(const std::string& bundle) const { return test::app_name(bundle); }
  std::string state() const { return test::read_file(layout.update_dir + "/state.json"); }
};

TEST_F(BundleSwap, SwapInCandidateHandsOverTheCandidatesEpochAndKeys) {
  test::make_test_app(layout.bundle, AppBehaviour{.name = "earlier"}, 5);
  test::stage_release(layout.update_dir, AppBehaviour{.name = "new"}, 9,
                      test::staged_state({"k2", "k3"}));
  State state = load_state(layout.update_dir);
  auto swapped = swap_in_candidate(layout, state);
  ASSERT_TRUE(swapped.has_value()) << swapped.error();
  EXPECT_EQ(swapped.value().epoch, 9u);  // the candidate's, not the installed app's
  EXPECT_EQ(swapped.value().retires, (std::vector<std::string>{"k2", "k3"}));
  EXPECT_EQ(name_at(layout.bundle), "new");
  EXPECT_EQ(name_at(candidate_path(layout)), "earlier");
  EXPECT_FALSE(load_state(layout.update_dir).staged.has_value());
  EXPECT_TRUE(test::app_starts(home).empty());  // starting it is the caller's step
  // The exchange is on record until the install is final, naming the release's folder.
  auto record = load_install_record(layout.update_dir);
  ASSERT_TRUE(record.has_value() && record.value().has_value());
  EXPECT_EQ(record.value()->epoch, 9u);
  EXPECT_EQ(record.value()->retires, (std::vector<std::string>{"k2", "k3"}));
  EXPECT_TRUE(is_folder(layout.bundle, record.value()->release));
}

TEST_F(BundleSwap, InstallRecordReadsBackAsWritten) {
  InstallRecord record{18446744073709551615u, {7, 123456789}, {"k\"1\"", "k2"}};
  ASSERT_TRUE(save_install_record(layout.update_dir, record).has_value());
  EXPECT_EQ(test::read_file(layout.update_dir + "/installing"),
            R"({"epoch":18446744073709551615,"device":7,"inode":123456789,"retires":["k\"1\"","k2"]})");
  auto loaded = load_install_record(layout.update_dir);
  ASSERT_TRUE(loaded.has_value() && loaded.value().has_value());
  EXPECT_EQ(loaded.value()->epoch, record.epoch);
  EXPECT_EQ(loaded.value()->release, record.release);
  EXPECT_EQ(loaded.value()->retires, record.retires);
  remove_install_record(layout.update_dir);
  loaded = load_install_record(layout.update_dir);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded.value().has_value());
}

TEST_F(BundleSwap, CompleteInstallWritesTheStateEvenWithNothingToRetire) {
  test::make_test_app(layout.bundle, AppBehaviour{.name = "new"});
  test::make_test_app(candidate_path(layout), AppBehaviour{.name = "earlier"});
  State state;
  state.retired = {"k1"};
  test::write_file(layout.update_dir + "/installing", "{}");
  complete_install(layout, state, SwappedRelease{2, {}});
  EXPECT_FALSE(test::exists(candidate_path(layout)));
  EXPECT_FALSE(test::exists(layout.update_dir + "/installing"));
  EXPECT_EQ(load_state(layout.update_dir).retired, std::vector<std::string>{"k1"});
  EXPECT_EQ(name_at(layout.bundle), "new");
}

TEST_F(BundleSwap, RollBackKillsEveryInstanceAndRestoresTheEarlierApp) {
  // As after the exchange: the release at the installed path, the earlier app waiting.
  test::make_test_app(layout.bundle, AppBehaviour{.name = "new"});
  test::make_test_app(candidate_path(layout), AppBehaviour{.name = "earlier"});
  std::vector<pid_t> instances;
  for (int i = 0; i < 3; ++i) {
    instances.push_back(test::start({app_executable(layout)}, {.env = {{"HOME", home}}}));
  }
  ASSERT_EQ(test::wait_for_starts(home, 3).size(), 3u);

  test::write_file(layout.update_dir + "/installing", "{}");
  Failure message = roll_back_install(layout, 50ms);
  EXPECT_EQ(message.message, "the release did not start, so the earlier Vorle Remote is back");
  EXPECT_FALSE(test::exists(layout.update_dir + "/installing"));
  for (pid_t pid : instances) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  EXPECT_EQ(name_at(layout.bundle), "earlier");
  EXPECT_FALSE(test::exists(candidate_path(layout)));
  EXPECT_EQ(test::wait_for_starts(home, 4).back(), "earlier");
}

TEST_F(BundleSwap, FailedRollBackStartsWhatIsInstalledAndReportsTheError) {
  test::make_test_app(layout.bundle, AppBehaviour{.name = "new"});
  test::write_file(layout.update_dir + "/installing", "{}");
  Failure message = roll_back_install(layout, 0ms);  // nothing to swap back with
  EXPECT_EQ(message.message, "No such file or directory (os error 2)");
  EXPECT_TRUE(test::exists(layout.update_dir + "/installing"));  // for the next run to retry
  EXPECT_EQ(name_at(layout.bundle), "new");
  EXPECT_EQ(test::wait_for_starts(home, 1), std::vector<std::string>{"new"});
}

}  // namespace
}  // namespace vorle
