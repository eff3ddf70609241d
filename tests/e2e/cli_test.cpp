// The built updater run as the controller runs it: from inside an app bundle, with its
// own HOME, judged only by exit status and the bytes on its two output streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/bundle.h"
#include "support/temp_dir.h"

namespace vorle::test {
namespace {

// The exact bytes expected on stderr for any malformed command line, compared whole, trailing
// newline included.
const std::string USAGE = "usage: VorleUpdater check <origin> <channel> | install <pid>\n";
// The narrower message, given when the first word is exactly "install" and its one argument is no
// pid; the table shows that "install " with a trailing space gets USAGE instead.
const std::string INSTALL_USAGE = "usage: VorleUpdater install <pid>\n";
// Expected when the origin is plain http; the team-signature tests below use it to show that a run
// got past the signature check.
const std::string NOT_HTTPS = "releases come over https only\n";

// Each test gets a fresh temporary root with an Installation in it, so runs never share a HOME or
// an update folder.
class CommandLine : public ::testing::Test {
 protected:
  TempDir root;
  // Declared after root so that root already exists when the installation is built at its path.
  Installation app{root.path()};
};

TEST_F(CommandLine, BadArgumentsGiveTheUsageMessageAndTouchNothing) {
  // "2147483648" is one past the largest 32-bit signed int, so it is refused as a pid; the lone
  // 0xFF byte, never valid UTF-8, stands as a channel and gets the general usage.
  struct Case {
    std::vector<std::string> args;
    // A reference suffices because every row names one of the namespace-scope strings above, which
    // outlive the array.
    const std::string& message;
  } cases[] = {
      {{}, USAGE},
      {{"check"}, USAGE},
      {{"check", "https://x"}, USAGE},
      {{"check", "https://x", "stable", "extra"}, USAGE},
      {{"Check", "https://x", "stable"}, USAGE},
      {{"CHECK", "https://x", "stable"}, USAGE},
      {{"--install", "1"}, USAGE},
      {{"install "}, USAGE},
      {{"install"}, USAGE},
      {{"install", "1", "2"}, USAGE},
      {{"12", "13"}, USAGE},
      {{"check", "https://127.0.0.1:1", "\xFF"}, USAGE},
      {{"install", "twelve"}, INSTALL_USAGE},
      {{"install", "-"}, INSTALL_USAGE},
      {{"install", "+"}, INSTALL_USAGE},
      {{"install", ""}, INSTALL_USAGE},
      {{"install", "12a"}, INSTALL_USAGE},
      {{"install", "0x1F"}, INSTALL_USAGE},
      {{"install", " 42"}, INSTALL_USAGE},
      {{"install", "2147483648"}, INSTALL_USAGE},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Brackets make empty and space-carrying arguments visible in the trace, e.g. {"install", ""}
    // shows as "[install][]".
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    RunResult result = app.run(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.message);
  }
  // Checked once after every case: no argument error may create the Library folder under HOME.
  EXPECT_FALSE(exists(app.home + "/Library"));
}

TEST_F(CommandLine, ClosedStandardStreamsBehaveAsDevNull) {
  RunOptions closed_in_out;
  closed_in_out.close_stdin = true;
  closed_in_out.close_stdout = true;
  // "install" alone is a usage error, so only the state of the streams varies between the two
  // runs.
  RunResult result = app.run({"install"}, closed_in_out);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, USAGE);

  RunOptions closed_err;
  closed_err.close_stderr = true;
  // With stderr closed the message has nowhere to go; the status still reports the failure and
  // nothing moves onto stdout.
  result = app.run({"install"}, closed_err);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST_F(CommandLine, AnAnswerThatCannotBeWrittenIsAFailure) {
  // A staged release answers "ready" without the network.
  write_file(app.update_dir() + "/state.json",
             R"({"channel":"","arriving":false,"newest":{},"examined":null,)"
             R"("staged":{"retires":[]},"retired":[]})");
  write_file(app.update_dir() + "/Candidate.app/Contents/Info.plist", "");
  // This first run proves the setup answers "ready", so a failure in the next run can only come
  // from writing that answer.
  ASSERT_EQ(app.run({"check", "https://127.0.0.1:1", "stable"}).out, "ready\n");

  // With nobody reading stdout the write fails with EPIPE, and the updater must turn that into
  // status 1 and a message on stderr.
  RunResult result = app.run({"check", "https://127.0.0.1:1", "stable"},
                             RunOptions{.stdout_unread = true});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "the answer could not be written: Broken pipe (os error 32)\n");
}

TEST_F(CommandLine, LocatingTheInstallationFailsWithItsMessages) {
  RunOptions no_home;
  no_home.env["HOME"] = std::nullopt;
  RunResult result = app.run({"check", "https://127.0.0.1:1", "stable"}, no_home);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "no home\n");
  // A run that cannot find its home must create nothing.
  EXPECT_FALSE(exists(app.home + "/Library"));

