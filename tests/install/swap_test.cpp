#include "install/swap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <functional>
#include <memory>
#include <thread>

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
  std::string beside() const { return root / ("Apps/" + beside_name(layout)); }
  static FolderIdentity identity(const Result<std::optional<FolderIdentity>>& found) {
    EXPECT_TRUE(found.has_value() && found.value());
    return found.has_value() && found.value() ? *found.value() : FolderIdentity{};
  }
  FolderIdentity installed() const { return identity(installed_identity(layout)); }
  FolderIdentity beside_folder() const {
    return identity(folder_identity(layout.update, layout.apps, beside_name(layout)));
  }
  Seal seal_of(const std::string& name) const {
    auto taken = take_seal(layout.apps, name);
    EXPECT_TRUE(taken.has_value() && taken.value());
    return taken.has_value() && taken.value() ? *taken.value() : Seal{};
  }

  // A test app of `epoch` at `bundle`, sealed as the updater seals what it stages.
  static void sealed_app(const std::string& bundle, const AppBehaviour& behaviour, std::uint64_t epoch) {
    remove_tree(bundle);
    test::make_test_app(bundle, behaviour, epoch);
    test::seal(bundle);
  }

  // As after the exchange: the release (epoch 6), sealed, at the app's place, the earlier
  // app (epoch 5) beside it as its user installed it, the exchange on record with this run's
  // seal of the release. `before` runs on the earlier app before the exchange.
  SwappedRelease swapped(const AppBehaviour& release, const AppBehaviour& earlier,
                         const std::function<void(const std::string&)>& before = {}) {
    sealed_app(layout.bundle, release, 6);
    remove_tree(beside());
    test::make_test_app(beside(), earlier, 5);
    if (before) before(beside());
    SwappedRelease record;
    record.epoch = 6;
    record.release = installed();
    record.earlier = beside_folder();
    record.earlier_epoch = 5;
    record.release_seal = seal_of(layout.bundle_name);
    EXPECT_TRUE(save_install_record(layout.update, record).has_value());
    return record;
  }
};

// Replaces what is inside `bundle` with a build the team did sign, sealed, keeping the
// folder itself, so that its identity stays what was recorded.
void rewrite_in_place(const std::string& bundle, const std::string& scratch, std::uint64_t epoch) {
  remove_tree(scratch);
  test::make_test_app(scratch, AppBehaviour{.name = "planted"}, epoch);
  test::seal(scratch);
  remove_tree(bundle + "/Contents");
  ASSERT_EQ(::rename((scratch + "/Contents").c_str(), (bundle + "/Contents").c_str()), 0);
}

// What a process that may chmod does to change a sealed file: make it writable, write,
// and make it read-only again.
void rewrite_file(const std::string& file, const std::string& bytes) {
  ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
  test::write_file(file, bytes, 0755);
  ASSERT_EQ(::chmod(file.c_str(), 0555), 0);
}

