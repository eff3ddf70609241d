#include "install/swap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>

#include "base/files.h"
#include "bundle/candidate.h"
#include "install/install_record.h"
#include "install/layout.h"
#include "install/processes.h"
#include "install/state.h"
#include "platform/platform.h"
#include "support/apps.h"
#include "support/temp_dir.h"

namespace vorle {
namespace {

using namespace std::chrono_literals;
using test::AppBehaviour;

// The exchange itself, which only place_bundle may aim at the app's place.
TEST(ExchangeEntries, ExchangesTwoFoldersAndBackAndNeedsBoth) {
  test::TempDir dir;
  test::write_file(dir / "a/Contents/which", "a");
  test::write_file(dir / "in/b/Contents/which", "b", 0600);
  Folder top = test::held(dir.path()), in = test::held(dir / "in");
  ASSERT_TRUE(platform::exchange_entries(top.fd(), "a", in.fd(), "b").has_value());
  EXPECT_EQ(test::read_file(dir / "a/Contents/which"), "b");
  EXPECT_EQ(test::read_file(dir / "in/b/Contents/which"), "a");
  ASSERT_TRUE(platform::exchange_entries(top.fd(), "a", in.fd(), "b").has_value());
  EXPECT_EQ(test::read_file(dir / "a/Contents/which"), "a");
  EXPECT_EQ(test::read_file(dir / "in/b/Contents/which"), "b");

  for (auto [first, second] : {std::pair<std::string, std::string>{"missing", "b"}, {"a", "missing"}}) {
    SCOPED_TRACE(first + " with " + second);
    auto result = platform::exchange_entries(top.fd(), first, in.fd(), second);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(test::read_file(dir / "a/Contents/which"), "a");
    EXPECT_EQ(test::read_file(dir / "in/b/Contents/which"), "b");
    EXPECT_FALSE(test::exists(dir / "missing") || test::exists(dir / "in/missing"));
  }
}

class BundleSwap : public ::testing::Test, protected test::Sandbox {
 protected:

  std::string name_at(const std::string& bundle) const { return test::app_name(bundle); }
  std::string state() const { return test::read_file(layout.update_dir + "/state.json"); }
  bool record_exists() const { return test::exists(layout.update_dir + "/installing"); }
  static FolderIdentity identity(const Result<std::optional<FolderIdentity>>& found) {
    EXPECT_TRUE(found.has_value() && found.value());
    return found.has_value() && found.value() ? *found.value() : FolderIdentity{};
  }
  FolderIdentity installed() const { return identity(installed_identity(layout)); }
  FolderIdentity candidate() const { return identity(candidate_identity(layout)); }

