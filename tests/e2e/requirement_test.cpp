// The team a release must be signed by is the running updater's own, whatever its path names
// by the time it is asked. A process of the user holds the update lock, so that the updater
// waits after it has found its app, turns the app's folder (one the user owns) over to a
// decoy of another team, with that team's updater inside, and lets the updater go on.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "support/apps.h"
#include "support/release_service.h"
#include "support/temp_dir.h"

namespace vorle::test {
namespace {

const std::string OTHER_TEAM = "OTHERTEAM1";
const std::string GONE = "2147483647";  // above any pid_max: the controller has quit

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether process `pid` runs `program` and holds the file `path` open. Both count: a child
// holds its parent's descriptors until it starts a program.
bool holds_open(pid_t pid, const std::string& program, const std::string& path) {
  struct stat runs, wanted, st;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(program.c_str(), &runs) != 0 || ::stat((proc + "/exe").c_str(), &st) != 0 ||
      !same_file(st, runs) || ::stat(path.c_str(), &wanted) != 0) {
    return false;
  }
  DIR* fds = ::opendir((proc + "/fd").c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(fds)) {
    found = found || (::fstatat(::dirfd(fds), entry->d_name, &st, 0) == 0 && same_file(st, wanted));
  }
  ::closedir(fds);
  return found;
}

class RequirementFlip : public ::testing::Test {
 protected:
  TempDir root;
  ProcessSweeper sweeper{root.path()};
  Installation app = test_installation(
      root.path(), AppBehaviour{.name = "earlier", .marker_after_ms = 0, .exit_after_ms = 500}, 1);
  const std::string held_app = root / "Apps.held/Vorle Remote.app";

  // Runs the updater with `args` while this process holds the update lock; once the updater
  // has the lock file open, and so has found its app, the app's folder moves to
  // "Apps.held" and a decoy of OTHER_TEAM, the updater inside, takes its path. Then the
  // lock is let go. Gives the updater's exit status and output.
  RunResult run_across_a_flip(const std::vector<std::string>& args) {
    const std::string turn = app.update_dir() + "/turn";
    EXPECT_TRUE(make_folders(app.update_dir()).has_value());
    write_file(turn, "");
    UniqueFd lock(::open(turn.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::flock(lock.get(), LOCK_EX), 0);

    // The shell becomes the updater, with its output in two files.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\"", app.updater()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t updater = start(argv, {.env = {{"HOME", app.home}, {"OUT", root / "out"}, {"ERR", root / "err"}}});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!holds_open(updater, app.updater(), turn) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(holds_open(updater, app.updater(), turn)) << "the updater never came to the lock";

    EXPECT_EQ(::rename((root / "Apps").c_str(), (root / "Apps.held").c_str()), 0);
    make_test_app(app.bundle, AppBehaviour{.name = "decoy", .marker_after_ms = 0}, 9, true);
    sign_bundle(app.bundle, OTHER_TEAM);
    lock.reset();

    int status = 0;
    EXPECT_EQ(::waitpid(updater, &status, 0), updater);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(root / "out"), read_file(root / "err")};
  }
};

TEST_F(RequirementFlip, ACheckRefusesAnotherTeamsReleaseFromTheService) {
  ReleaseService service;
  std::string bundle = root / "release/Vorle Remote.app";
  make_app(bundle, {.epoch = 2,
                    .with_updater = false,
                    .files = {{"Contents/Resources/words", std::string(4096, 'w')}},
                    .team = OTHER_TEAM});
  RunResult published = run({build_path("vorle-publish"), "release", "--key",
                             source_path("tests/keys/release1.pem"), "--bundle", bundle, "--site",
                             service.site()});
  ASSERT_EQ(published.status, 0) << published.err;

  RunResult result = run_across_a_flip({"check", service.origin(), "stable"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "none\n");
  // Examined and refused: nothing staged, and nothing waits at the candidate's path.
  std::string state = read_file(app.update_dir() + "/state.json");
  EXPECT_NE(state.find("\"staged\":null"), std::string::npos) << state;
  EXPECT_FALSE(exists(app.update_dir() + "/Candidate.app"));
  EXPECT_EQ(app_name(held_app), "earlier");
  EXPECT_EQ(app_starts(app.home), std::vector<std::string>{});
}

// The opener is given the app's path, which names the decoy by then; what that starts is
// whatever the flipping process put there, and could have started itself. What matters is
// that the other team's release never reaches the app's place and never runs.
TEST_F(RequirementFlip, AnInstallRefusesAnotherTeamsReleaseStagedByHand) {
  stage_release(app.update_dir(), AppBehaviour{.name = "other", .marker_after_ms = 0}, 2);
  sign_bundle(app.update_dir() + "/Candidate.app", OTHER_TEAM);

  RunResult result = run_across_a_flip({"install", GONE});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "the release could not be installed\n");
  EXPECT_EQ(app_name(held_app), "earlier");
  auto starts = wait_for_starts(app.home, 1, 1000);
  EXPECT_EQ(std::count(starts.begin(), starts.end(), "other"), 0);
}

}  // namespace
}  // namespace vorle::test