// The one way into the app's place: the folder beside the app that was admitted, sealed,
// judged there, and looked at again where it lands.
TEST_F(BundleSwap, PlaceBundleExchangesOnlyTheAdmittedFolderOnceItPassesItsJudgement) {
  using Rule = Admission::Rule;
  struct Case {
    const char* name;
    std::function<void(const std::string& beside)> spoil;
    std::uint64_t epoch;  // the build the caller admits
    Rule rule;
    Placement::Outcome outcome;
  } cases[] = {
      {"a release that passes", [](const std::string&) {}, 3, Rule::newer, Placement::placed},
      {"the build taken out, going back", [](const std::string&) {}, 3, Rule::same_build, Placement::placed},
      {"another build than the one admitted", [](const std::string&) {}, 4, Rule::same_build, Placement::refused},
      {"an older signed build in the admitted folder", [this](const std::string& b) { rewrite_in_place(b, root / "older.app", 1); },
       3, Rule::same_build, Placement::refused},
      {"unsigned", [](const std::string& b) {
         remove_tree(b);
         test::make_app(b, {.epoch = 3, .with_updater = false, .team = std::nullopt});
         test::seal(b);
       }, 3, Rule::same_build, Placement::refused},
      {"changed after signing", [](const std::string& b) { rewrite_file(b + "/Contents/MacOS/Vorle", "#!/bin/sh\n"); },
       3, Rule::same_build, Placement::refused},
      {"a file left writable", [](const std::string& b) { ASSERT_EQ(::chmod((b + "/Contents/Info.plist").c_str(), 0644), 0); },
       3, Rule::newer, Placement::refused},
      {"a file with a second name", [this](const std::string& b) {
         ASSERT_EQ(::link((b + "/Contents/MacOS/Vorle").c_str(), (root / "kept").c_str()), 0);
       }, 3, Rule::newer, Placement::refused},
      {"a release older than the installed app", [this](const std::string& b) { rewrite_in_place(b, root / "older.app", 1); },
       1, Rule::newer, Placement::refused},
      {"a release as old as the installed app", [this](const std::string& b) { rewrite_in_place(b, root / "same.app", 2); },
       2, Rule::newer, Placement::refused},
      {"as old as the installed app, repairing", [this](const std::string& b) { rewrite_in_place(b, root / "same.app", 2); },
       2, Rule::not_older, Placement::placed},
      {"older than the installed app, repairing", [this](const std::string& b) { rewrite_in_place(b, root / "older.app", 1); },
       1, Rule::not_older, Placement::refused},
      {"another folder at the name", [this](const std::string& b) {
         // Made before the admitted one goes, so that it cannot reuse its inode.
         sealed_app(root / "other.app", AppBehaviour{.name = "other"}, 3);
         remove_tree(b);
         ASSERT_EQ(::rename((root / "other.app").c_str(), b.c_str()), 0);
       }, 3, Rule::newer, Placement::refused},
      {"nothing at the name", [](const std::string& b) { remove_tree(b); }, 3, Rule::newer, Placement::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(root / "kept");
    // Installed by hand: nothing of it is sealed, and nothing of it changes before it leaves.
    remove_tree(layout.bundle);
    test::make_test_app(layout.bundle, AppBehaviour{.name = "installed"}, 2);
    sealed_app(beside(), AppBehaviour{.name = "incoming"}, 3);
    FolderIdentity admitted = beside_folder();
    c.spoil(beside());
    if (HasFatalFailure()) return;
    const std::string incoming =
        test::exists(beside() + "/Contents/Resources/test-app") ? name_at(beside()) : "";
    Placement placement = place_bundle(layout, {beside_name(layout), admitted, c.epoch, c.rule});
    EXPECT_EQ(placement.outcome, c.outcome);
    bool placed = c.outcome == Placement::placed;
    EXPECT_EQ(name_at(layout.bundle), placed ? incoming : "installed");
    const std::string earlier = placed ? beside() : layout.bundle;
    struct stat st;
    ASSERT_EQ(::stat((earlier + "/Contents/Info.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    if (placed) {
      EXPECT_EQ(name_at(beside()), "installed");
      EXPECT_EQ(placement.displaced_epoch, 2u);
    }
  }
}

// A process of the user that kept a way into the bundle (a descriptor open for writing, an
// open folder) uses it right after the code-signing tool has read the bundle. What it
// changed shows when the judgement looks again, and nothing is exchanged.
TEST_F(BundleSwap, PlaceBundleRefusesABundleChangedThroughWhatAProcessKept) {
  struct Case {
    const char* name;
    // Prepares the way in before the install; returns what uses it.
    std::function<std::function<void()>(const std::string& beside)> keep;
  } cases[] = {
      {"a file kept open for writing",
       [](const std::string& b) -> std::function<void()> {
         const std::string file = b + "/Contents/MacOS/Vorle";
         EXPECT_EQ(::chmod(file.c_str(), 0755), 0);
         auto fd = std::make_shared<UniqueFd>(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
         EXPECT_TRUE(fd->valid());
         EXPECT_EQ(::chmod(file.c_str(), 0555), 0);
         return [fd] { EXPECT_EQ(::write(fd->get(), "\nexit 9\n", 8), 8); };
       }},
      {"a folder kept open",
       [this](const std::string& b) -> std::function<void()> {
         auto fd = std::make_shared<UniqueFd>(::open((b + "/Contents/MacOS").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         EXPECT_TRUE(fd->valid());
         test::write_file(root / "planted", "#!/bin/sh\nexit 9\n", 0555);
         std::string planted = root / "planted";
         return [fd, planted] {
           ASSERT_EQ(::fchmod(fd->get(), 0755), 0);
           ASSERT_EQ(::renameat(AT_FDCWD, planted.c_str(), fd->get(), "Vorle"), 0);
           ASSERT_EQ(::fchmod(fd->get(), 0555), 0);
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sealed_app(layout.bundle, AppBehaviour{.name = "installed"}, 2);
    sealed_app(beside(), AppBehaviour{.name = "incoming"}, 3);
    FolderIdentity admitted = beside_folder();
    std::function<void()> use = c.keep(beside());
    if (HasFatalFailure()) return;
    // The tool's last act, as the process sees it end: a signal file, then a wait until it
    // has used its way in.
    const std::string read = root / "tool-has-read", used = root / "used";
    remove_tree(read);
    remove_tree(used);
    test::ScopedEnv then("VORLE_TEST_CODESIGN_THEN",
                         "[ -e '" + used + "' ] || { touch '" + read + "'; while [ ! -e '" + used + "' ]; do sleep 0.01; done; }");
    std::thread process([&] {
      while (!test::exists(read)) std::this_thread::sleep_for(10ms);
      use();
      test::write_file(used, "");
    });
    Placement placement = place_bundle(layout, {beside_name(layout), admitted, 3, Admission::newer});
    process.join();
    EXPECT_EQ(placement.outcome, Placement::refused);
    EXPECT_EQ(name_at(layout.bundle), "installed");
    EXPECT_NE(test::read_file(beside() + "/Contents/MacOS/Vorle").find("exit 9"), std::string::npos);
  }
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
  EXPECT_EQ(name_at(beside()), "earlier");
  // What the copy was made of goes once the install is over, off the way to the start.
  EXPECT_TRUE(test::exists(candidate_path(layout)));
  EXPECT_FALSE(load_state(layout.update).staged.has_value());
  EXPECT_TRUE(test::app_starts(home).empty());  // starting it is the caller's step
  // The exchange is on record until the install is final, naming both folders.
  auto record = load_install_record(layout.update);
  ASSERT_TRUE(record.has_value() && record.value().has_value());
  EXPECT_EQ(record.value()->epoch, 9u);
  EXPECT_EQ(record.value()->retires, (std::vector<std::string>{"k2", "k3"}));
  EXPECT_EQ(installed(), record.value()->release);
  EXPECT_EQ(beside_folder(), record.value()->earlier);
  EXPECT_FALSE(record.value()->taking_back);
  EXPECT_EQ(swapped.value().earlier_epoch, 5u);
  // The release is as it was judged, and the earlier app as its user left it.
  auto release = still_sealed(layout.apps, layout.bundle_name, swapped.value().release_seal);
  EXPECT_TRUE(release.has_value() && release.value());
  struct stat st;
  ASSERT_EQ(::stat((beside() + "/Contents/Info.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// What goes to the app's place is a copy this run made of the staged release: a descriptor
// open for writing, a shared mapping and an open folder that a process kept into the staged
// release reach nothing that is placed.
TEST_F(BundleSwap, SwapInCandidatePlacesACopyThatNothingKeptReaches) {
  test::make_test_app(layout.bundle, AppBehaviour{.name = "earlier"}, 5);
  test::stage_release(layout.update_dir, AppBehaviour{.name = "new"}, 9);
  const std::string staged = candidate_path(layout);
  const std::string script = staged + "/Contents/Resources/test-app";
  ASSERT_EQ(::chmod(script.c_str(), 0644), 0);
  UniqueFd writer(::open(script.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  ASSERT_EQ(::chmod(script.c_str(), 0444), 0);
  void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writer.get(), 0);
  ASSERT_NE(mapped, MAP_FAILED);
  UniqueFd folder(::open((staged + "/Contents/MacOS").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  const std::string placed = test::read_file(script);
  const std::string executable = test::read_file(staged + "/Contents/MacOS/Vorle");

  State state = load_state(layout.update);
  auto swapped = swap_in_candidate(layout, state);
  ASSERT_TRUE(swapped.has_value()) << swapped.error();
  std::memcpy(mapped, "name mapped\n", 12);
  EXPECT_EQ(::pwrite(writer.get(), "name written\n", 13, 0), 13);
  if (::fchmod(folder.get(), 0755) == 0) {
    test::write_file(root / "planted", "#!/bin/sh\n", 0555);
    (void)::renameat(AT_FDCWD, (root / "planted").c_str(), folder.get(), "Vorle");
  }
  ::munmap(mapped, 4096);

  EXPECT_EQ(test::read_file(layout.bundle + "/Contents/Resources/test-app"), placed);
  EXPECT_EQ(test::read_file(layout.bundle + "/Contents/MacOS/Vorle"), executable);
  auto verdict = check_in_place(layout.requirement, installed_entry(layout));
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(verdict.value().passed);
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
  sealed_app(layout.bundle, AppBehaviour{.name = "new"}, 1);
  sealed_app(beside(), AppBehaviour{.name = "earlier"}, 1);
  State state;
  state.retired = {"k1"};
  test::write_file(layout.update_dir + "/installing", "{}");
  complete_install(layout, state, SwappedRelease{});
  EXPECT_FALSE(test::exists(beside()));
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
  EXPECT_FALSE(test::exists(beside()));
  EXPECT_EQ(test::wait_for_starts(home, 4).back(), "earlier");
}

// Only a copy of the very build the install took out goes back in, judged in full. An earlier
// app that changed while it waited beside the app, or through a descriptor kept from before
// the install, that no longer passes its check, or that is now another build (an older one
// would be a downgrade), never does: the release, judged when it went in, stays and is
// started again.
TEST_F(BundleSwap, RollBackRefusesAnEarlierAppThatChangedOrFailsItsCheck) {
  UniqueFd kept;
  struct Case {
    const char* name;
    std::function<void(const std::string& earlier)> spoil;
    // Done to the earlier app while it is still installed.
    std::function<void(const std::string& earlier)> before = [](const std::string&) {};
  } cases[] = {
      {"changed while the release ran", [](const std::string& e) { rewrite_file(e + "/Contents/MacOS/Vorle", "#!/bin/sh\n"); }},
      {"written through a descriptor kept from before the install",
       [&](const std::string&) { EXPECT_EQ(::write(kept.get(), "\nexit 9\n", 8), 8); },
       [&](const std::string& e) {
         kept.reset(::open((e + "/Contents/MacOS/Vorle").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
         EXPECT_TRUE(kept.valid());
       }},
      {"replaced by an unsigned app", [](const std::string& e) {
         remove_tree(e);
         test::make_app(e, {.epoch = 5, .with_updater = false, .team = std::nullopt});
       }},
      {"replaced in place by an older build the team signed", [this](const std::string& e) {
         rewrite_in_place(e, root / "older.app", 4);
       }},
      {"replaced in place by a newer build the team signed", [this](const std::string& e) {
         rewrite_in_place(e, root / "newer.app", 7);
       }},
      {"gone", [](const std::string& e) { remove_tree(e); }},
  };
  std::size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwappedRelease release = swapped(AppBehaviour{.name = "new"}, AppBehaviour{.name = "earlier"}, c.before);
    c.spoil(beside());
    if (HasFatalFailure()) return;
    Failure message = roll_back_install(layout, release, 0ms);
    EXPECT_EQ(message.message,
              "the release did not start, and the earlier Vorle Remote failed its check, so the release stays");
    EXPECT_FALSE(record_exists());
    EXPECT_EQ(name_at(layout.bundle), "new");
    EXPECT_FALSE(test::exists(beside()));
    EXPECT_FALSE(test::exists(root / ("Apps/" + restoring_name(layout))));
    EXPECT_EQ(test::wait_for_starts(home, ++started).back(), "new");
    sweeper.sweep();
    kept.reset();
  }
}

// What goes back is a copy: a second name, a descriptor open for writing or a shared mapping
// kept into the earlier app while it was installed reaches what waited beside the app, which
// goes, and never the app at its place.
TEST_F(BundleSwap, RollBackPutsBackACopyThatNothingKeptReaches) {
  UniqueFd writer;
  void* mapped = MAP_FAILED;
  const std::string kept = root / "kept";
  SwappedRelease release = swapped(AppBehaviour{.name = "new"}, AppBehaviour{.name = "earlier"}, [&](const std::string& e) {
    const std::string script = e + "/Contents/Resources/test-app";
    writer.reset(::open(script.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writer.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    ASSERT_EQ(::link(script.c_str(), kept.c_str()), 0);
  });
  if (HasFatalFailure()) return;
  Failure message = roll_back_install(layout, release, 0ms);
  EXPECT_EQ(message.message, "the release did not start, so the earlier Vorle Remote is back");
  const std::string back = test::read_file(layout.bundle + "/Contents/Resources/test-app");
  std::memcpy(mapped, "name mapped\n", 12);
  EXPECT_EQ(::pwrite(writer.get(), "name written\n", 13, 0), 13);
  test::write_file(kept, "name linked\n");
  ::munmap(mapped, 4096);
  EXPECT_EQ(test::read_file(layout.bundle + "/Contents/Resources/test-app"), back);
  EXPECT_EQ(name_at(layout.bundle), "earlier");
  EXPECT_FALSE(test::exists(beside()));
  EXPECT_EQ(test::wait_for_starts(home, 1).back(), "earlier");
}

// When the earlier app fails its check and the release at the app's place has changed and
// fails too, nothing that failed stays: the place is left empty, nothing is started, and a
// repair is asked for.
TEST_F(BundleSwap, RollBackLeavesThePlaceEmptyWhenNeitherPasses) {
  SwappedRelease release = swapped(AppBehaviour{.name = "new"}, AppBehaviour{.name = "earlier"});
  rewrite_file(beside() + "/Contents/MacOS/Vorle", "#!/bin/sh\n");
  rewrite_file(layout.bundle + "/Contents/MacOS/Vorle", "#!/bin/sh\n");
  Failure message = roll_back_install(layout, release, 0ms);
  EXPECT_EQ(message.message, BOTH_FAILED);
  EXPECT_FALSE(test::exists(layout.bundle));
  EXPECT_FALSE(test::exists(beside()));
  EXPECT_FALSE(record_exists());
  EXPECT_TRUE(test::exists(layout.update_dir + "/repair"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(test::app_starts(home).empty());
}

}  // namespace
}  // namespace vorle