  // As after the exchange: the release (epoch 6) at the app's place, the earlier app
  // (epoch 5) waiting at the candidate's path, and the exchange on record.
  SwappedRelease swapped(const AppBehaviour& release, const AppBehaviour& earlier) {
    test::make_test_app(layout.bundle, release, 6);
    test::make_test_app(candidate_path(layout), earlier, 5);
    SwappedRelease record;
    record.epoch = 6;
    record.release = installed();
    record.earlier = candidate();
    record.earlier_epoch = 5;
    EXPECT_TRUE(save_install_record(layout.update, record).has_value());
    return record;
  }
};

// Replaces what is inside `bundle` with a build the team did sign, keeping the folder
// itself, so that its identity stays what was recorded.
void rewrite_in_place(const std::string& bundle, const std::string& scratch, std::uint64_t epoch) {
  test::make_test_app(scratch, AppBehaviour{.name = "planted"}, epoch);
  remove_tree(bundle + "/Contents");
  ASSERT_EQ(::rename((scratch + "/Contents").c_str(), (bundle + "/Contents").c_str()), 0);
}

// The one way into the app's place: the folder that was judged, checked right before, and
// checked again where it lands.
TEST_F(BundleSwap, PlaceBundleExchangesOnlyTheJudgedFolderOnceItPassesItsCheck) {
  struct Case {
    const char* name;
    std::function<void(const std::string& candidate)> spoil;
    std::uint64_t epoch;  // the build the caller admits
    bool must_be_newer;
    Placement::Outcome outcome;
  } cases[] = {
      {"a release that passes", [](const std::string&) {}, 3, true, Placement::placed},
      {"the build taken out, going back", [](const std::string&) {}, 3, false, Placement::placed},
      {"another build than the one admitted", [](const std::string&) {}, 4, false, Placement::refused},
      {"an older signed build in the judged folder", [this](const std::string& c) { rewrite_in_place(c, root / "older.app", 1); },
       3, false, Placement::refused},
      {"unsigned", [](const std::string& c) { test::make_app(c, {.epoch = 3, .with_updater = false, .team = std::nullopt}); },
       3, false, Placement::refused},
      {"changed after signing", [](const std::string& c) { test::write_file(c + "/Contents/Resources/x", "x"); },
       3, false, Placement::refused},
      {"a release older than the installed app", [this](const std::string& c) { rewrite_in_place(c, root / "older.app", 1); },
       1, true, Placement::refused},
      {"a release as old as the installed app", [this](const std::string& c) { rewrite_in_place(c, root / "same.app", 2); },
       2, true, Placement::refused},
      {"another folder at the path", [this](const std::string& c) {
         // Made before the judged one goes, so that it cannot reuse its inode.
         test::make_test_app(root / "other.app", AppBehaviour{.name = "other"}, 3);
         remove_tree(c);
         ASSERT_EQ(::rename((root / "other.app").c_str(), c.c_str()), 0);
       }, 3, false, Placement::refused},
      {"nothing at the path", [](const std::string& c) { remove_tree(c); }, 3, false, Placement::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(layout.bundle);
    remove_tree(candidate_path(layout));
    test::make_test_app(layout.bundle, AppBehaviour{.name = "installed"}, 2);
    test::make_test_app(candidate_path(layout), AppBehaviour{.name = "incoming"}, 3);
    FolderIdentity judged = candidate();
    c.spoil(candidate_path(layout));
    std::uint64_t displaced = 0;
    Placement placement = place_bundle(layout, {judged, c.epoch, c.must_be_newer}, &displaced);
    EXPECT_EQ(placement.outcome, c.outcome);
    bool placed = c.outcome == Placement::placed;
    EXPECT_EQ(name_at(layout.bundle), placed ? "incoming" : "installed");
    if (placed) {
      EXPECT_EQ(name_at(candidate_path(layout)), "installed");
      EXPECT_EQ(displaced, 2u);
    }
  }
}

// The tool reads the candidate in a folder that any process of the user can change while it
// reads. A file renamed into it right after the tool read that name passes the first check;
// the check where the bundle lands catches it, and the exchange is taken back at once.
TEST_F(BundleSwap, PlaceBundleTakesBackABundleChangedWhileTheToolReadIt) {
  test::make_test_app(layout.bundle, AppBehaviour{.name = "installed"}, 2);
  test::make_test_app(candidate_path(layout), AppBehaviour{.name = "incoming"}, 3);
  FolderIdentity judged = candidate();
  test::write_file(root / "planted", "#!/bin/sh\n", 0755);
  test::ScopedEnv from("VORLE_TEST_CODESIGN_PLANT_FROM", root / "planted");
  test::ScopedEnv to("VORLE_TEST_CODESIGN_PLANT_TO", candidate_path(layout) + "/Contents/MacOS/Vorle");

  Placement placement = place_bundle(layout, {judged, 3, true});
  EXPECT_EQ(placement.outcome, Placement::refused);
  EXPECT_FALSE(test::exists(root / "planted"));  // it did land, after the first check
  EXPECT_EQ(name_at(layout.bundle), "installed");
  EXPECT_EQ(test::read_file(candidate_path(layout) + "/Contents/MacOS/Vorle"), "#!/bin/sh\n");
  EXPECT_TRUE(verify_code_signature(layout.requirement, layout.apps, layout.bundle_name).value());
}

TEST_F(BundleSwap, SwapInCandidateHandsOverTheCandidatesEpochAndKeys) {
  test::make_test_app(layout.bundle, AppBehaviour{.name = "earlier"}, 5);
  test::stage_release(layout.update_dir, AppBehaviour{.name = "new"}, 9,
                      test::staged_state({"k2", "k3"}));
  State state = load_state(layout.update);
  auto swapped = swap_in_candidate(layout, state);
  ASSERT_TRUE(swapped.has_value()) << swapped.error();
  EXPECT_EQ(swapped.value().epoch, 9u);  // the candidate's, not the installed app's
  EXPECT_EQ(swapped.value().retires, (std::vector<std::string>{"k2", "k3"}));
  EXPECT_EQ(name_at(layout.bundle), "new");
  EXPECT_EQ(name_at(candidate_path(layout)), "earlier");
  EXPECT_FALSE(load_state(layout.update).staged.has_value());
  EXPECT_TRUE(test::app_starts(home).empty());  // starting it is the caller's step
  // The exchange is on record until the install is final, naming both folders.
  auto record = load_install_record(layout.update);
  ASSERT_TRUE(record.has_value() && record.value().has_value());
  EXPECT_EQ(record.value()->epoch, 9u);
  EXPECT_EQ(record.value()->retires, (std::vector<std::string>{"k2", "k3"}));
  EXPECT_EQ(installed(), record.value()->release);
  EXPECT_EQ(candidate(), record.value()->earlier);
  EXPECT_FALSE(record.value()->taking_back);
}

TEST_F(BundleSwap, InstallRecordReadsBackAsWritten) {
  InstallRecord record;
  record.epoch = 18446744073709551615u;
  record.release = {123456789};
  record.earlier = {5};
  record.arriving = true;
  record.retires = {"k\"1\"", "k2"};
  record.taking_back = true;
  ASSERT_TRUE(save_install_record(layout.update, record).has_value());
  EXPECT_EQ(test::read_file(layout.update_dir + "/installing"),
            R"({"epoch":18446744073709551615,"release":{"inode":123456789},)"
            R"("earlier":{"inode":5},"arriving":true,"retires":["k\"1\"","k2"],"taking_back":true})");
  auto loaded = load_install_record(layout.update);
  ASSERT_TRUE(loaded.has_value() && loaded.value().has_value());
  EXPECT_EQ(loaded.value()->epoch, record.epoch);
  EXPECT_EQ(loaded.value()->release, record.release);
  EXPECT_EQ(loaded.value()->earlier, record.earlier);
  EXPECT_EQ(loaded.value()->arriving, record.arriving);
  EXPECT_EQ(loaded.value()->retires, record.retires);
  EXPECT_EQ(loaded.value()->taking_back, record.taking_back);
  remove_install_record(layout.update);
  loaded = load_install_record(layout.update);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded.value().has_value());
}

