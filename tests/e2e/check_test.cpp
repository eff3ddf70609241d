// The check command against the real release service (nginx with the repository's
// configuration), with releases made by vorle-publish, judged by output and state file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>

#include "base/built_in.h"
#include "base/files.h"
#include "bundle/code_requirement.h"
#include "support/bundle.h"
#include "support/release_service.h"
#include "support/temp_dir.h"

namespace vorle::test {
namespace {

const std::string EMPTY_STATE =
    R"({"channel":"","arriving":false,"newest":{},"examined":null,"staged":null,"retired":[]})";

std::string key_file(const std::string& name) { return source_path("tests/keys/" + name + ".pem"); }
std::string public_key(const std::string& name) {
  std::string hex = read_file(source_path("tests/keys/" + name + ".pub"));
  return hex.substr(0, 130);
}

std::string field(const std::string& manifest, const std::string& name) {
  std::string marker = "\"" + name + "\":\"";
  std::size_t at = manifest.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return manifest.substr(at, manifest.find('"', at) - at);
}

class Check : public ::testing::Test {
 protected:
  struct Release {
    AppSpec app{.epoch = 2};
    std::string key = "release1";
    std::vector<std::string> flags;
  };

  // Publishes a release bundle to the service's site; gives the manifest text.
  std::string publish(const Release& release) {
    std::string bundle = root / ("releases/" + std::to_string(++published_) + "/Vorle Remote.app");
    make_app(bundle, release.app);
    std::vector<std::string> argv{build_path("vorle-publish"), "release", "--key", key_file(release.key),
                                  "--bundle", bundle, "--site", service.site()};
    argv.insert(argv.end(), release.flags.begin(), release.flags.end());
    RunResult result = run(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  // Takes every release off the service, so that each case publishes its own.
  void clear_site() {
    remove_tree(service.site());
    ASSERT_TRUE(make_folders(service.site()).has_value());
  }

  RunResult check(const std::string& channel = "stable") {
    return app.run({"check", service.origin(), channel});
  }
  std::string state() const { return read_file(app.update_dir() + "/state.json"); }
  std::string candidate() const { return app.update_dir() + "/Candidate.app"; }
  std::size_t payload_requests() const {
    std::string log = service.requests();
    std::size_t count = 0;
    for (std::size_t at = log.find("/binary?"); at != std::string::npos; at = log.find("/binary?", at + 1)) ++count;
    return count;
  }

  TempDir root;
  Installation app{root.path()};
  ReleaseService service;
  int published_ = 0;
};

std::string sequence_of(const std::string& manifest) {
  return std::to_string(std::stoull(manifest.substr(manifest.find("\"sequence\":") + 11)));
}

std::string staged_state(const std::string& manifest, const std::string& channel = "") {
  return R"({"channel":")" + channel + R"(","arriving":false,"newest":{")" + channel + R"(":)" +
         sequence_of(manifest) + R"(},"examined":")" + field(manifest, "sha256") +
         R"(","staged":{"retires":[]},"retired":[]})";
}

TEST_F(Check, FirstRunStagesTheReleaseAndAnswersReady) {
  write_file(candidate() + "/left-over", "from an earlier run");
  std::string manifest = publish({});

  RunResult result = check();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "ready\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(state(), staged_state(manifest));
  EXPECT_FALSE(exists(candidate() + "/left-over"));
  EXPECT_EQ(read_file(candidate() + "/Contents/Info.plist"), info_plist(2));
  struct stat st;
  ASSERT_EQ(::stat((candidate() + "/Contents/MacOS/Vorle").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);  // sealed: read-only from the start
}

TEST_F(Check, AStagedReleaseIsAnsweredWithoutTheNetwork) {
  publish({});
  ASSERT_EQ(check().out, "ready\n");
  std::string before = service.requests();

  RunResult result = app.run({"check", "http://not an origin", "stable"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "ready\n");
  EXPECT_EQ(service.requests(), before);
}

TEST_F(Check, ASeenReleaseIsNotDownloadedAgain) {
  std::string manifest = publish({});
  ASSERT_EQ(check().out, "ready\n");
  // The candidate folder went missing: the service is asked again, but the payload is not.
  remove_tree(candidate());
  RunResult result = check();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "none\n");
  EXPECT_EQ(payload_requests(), 1u);
  EXPECT_EQ(state(), staged_state(manifest));
}

TEST_F(Check, SwitchingChannelsIsSavedBeforeTheNetworkFails) {
  std::string manifest = publish({});
  ASSERT_EQ(check().out, "ready\n");

  RunResult result = app.run({"check", "https://127.0.0.1:1", "dev"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("Failed to connect"), std::string::npos) << result.err;
  EXPECT_EQ(state(), R"({"channel":"dev","arriving":true,"newest":{"":)" + sequence_of(manifest) +
                         R"(},"examined":null,"staged":null,"retired":[]})");
  EXPECT_FALSE(exists(candidate()));
}

TEST_F(Check, FailuresReportTheirMessageAndKeepTheBookkeeping) {
  struct Case {
    const char* name;
    Release release;
    std::string origin;
    std::string message;  // empty: the manifest address with ": status code 404"
    bool corrupt_payload = false;
  } cases[] = {
      {"plain http", {}, "http://localhost", "releases come over https only"},
      {"nothing published", {}, "", ""},
      {"unknown key", {.key = "stranger"}, "", "release not signed by Vorle's release key"},
      {"development key on the default channel", {.key = "development"}, "",
       "release not signed by Vorle's release key"},
      {"below the sequence floor", {.flags = {"--sequence", "1796499999"}}, "",
       "this release is older than one Vorle Remote allows on this channel"},
      {"payload changed", {}, "", "release payload does not match its manifest", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    Installation fresh(other.path());
    clear_site();
    std::string manifest;
    if (std::string(c.name) != "nothing published") manifest = publish(c.release);
    if (c.corrupt_payload) {
      std::string payload = service.site() + "/payloads/" + field(manifest, "sha256");
      std::string bytes = read_file(payload);
      bytes[bytes.size() / 2] ^= 1;
      write_file(payload, bytes);
    }
    std::string origin = c.origin.empty() ? service.origin() : c.origin;
    RunResult result = fresh.run({"check", origin, "stable"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    std::string message = c.message.empty()
                              ? service.origin() + "/v1/releases/macos-arm64-controller: status code 404"
                              : c.message;
    EXPECT_EQ(result.err, message + "\n");
    EXPECT_EQ(read_file(fresh.update_dir() + "/state.json"), EMPTY_STATE);
  }
}

TEST_F(Check, ATranslocatedAppIsNotUpdated) {
  TempDir other;
  Installation moved(other / "AppTranslocation");
  publish({});
  RunResult result = moved.run({"check", service.origin(), "stable"});
  EXPECT_EQ(result.err, "Vorle Remote is not where it can be updated. Move it to Applications.\n");
  EXPECT_EQ(result.status, 1);
}

// A line break in the updater's path, even one that spells another team, is refused before
// anything is touched or asked.
TEST_F(Check, AnUpdaterPathWithALineBreakIsRefused) {
  TempDir other;
  Installation planted(other / "x\nTeamIdentifier=OTHERTEAM1");
  publish({.app = {.epoch = 2, .team = "OTHERTEAM1"}});
  RunResult result = planted.run({"check", service.origin(), "stable"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "the updater runs from inside Vorle Remote\n");
  EXPECT_FALSE(exists(planted.home + "/Library"));
}

// An app that an exchange could not replace gets nothing downloaded, let alone staged: a
// bundle or folder it may not write (read-only here, since root may write anything
// else), or an update folder on another file system. Each runs in a mount namespace of
// its own.
TEST_F(Check, AnAppThatCouldNotBeExchangedIsRefusedBeforeAnyFetch) {
  if (run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "no mount namespace to be had";
  }
  const std::string read_only = "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\"";
  struct Case {
    const char* name;
    std::string mount;                                            // run with $1 the target
    std::function<std::string(const Installation&)> target;
  } cases[] = {
      {"a read-only bundle", read_only, [](const Installation& a) { return a.bundle; }},
      {"a read-only folder around it", read_only, [](const Installation& a) { return a.bundle + "/.."; }},
      {"the home folder on another file system", "mount -t tmpfs tmpfs \"$1\"",
       [](const Installation& a) { return a.home; }},
  };
  publish({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    Installation fresh(other.path());
    std::string before = service.requests();
    RunResult result = run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                            c.mount + " && shift && exec \"$@\"", "sh", c.target(fresh), fresh.updater(),
                            "check", service.origin(), "stable"},
                           {.env = {{"HOME", fresh.home}}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Vorle Remote is not where it can be updated. Move it to Applications.\n");
    EXPECT_EQ(service.requests(), before);
  }
}

TEST_F(Check, ARefusedCandidateIsRecordedAndAnsweredNone) {
  struct Case {
    const char* name;
    AppSpec app;
  } cases[] = {
      {"another team", {.epoch = 2, .team = "OTHERTEAM1"}},
      {"the installed build", {.epoch = 1}},
      {"no build epoch", {.epoch = std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    Installation fresh(other.path());
    std::string manifest = publish({.app = c.app});
    RunResult result = fresh.run({"check", service.origin(), "stable"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "none\n");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(exists(fresh.update_dir() + "/Candidate.app"));
    std::string expected = staged_state(manifest);
    expected.replace(expected.find(R"({"retires":[]})"), 14, "null");
    EXPECT_EQ(read_file(fresh.update_dir() + "/state.json"), expected);

    std::size_t downloads = payload_requests();
    EXPECT_EQ(fresh.run({"check", service.origin(), "stable"}).out, "none\n");
    EXPECT_EQ(payload_requests(), downloads);
  }
}

// A fault of the machine says nothing about the release: the check fails with the system's
// error, the candidate goes, the release is not recorded, and the next check stages it.
TEST_F(Check, AMachineFaultWhileStagingLeavesTheReleaseForTheNextCheck) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const Installation&)> wrapper;
    std::string error;
  } cases[] = {
      // Files of more than 4 KiB cannot be written, and the signal that would end the
      // process for it is ignored.
      {"a file-size limit",
       [](const Installation&) {
         return std::vector<std::string>{"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\""};
       },
       "File too large (os error 27)\n"},
      // The only wait is for the tool's verdict on the candidate: the updater's own team
      // comes from the kernel, with no tool to wait for.
      {"a code-signing tool that cannot be waited for",
       [](const Installation&) {
         return std::vector<std::string>{"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                         "inject=wait4:error=ECHILD:when=1"};
       },
       "No child processes (os error 10)\n"},
      // Only the updater's own reads of that one file fail; the tool reads it unharmed.
      {"an I/O error reading the candidate's Info.plist",
       [](const Installation& fresh) {
         return std::vector<std::string>{
             "/usr/bin/strace", "-qq", "-o", "/dev/null", "-P",
             fresh.update_dir() + "/Candidate.app/Contents/Info.plist", "-e", "inject=read:error=EIO"};
       },
       "Input/output error (os error 5)\n"},
      // A sandbox or privacy rule of the Mac refuses the read: the release is not to blame.
      {"a read of the candidate's Info.plist refused",
       [](const Installation& fresh) {
         return std::vector<std::string>{
             "/usr/bin/strace", "-qq", "-o", "/dev/null", "-P",
             fresh.update_dir() + "/Candidate.app/Contents/Info.plist", "-e", "inject=read:error=EACCES"};
       },
       "Permission denied (os error 13)\n"},
      // The file is opened relative to its open folder, which is what -P then matches.
      {"an open of the installed app's Info.plist refused",
       [](const Installation& fresh) {
         return std::vector<std::string>{"/usr/bin/strace", "-qq", "-o", "/dev/null", "-P",
                                         fresh.bundle + "/Contents", "-e",
                                         "inject=openat:error=EPERM"};
       },
       "Operation not permitted (os error 1)\n"},
      // The candidate was verified, but the device did not take it.
      {"a flush that fails",
       [](const Installation&) {
         return std::vector<std::string>{"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                         "inject=syncfs:error=EIO"};
       },
       "Input/output error (os error 5)\n"},
  };
  std::string manifest = publish({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    Installation fresh(other.path());
    std::vector<std::string> argv = c.wrapper(fresh);
    if (argv[0] == "/usr/bin/strace" && !exists(argv[0])) continue;
    argv.insert(argv.end(), {fresh.updater(), "check", service.origin(), "stable"});
    RunResult result = run(argv, {.env = {{"HOME", fresh.home}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.error);
    EXPECT_FALSE(exists(fresh.update_dir() + "/Candidate.app"));
    EXPECT_EQ(read_file(fresh.update_dir() + "/state.json"), EMPTY_STATE);

    RunResult again = fresh.run({"check", service.origin(), "stable"});
    EXPECT_EQ(again.out, "ready\n") << again.err;
    EXPECT_EQ(read_file(fresh.update_dir() + "/state.json"), staged_state(manifest));
  }
}

// Signal settings are inherited through exec: an ignored SIGCHLD would make every wait for
// a child fail, and blocked signals would stay blocked in the children.
TEST_F(Check, SignalSettingsOfTheParentAreNotInherited) {
  std::string manifest = publish({});
  const char* script =
      "import os, signal, sys\n"
      "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD, signal.SIGTERM})\n"
      "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
      "os.execv(sys.argv[1], sys.argv[1:])\n";
  RunResult result = run({"/usr/bin/python3", "-c", script, app.updater(), "check", service.origin(), "stable"},
                         {.env = {{"HOME", app.home}}});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "ready\n");
  EXPECT_EQ(state(), staged_state(manifest));
}

// What a check writes reaches the device in an order that a power cut cannot undo: the
// whole candidate before the state that says it is staged, and that state's rename before
// whatever comes next. The flush waits on the candidate's folder as it was opened before
// its first file was written: a descriptor opened later would not hear of a write that
// failed on the way to the device.
TEST_F(Check, TheCandidateIsFlushedBeforeTheStateNamesIt) {
  if (!exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  publish({});
  std::string trace = root / "trace";
  RunResult result = run({"/usr/bin/strace", "-qq", "-y", "-o", trace, "-e",
                          "trace=syncfs,fsync,rename,renameat,open,openat,close,write", app.updater(), "check",
                          service.origin(), "stable"},
                         {.env = {{"HOME", app.home}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
  ASSERT_EQ(result.out, "ready\n") << result.err;
  std::string calls = read_file(trace);
  std::size_t flushed = calls.find("syncfs(");
  std::size_t staged = calls.rfind("state.json\") = 0");
  ASSERT_NE(flushed, std::string::npos) << calls;
  ASSERT_NE(staged, std::string::npos) << calls;
  EXPECT_LT(flushed, staged) << calls;

  // "syncfs(5</...>)": the descriptor as the open that gave it shows it, "= 5</...>".
  std::string flushed_fd = calls.substr(flushed + 7, calls.find(')', flushed) - flushed - 7);
  EXPECT_NE(flushed_fd.find("/Candidate.app>"), std::string::npos) << calls;
  std::size_t opened = calls.rfind("= " + flushed_fd + "\n", flushed);
  std::size_t first_write = calls.find("\nwrite(");
  while (first_write != std::string::npos &&
         calls.substr(first_write, calls.find('\n', first_write + 1) - first_write).find("/Candidate.app/") ==
             std::string::npos) {
    first_write = calls.find("\nwrite(", first_write + 1);
  }
  ASSERT_NE(opened, std::string::npos) << calls;
  ASSERT_NE(first_write, std::string::npos) << calls;
  EXPECT_LT(opened, first_write) << calls;
  std::size_t closed = calls.find("close(" + flushed_fd + ")", opened);
  EXPECT_TRUE(closed == std::string::npos || closed > flushed) << calls;
  std::size_t folder = calls.find("fsync(", staged);
  ASSERT_NE(folder, std::string::npos) << calls;
  std::string line = calls.substr(folder, calls.find('\n', folder) - folder);
  EXPECT_NE(line.find("/Update>)"), std::string::npos) << calls;
}

// Everything in the update folder can be written by any process of the user. A forged
// record of an exchange, naming the installed app as the release and an unsigned app as
// the earlier one, gets nothing installed and nothing deleted, even when no release is on
// offer at all; the record is cleared and the check goes on to its own answer.
TEST_F(Check, AForgedInstallRecordInstallsNothing) {
  struct Case {
    const char* name;
    bool unsigned_app;
  } cases[] = {{"an unsigned app waits", true}, {"nothing waits", false}};
  clear_site();  // the service answers 404
  const std::string update_dir = app.update_dir();
  const std::string info = read_file(app.bundle + "/Contents/Info.plist");
  auto identity = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return "{\"device\":" + std::to_string(st.st_dev) + ",\"inode\":" + std::to_string(st.st_ino) + "}";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(make_folders(update_dir).has_value());
    std::string earlier = R"({"device":1,"inode":2})";
    if (c.unsigned_app) {
      make_app(candidate(), {.epoch = 99, .with_updater = false,
                             .files = {{"Contents/Resources/planted", "x"}}, .team = std::nullopt});
      earlier = identity(candidate());
    }
    write_file(update_dir + "/installing", R"({"epoch":99,"release":)" + identity(app.bundle) +
                                               R"(,"earlier":)" + earlier +
                                               R"(,"arriving":false,"retires":[],"taking_back":false})");
    RunResult result = check();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, service.origin() + "/v1/releases/macos-arm64-controller: status code 404\n");
    EXPECT_FALSE(exists(update_dir + "/installing"));
    EXPECT_EQ(read_file(app.bundle + "/Contents/Info.plist"), info);
    EXPECT_FALSE(exists(app.bundle + "/Contents/Resources/planted"));
    RunResult verified = run({build_path("stand-ins/codesign"), "--verify", "--strict", "-R",
                              compose_requirement(CONTROLLER_BUNDLE_ID, TEST_TEAM), app.bundle});
    EXPECT_EQ(verified.status, 0) << verified.err;
  }
}

// The TLS library's configuration file can load code into the updater; the one that
// OPENSSL_CONF names is never even opened, however late the network starts.
TEST_F(Check, TheTlsLibraryReadsNoConfigurationFile) {
  if (!exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  std::string manifest = publish({});
  std::string conf = root / "openssl.cnf";
  write_file(conf, "openssl_conf = init\n[init]\n");
  std::string trace = root / "trace";
  RunResult result = run({"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e", "trace=open,openat", app.updater(),
                          "check", service.origin(), "stable"},
                         {.env = {{"HOME", app.home}, {"OPENSSL_CONF", conf}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
  EXPECT_EQ(result.out, "ready\n") << result.err;
  EXPECT_EQ(state(), staged_state(manifest));
  EXPECT_EQ(read_file(trace).find(conf), std::string::npos);
}

TEST_F(Check, TheDevelopmentChannelTakesTheDevelopmentKey) {
  std::string manifest = publish({.key = "development", .flags = {"--channel", "dev"}});
  RunResult result = check("dev");
  EXPECT_EQ(result.out, "ready\n") << result.err;
  // The first check had no stored channel, so it did not arrive from another one.
  EXPECT_EQ(state(), staged_state(manifest, "dev"));
}

// The save is the check's only rename; the system refuses it.
TEST_F(Check, AFailedSaveEndsTheCheckWithTheSystemError) {
  if (!exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  write_file(app.update_dir() + "/state.json", EMPTY_STATE);
  publish({});
  RunResult result = run({"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e",
                          "inject=rename,renameat,renameat2:error=EIO", app.updater(), "check",
                          service.origin(), "stable"},
                         {.env = {{"HOME", app.home}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Input/output error (os error 5)\n");
  EXPECT_EQ(state(), EMPTY_STATE);
}

// A file system that has no full flush (EINVAL from fsync here, as SMB and exFAT answer on
// a Mac) gets the flush it has, and the state is saved; any other failure of the flush
// still fails the save.
TEST_F(Check, AFlushTheFileSystemLacksFallsBackAndAFailedOneFails) {
  if (!exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  std::string manifest = publish({});
  struct Case {
    const char* name;
    std::string error;     // injected into every fsync
    std::string answer;    // standard output
    std::string message;   // standard error
  } cases[] = {
      {"no full flush", "EINVAL", "ready\n", ""},
      {"a failing flush", "EIO", "", "Input/output error (os error 5)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    Installation fresh(other.path());
    RunResult result = run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                            "inject=fsync:error=" + c.error, fresh.updater(), "check", service.origin(), "stable"},
                           {.env = {{"HOME", fresh.home}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
    EXPECT_EQ(result.out, c.answer);
    EXPECT_EQ(result.err, c.message);
    std::string state_file = fresh.update_dir() + "/state.json";
    EXPECT_EQ(exists(state_file) && read_file(state_file) == staged_state(manifest), c.message.empty());
  }
}

TEST_F(Check, WhatVerifyPassesTheUpdaterAccepts) {
  std::string manifest = publish({.key = "release2", .flags = {"--retires", public_key("release1")}});
  std::vector<std::string> verify{build_path("vorle-publish"), "verify", "--site", service.site(),
                                  "--release-keys", public_key("release1") + ";" + public_key("release2"),
                                  "--development-key", public_key("development")};
  RunResult verified = run(verify);
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(check().out, "ready\n");

  std::string payload = service.site() + "/payloads/" + field(manifest, "sha256");
  write_file(payload, read_file(payload) + "extra");
  verified = run(verify);
  EXPECT_EQ(verified.status, 1);
  EXPECT_NE(verified.err.find("payload"), std::string::npos) << verified.err;
}

TEST_F(Check, EveryWordButDevNamesTheDefaultChannel) {
  std::string manifest = publish({});
  for (const char* channel : {"stable", "Dev", "", "dev "}) {
    SCOPED_TRACE(std::string("channel '") + channel + "'");
    TempDir other;
    Installation fresh(other.path());
    RunResult result = fresh.run({"check", service.origin(), channel});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "ready\n");
    EXPECT_EQ(read_file(fresh.update_dir() + "/state.json"), staged_state(manifest));
  }
}

TEST_F(Check, WhileArrivingAReleaseMayNotBeOlderThanTheChannelsNewest) {
  // Above the floor, and not in the future of the updater's clock.
  const std::string newest = std::to_string(std::time(nullptr) - 3600);
  auto state_with = [&](bool arriving, const std::string& examined, const std::string& staged) {
    return std::string(R"({"channel":"","arriving":)") + (arriving ? "true" : "false") +
           R"(,"newest":{"":)" + newest + R"(},"examined":)" + examined + R"(,"staged":)" +
           staged + R"(,"retired":[]})";
  };
  struct Case {
    const char* name;
    bool arriving;
    int below_newest;  // how far the offered sequence lies below the stored newest
    bool passes;
  } cases[] = {
      {"arriving, equal to newest", true, 0, true},
      {"arriving, one below newest", true, 1, false},
      {"settled, below newest", false, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    Installation fresh(other.path());
    clear_site();
    std::string manifest =
        publish({.flags = {"--sequence", std::to_string(std::stoull(newest) - c.below_newest)}});
    const std::string before = state_with(c.arriving, "null", "null");
    write_file(fresh.update_dir() + "/state.json", before);

    RunResult result = fresh.run({"check", service.origin(), "stable"});
    if (c.passes) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, "ready\n") << result.err;
      EXPECT_EQ(read_file(fresh.update_dir() + "/state.json"),
                state_with(c.arriving, "\"" + field(manifest, "sha256") + "\"", R"({"retires":[]})"));
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "this release is older than one Vorle Remote allows on this channel\n");
      EXPECT_EQ(read_file(fresh.update_dir() + "/state.json"), before);
    }
  }
}

}  // namespace
}  // namespace vorle::test
