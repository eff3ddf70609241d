// The controller library against the built updater: the answers a check maps to, a check
// cut off at its limit, an install that outlives the app that started it, and the start
// marker written without following a link.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "support/apps.h"
#include "support/release_service.h"
#include "support/temp_dir.h"
#include "vorle_controller.h"

namespace vorle::test {
namespace {

// Publishes `bundle` as the newest release on the service's site.
void publish(const ReleaseService& service, const std::string& bundle) {
  RunResult published = run({build_path("vorle-publish"), "release", "--key",
                             source_path("tests/keys/release1.pem"), "--bundle", bundle, "--site",
                             service.site()});
  ASSERT_EQ(published.status, 0) << published.err;
}

// What the process `pid` holds open: descriptor number and what it points at.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> open;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    open[std::stoi(entry.path().filename().string())] =
        std::filesystem::read_symlink(entry.path(), error).string();
  }
  return open;
}

TEST(ControllerCheck, EachAnswerOfTheUpdaterMapsToItsOutcome) {
  TempDir root;
  ProcessSweeper sweeper{root.path()};
  ReleaseService service;
  Installation app{root / "installed"};
  ScopedEnv home{"HOME", app.home};
  make_test_app(root / "release/Vorle Remote.app", AppBehaviour{.name = "new"}, 2);
  publish(service, root / "release/Vorle Remote.app");
  Installation without_updater{root / "bare", AppSpec{.with_updater = false}};

  struct Case {
    const char* name;
    std::string bundle;
    std::string origin;
    std::function<void()> before;
    vorle_check_outcome outcome;
    int error;
    std::string line;
  } cases[] = {
      {"a release staged", app.bundle, service.origin(), [] {}, VORLE_CHECK_READY, 0, ""},
      {"the staged release seen already", app.bundle, service.origin(),
       [&] { remove_tree(app.update_dir() + "/Candidate.app"); }, VORLE_CHECK_NONE, 0, ""},
      {"a refusal", app.bundle, "http://localhost", [] {}, VORLE_CHECK_FAILED, 0,
       "releases come over https only"},
      {"no updater in the bundle", without_updater.bundle, service.origin(), [] {},
       VORLE_CHECK_NOT_RUN, ENOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    char line[VORLE_LINE_MAX];
    std::memset(line, 'x', sizeof line);
    vorle_check_result result =
        vorle_check(c.bundle.c_str(), c.origin.c_str(), "stable", 60'000, line, sizeof line);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(std::string(line), c.line);
  }

  // A line longer than the caller's buffer is cut to fit, and still ends.
  char small[8];
  vorle_check_result cut = vorle_check(app.bundle.c_str(), "http://localhost", "stable", 60'000, small, sizeof small);
  EXPECT_EQ(cut.outcome, VORLE_CHECK_FAILED);
  EXPECT_EQ(std::string(small), "release");
}

TEST(ControllerCheck, AServiceThatNeverAnswersEndsAtTheLimitWithTheUpdaterReaped) {
  TempDir root;
  ProcessSweeper sweeper{root.path()};
  Installation app{root.path()};
  ScopedEnv home{"HOME", app.home};
  // Connections complete in the backlog and are never accepted: the handshake never ends.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string origin = "https://localhost:" + std::to_string(ntohs(address.sin_port));

  char line[VORLE_LINE_MAX];
  vorle_check_result result = vorle_check(app.bundle.c_str(), origin.c_str(), "stable", 1500, line, sizeof line);
  ::close(listener);
  EXPECT_EQ(result.outcome, VORLE_CHECK_TIMED_OUT);
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(std::string(line), "");
  // Neither running nor a zombie of this process.
  EXPECT_EQ(processes_below(root.path()), std::vector<pid_t>{});
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The app's own executable here is the sample controller, which finds the updater beside
// itself, checks, starts the install and quits at once.
TEST(ControllerInstall, TheInstallOutlivesTheAppThatStartedIt) {
  TempDir root;
  ProcessSweeper sweeper{root.path()};
  ReleaseService service;
  Installation app{root / "installed"};
  write_file(app.bundle + "/Contents/MacOS/Vorle", read_file(build_path("vorle-sample-controller")), 0755);
  sign_bundle(app.bundle);
  make_test_app(root / "release/Vorle Remote.app", AppBehaviour{.name = "new", .marker_after_ms = 0}, 2, true);
  publish(service, root / "release/Vorle Remote.app");

  // The orphaned install comes to this process, so that its end can be seen.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  RunResult quit = run({app.bundle + "/Contents/MacOS/Vorle", "update", service.origin(), "stable"},
                       {.env = {{"HOME", app.home}}});
  EXPECT_EQ(quit.status, 0) << quit.err;
  const std::string started = "ready\ninstalling: the updater runs as pid ";
  ASSERT_EQ(quit.out.substr(0, started.size()), started);
  pid_t updater = std::stoi(quit.out.substr(started.size()));
  EXPECT_EQ(::getsid(updater), updater) << "not in a session of its own";
  int status = -1;
  EXPECT_EQ(::waitpid(updater, &status, 0), updater);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(app_name(app.bundle), "new");
  EXPECT_EQ(read_file(app.update_dir() + "/launched"), "2");
  EXPECT_FALSE(exists(app.update_dir() + "/Candidate.app"));
}

TEST(ControllerInstall, TheUpdaterStartsWithTheStandardStreamsOnDevNullAndNothingElse) {
  TempDir root;
  ProcessSweeper sweeper{root.path()};
  Installation app{root.path()};
  ScopedEnv home{"HOME", app.home};
  // Left open across exec, as careless code in an app leaves them.
  int leaked = ::open((root / "leaked").c_str(), O_WRONLY | O_CREAT, 0644);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);

  pid_t updater = -1;
  ASSERT_EQ(vorle_start_install(app.bundle.c_str(), &updater), 0);
  // It waits for this process to quit; what it holds open meanwhile is its own.
  std::map<int, std::string> open = descriptors_of(updater);
  EXPECT_EQ(::getsid(updater), updater) << "not in a session of its own";
  ::kill(updater, SIGKILL);
  ::waitpid(updater, nullptr, 0);
  std::string pipe_name = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(pipe_ends[0])).string();
  ::close(leaked);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);

  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(open[fd], "/dev/null") << fd;
  for (const auto& [fd, target] : open) {
    EXPECT_NE(target, root / "leaked") << fd;
    EXPECT_NE(target, pipe_name) << fd;
  }
}