// Records written before the identities dropped their device numbers still name their
// folders; a device number means nothing after a restart.
TEST_F(BundleSwap, InstallRecordOfTheEarlierFormReadsWithoutItsDevices) {
  test::write_file(layout.update_dir + "/installing",
                   R"({"epoch":3,"release":{"device":7,"inode":11},"earlier":{"device":8,"inode":12},)"
                   R"("arriving":false,"retires":[],"taking_back":false})");
  auto loaded = load_install_record(layout.update);
  ASSERT_TRUE(loaded.has_value() && loaded.value().has_value());
  EXPECT_EQ(loaded.value()->release, FolderIdentity{11});
  EXPECT_EQ(loaded.value()->earlier, FolderIdentity{12});
}

// A folder on another volume than the update folder cannot be the one a record names,
// whatever its inode.
TEST_F(BundleSwap, FolderIdentityIsOnlyForTheUpdateFoldersVolume) {
  test::TempDir other_volume_dir;  // /tmp; /dev/shm is another file system where it exists
  struct stat tmp_st, shm_st;
  if (::stat("/dev/shm", &shm_st) != 0 || ::stat(layout.update_dir.c_str(), &tmp_st) != 0 ||
      shm_st.st_dev == tmp_st.st_dev) {
    GTEST_SKIP() << "no second volume";
  }
  Folder shm = test::held("/dev/shm");
  auto there = folder_identity(layout.update, shm, ".");
  ASSERT_TRUE(there.has_value());
  EXPECT_FALSE(there.value().has_value());
  auto here = folder_identity(layout.update, layout.update, ".");
  ASSERT_TRUE(here.has_value() && here.value().has_value());
}