  // Only two folders deep, and a bundle whose extension is in capitals.
  for (const std::string& place : {root / "shallow/MacOS/VorleUpdater",
                                   root / "Vorle Remote.APP/Contents/MacOS/VorleUpdater"}) {
    SCOPED_TRACE(place);
    // The built binary is copied with mode 0755, so only its location differs from a normal run.
    write_file(place, read_file(build_path("VorleUpdater")), 0755);
    // HOME names a real home, so the location alone is at fault.
    result = run({place, "install", "1"}, RunOptions{.env = {{"HOME", app.home}}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "the updater runs from inside Vorle Remote\n");
  }
}

TEST_F(CommandLine, AnUpdaterWithoutATeamSignatureRefusesToRun) {
  // An absent team and the team "-" stand for an unsigned and an ad-hoc signed updater.
  for (std::optional<std::string> team : {std::optional<std::string>(), std::optional<std::string>("-")}) {
    SCOPED_TRACE(team ? "ad-hoc" : "unsigned");
    TempDir other;
    Installation unsigned_app(other.path(), AppSpec{.team = team});
    RunResult result = unsigned_app.run({"check", "https://127.0.0.1:1", "stable"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "this program is not signed by a team\n");
  }
}

// On Linux the kernel holds no signature, so the running file carries its own at its end:
// three lines and their length in 8 digits. The team is read from the file the kernel runs;
// anything but a whole trailer that names a team is no team, and never a crash.
TEST_F(CommandLine, TheTeamIsTheOneTheRunningFileCarries) {
  // The length is written as exactly 8 zero-padded digits: the whole lines below are 27 + 28 + 16
  // = 71 bytes, so the trailer ends "00000071".
  auto ending = [](const std::string& lines, std::size_t length) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08zu", length);
    return lines + digits;
  };
  // Gives the true length; the cases that need a wrong one call ending directly.
  auto trailer = [&](const std::string& lines) { return ending(lines, lines.size()); };
  const std::string magic = "vorle-embedded-signature 1\n";
  const std::string lines = magic + "identifier com.vorle.remote\nteam VORLETEST1\n";
  const std::string whole = trailer(lines);
  const std::string not_signed = "this program is not signed by a team\n";
  // Only the first case, a whole trailer naming a real team, passes the signature check, and it
  // then fails on the http origin with NOT_HTTPS.
  struct Case {
    const char* name;
    std::string tail;
    const std::string& message;
  } cases[] = {
      {"signed by a team", whole, NOT_HTTPS},
      {"ad hoc", trailer(magic + "identifier com.vorle.remote\nteam -\n"), not_signed},
      {"unsigned", "", not_signed},
      {"an empty team", trailer(magic + "identifier com.vorle.remote\nteam \n"), not_signed},
      {"no team line", trailer(magic + "identifier com.vorle.remote\n"), not_signed},
      {"another magic line", trailer("vorle-embedded-signature 2\n" + lines.substr(magic.size())), not_signed},
      {"a length one short", ending(lines, lines.size() - 1), not_signed},
      {"a length that is no number", lines + "0000007x", not_signed},
      {"a length past any trailer", ending(lines, 99999999), not_signed},
      {"the last byte cut off", whole.substr(0, whole.size() - 1), not_signed},
      {"bytes after the trailer", whole + "\n", not_signed},
  };
  const std::string program = read_file(build_path("VorleUpdater"));
  // Built without an updater, so each case writes its own, carrying that case's tail.
  Installation bare(root / "bare", AppSpec{.with_updater = false, .team = std::nullopt});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(bare.updater().c_str());
    write_file(bare.updater(), program + c.tail, 0755);
    // The http origin ends a run that passed the team check at once, with no network.
    RunResult result = bare.run({"check", "http://localhost", "stable"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.message);
  }
}

// The lock file is only ever opened for reading: whatever it holds, or whatever other file
// it is a second name of, stays as it was.
TEST_F(CommandLine, CreatesTheUpdateFolderAndReusesTheLockFileUntouched) {
  std::string update_dir = app.home + "/Library/Application Support/Vorle Remote/Update";
  write_file(update_dir + "/turn", "left over");
  RunOptions trailing_slash;
  // A trailing slash in HOME must still lead to the same update folder and lock file.
  trailing_slash.env["HOME"] = app.home + "/";
  app.run({"check", "https://127.0.0.1:1", "stable"}, trailing_slash);
  EXPECT_EQ(read_file(update_dir + "/turn"), "left over");
  ::unlink((update_dir + "/turn").c_str());
  // With the lock file removed, this run must create it anew.
  app.run({"check", "https://127.0.0.1:1", "stable"});
  struct stat st;
  ASSERT_EQ(::stat((update_dir + "/turn").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Created empty and never written to.
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(CommandLine, ASecondUpdaterWaitsForTheLock) {
  std::string update_dir = app.home + "/Library/Application Support/Vorle Remote/Update";
  write_file(update_dir + "/turn", "");
  // O_CLOEXEC keeps this descriptor out of the updater started below, so only this process holds
  // the lock.
  int holder = ::open((update_dir + "/turn").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  int pid = start({app.updater(), "check", "https://127.0.0.1:1", "stable"},
                  RunOptions{.env = {{"HOME", app.home}}});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int status = 0;
  // WNOHANG returns 0 while the child is still running, which shows it is blocked on the lock.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the updater did not wait for the lock";

  ::close(holder);
  bool ended = false;
  // Polls up to 200 times at 50 ms, about ten seconds, for the updater to end once the lock is
  // released.
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // On a timeout the child is killed and reaped, so no process outlives the test.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "the updater did not go on once the lock was free";
}

}  // namespace
}  // namespace vorle::test