TEST(ControllerConfirm, TheMarkerIsWrittenWholeAndNoLinkIsFollowed) {
  TempDir root;
  const std::string home = root / "home";
  const std::string update_dir = home + "/Library/Application Support/Vorle Remote/Update";
  const std::string outside = root / "outside";
  auto link = [](const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool refused;         // confirming gives ELOOP or ENOTDIR (a link is no folder to it)
    std::string written;  // the marker afterwards; empty: none
  } cases[] = {
      {"a plain update folder", [] {}, false, "7"},
      {"an earlier marker and a leftover temporary file",
       [&] {
         write_file(update_dir + "/launched", "6");
         write_file(update_dir + "/launched.next", "junk");
       },
       false, "7"},
      {"a link at the marker", [&] { link(outside + "/file", update_dir + "/launched"); }, false, "7"},
      {"a link at the temporary name", [&] { link(outside + "/file", update_dir + "/launched.next"); },
       false, "7"},
      {"a link at the update folder",
       [&] {
         remove_tree(update_dir);
         link(outside, update_dir);
       },
       true, ""},
      {"a link at Library",
       [&] {
         ASSERT_EQ(::rename((home + "/Library").c_str(), (outside + "/Library").c_str()), 0);
         link(outside + "/Library", home + "/Library");
       },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(home);
    remove_tree(outside);
    ASSERT_TRUE(make_folders(update_dir).has_value());
    ASSERT_TRUE(make_folders(outside).has_value());
    write_file(outside + "/file", "outside");
    c.plant();
    ScopedEnv env{"HOME", home};
    int error = vorle_confirm_start(7);
    if (c.refused) {
      EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << std::strerror(error);
    } else {
      EXPECT_EQ(error, 0) << std::strerror(error);
    }
    EXPECT_EQ(read_file(outside + "/file"), "outside");
    EXPECT_FALSE(exists(outside + "/launched")) << "written through a link";
    EXPECT_FALSE(exists(outside + "/Library/Application Support/Vorle Remote/Update/launched"));
    struct stat st;
    bool regular = ::lstat((update_dir + "/launched").c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!c.written.empty()) {
      EXPECT_TRUE(regular);
      EXPECT_EQ(read_file(update_dir + "/launched"), c.written);
      EXPECT_FALSE(exists(update_dir + "/launched.next"));
    }
  }

  // No update folder: no install awaits a confirmation, and nothing is created.
  remove_tree(home);
  ASSERT_TRUE(make_folders(home).has_value());
  ScopedEnv env{"HOME", home};
  EXPECT_EQ(vorle_confirm_start(7), 0);
  EXPECT_FALSE(exists(home + "/Library"));
}

}  // namespace
}  // namespace vorle::test