TEST_F(BundleSwap, CompleteInstallWritesTheStateEvenWithNothingToRetire) {
  test::make_test_app(layout.bundle, AppBehaviour{.name = "new"});
  test::make_test_app(candidate_path(layout), AppBehaviour{.name = "earlier"});
  State state;
  state.retired = {"k1"};
  test::write_file(layout.update_dir + "/installing", "{}");
  complete_install(layout, state, SwappedRelease{});
  EXPECT_FALSE(test::exists(candidate_path(layout)));
  EXPECT_FALSE(test::exists(layout.update_dir + "/installing"));
  EXPECT_EQ(load_state(layout.update).retired, std::vector<std::string>{"k1"});
  EXPECT_EQ(name_at(layout.bundle), "new");
}

TEST_F(BundleSwap, RollBackKillsEveryInstanceAndRestoresTheEarlierApp) {
  SwappedRelease release = swapped(AppBehaviour{.name = "new"}, AppBehaviour{.name = "earlier"});
  std::vector<pid_t> instances;
  for (int i = 0; i < 3; ++i) {
    instances.push_back(test::start({app_executable(layout)}, {.env = {{"HOME", home}}}));
  }
  ASSERT_EQ(test::wait_for_starts(home, 3).size(), 3u);

  Failure message = roll_back_install(layout, release, 50ms);
  EXPECT_EQ(message.message, "the release did not start, so the earlier Vorle Remote is back");
  EXPECT_FALSE(record_exists());
  for (pid_t pid : instances) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  EXPECT_EQ(name_at(layout.bundle), "earlier");
  EXPECT_FALSE(test::exists(candidate_path(layout)));
  EXPECT_EQ(test::wait_for_starts(home, 4).back(), "earlier");
}

// Only the very build the install took out goes back in. An earlier app that no longer
// passes its check, or that is now another build (an older one would be a downgrade), never
// does: the release, checked when it went in, stays and is started again.
TEST_F(BundleSwap, RollBackRefusesAnEarlierAppThatFailsItsCheck) {
  struct Case {
    const char* name;
    std::function<void(const std::string& earlier)> spoil;
  } cases[] = {
      {"changed while the release ran", [](const std::string& e) { test::write_file(e + "/Contents/MacOS/Vorle", "#!/bin/sh\n", 0755); }},
      {"replaced by an unsigned app", [](const std::string& e) {
         remove_tree(e);
         test::make_app(e, {.epoch = 1, .with_updater = false, .team = std::nullopt});
       }},
      {"replaced in place by an older build the team signed", [this](const std::string& e) {
         remove_tree(root / "older.app");
         rewrite_in_place(e, root / "older.app", 4);
       }},
      {"replaced in place by a newer build the team signed", [this](const std::string& e) {
         remove_tree(root / "newer.app");
         rewrite_in_place(e, root / "newer.app", 7);
       }},
      {"gone", [](const std::string& e) { remove_tree(e); }},
  };
  std::size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(layout.bundle);
    remove_tree(candidate_path(layout));
    SwappedRelease release = swapped(AppBehaviour{.name = "new"}, AppBehaviour{.name = "earlier"});
    c.spoil(candidate_path(layout));
    Failure message = roll_back_install(layout, release, 0ms);
    EXPECT_EQ(message.message,
              "the release did not start, and the earlier Vorle Remote failed its check, so the release stays");
    EXPECT_FALSE(record_exists());
    EXPECT_EQ(name_at(layout.bundle), "new");
    EXPECT_EQ(test::wait_for_starts(home, ++started).back(), "new");
    sweeper.sweep();
  }
}

}  // namespace
}  // namespace vorle
