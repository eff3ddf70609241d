// Crash safety of the built updater: each run is killed (SIGKILL, through strace's fault
// injection) at one state-changing system call of a check or an install, then the same
// command runs again undisturbed, and what the user is left with must hold:
//   - one whole app, correctly signed, at the installed path;
//   - a state file that is absent or reads back;
//   - the earlier app kept until a new one has confirmed its start;
//   - no interrupted install left unfinished, and a next check and install that proceed.
// A default run kills at the first and the last state-changing occurrence of each call;
// VORLE_CRASH_ALL=1 kills at every one.
//
// The power-loss mode cuts the power at every such point: after the kill,
// every file whose latest writes no flush had reached yet loses them, back to its size at
// its last flush (nothing, for a file never flushed). Directory entries are left as the
// kill left them. The app writes its start marker through the controller library, whole
// and flushed; the power is cut in the app itself at each of its calls too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "base/built_in.h"
#include "base/files.h"
#include "bundle/code_requirement.h"
#include "install/layout.h"
#include "install/state.h"
#include "install/swap.h"
#include "support/apps.h"
#include "support/release_service.h"
#include "support/temp_dir.h"

namespace vorle::test {
namespace {

const std::string GONE = "2147483647";  // above any pid_max: the controller has quit
const std::string STRACE = "/usr/bin/strace";

// Calls that change a file, a folder, a lock or a process. Which occurrences count is
// judged from the trace: writes and flushes only on files, opens only for writing, kill
// only with SIGKILL.
const std::vector<std::string> CALLS = {
    "openat", "open",  "creat",  "write",    "pwrite64", "writev",    "rename",    "renameat",
    "renameat2", "unlink", "unlinkat", "rmdir", "mkdir", "mkdirat", "fsync", "fdatasync",
    "syncfs", "ftruncate", "fchmod", "fchmodat", "chmod", "flock", "kill", "link", "linkat",
    "symlinkat", "copy_file_range", "ioctl"};

bool changes_state(const std::string& call, const std::string& line) {
  static const std::set<std::string> on_descriptor = {"write", "pwrite64", "writev", "fsync",
                                                      "fdatasync", "syncfs", "ftruncate",
                                                      "fchmod", "flock"};
  if (call == "openat" || call == "open") {
    return line.find("O_WRONLY") != std::string::npos || line.find("O_RDWR") != std::string::npos ||
           line.find("O_CREAT") != std::string::npos;
  }
  if (call == "kill") return line.find("SIGKILL") != std::string::npos;
  if (call == "ioctl") return line.find("FICLONE") != std::string::npos;
  // With -y a descriptor reads "3</path>"; sockets and pipes are not files.
  if (on_descriptor.count(call) != 0) return line.find("</") != std::string::npos;
  return true;
}

std::string join(const std::vector<std::string>& words, char separator) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : std::string(1, separator)) + word;
  return text;
}

// Whether the `occurrence`-th `call` of a trace comes before its first exchange of two
// folders.
bool precedes_exchange(const std::string& trace, const std::string& call, int occurrence) {
  std::istringstream lines(trace);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("renameat2(", 0) == 0 && line.find("RENAME_EXCHANGE") != std::string::npos) return false;
    if (line.rfind(call + "(", 0) == 0 && ++seen == occurrence) return true;
  }
  return false;
}

struct KillPoint {
  std::string call;
  int occurrence;        // counted over every call of that name, as strace's when= counts
  bool before_exchange;  // the undisturbed run reached it before its first exchange of bundles
};

// Which state-changing occurrences of a trace are tried, unless all of them are.
enum class Points {
  ends,                     // the first and last of each call
  ends_and_before_exchange,  // those, and every one before the first exchange
  last_after_exchange,      // the last of each call, where it comes after the first exchange
};

// The state-changing occurrences in a trace that `which` names, or all.
std::vector<KillPoint> kill_points(const std::string& trace, bool all, Points which = Points::ends) {
  std::map<std::string, int> seen;
  std::map<std::string, std::vector<int>> chosen;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t paren = line.find('(');
    if (paren == std::string::npos) continue;
    std::string call = line.substr(0, paren);
    if (std::find(CALLS.begin(), CALLS.end(), call) == CALLS.end()) continue;
    int occurrence = ++seen[call];
    if (changes_state(call, line)) chosen[call].push_back(occurrence);
  }
  std::vector<KillPoint> points;
  for (const auto& [call, occurrences] : chosen) {
    for (std::size_t i = 0; i < occurrences.size(); ++i) {
      const bool before = precedes_exchange(trace, call, occurrences[i]);
      const bool last = i + 1 == occurrences.size();
      bool tried = all;
      switch (which) {
        case Points::ends: tried = tried || i == 0 || last; break;
        case Points::ends_and_before_exchange: tried = tried || i == 0 || last || before; break;
        case Points::last_after_exchange: tried = (tried || last) && !before; break;
      }
      if (tried) points.push_back({call, occurrences[i], before});
    }
  }
  return points;
}

// A strace string argument ("...") at `at`, unquoted; `at` moves past it.
std::string quoted_at(const std::string& line, std::size_t& at) {
  std::string text;
  at = line.find('"', at);
  if (at == std::string::npos) return text;
  for (++at; at < line.size() && line[at] != '"'; ++at) {
    if (line[at] == '\\' && at + 1 < line.size()) ++at;
    text += line[at];
  }
  ++at;
  return text;
}

// The path strace -y shows for the descriptor that opens the arguments ("3</a/b>"), or
// for the one a call returned.
std::string descriptor_path(const std::string& text, std::size_t from) {
  std::size_t open = text.find("</", from);
  if (open == std::string::npos) return {};
  std::size_t close = text.find('>', open);
  return close == std::string::npos ? std::string() : text.substr(open + 1, close - open - 1);
}

// What a power cut at the end of a trace takes away: the writes that no flush reached.
class PowerCut {
 public:

  // Follows one killed run's trace (strace -y of the calls in CALLS).
  void follow(const std::string& trace) {
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) follow_line(line);
  }

  // Cuts every such file back to its last flushed size; what was cut, as
  // "name: from -> to" lines.
  std::vector<std::string> apply() const {
    std::vector<std::string> cut;
    auto cut_back = [&](const std::string& path, std::uint64_t size) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
      if (static_cast<std::uint64_t>(st.st_size) <= size) return;
      EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
      cut.push_back(path.substr(path.rfind('/') + 1) + ": " + std::to_string(st.st_size) + " -> " +
                    std::to_string(size));
    };
    for (const auto& [path, file] : files_) {
      if (file.dirty) cut_back(path, file.flushed);
    }
    return cut;
  }

 private:
  struct File {
    std::uint64_t size = 0;
    std::uint64_t flushed = 0;
    bool dirty = false;
  };

  void follow_line(const std::string& line) {
    std::size_t paren = line.find('(');
    std::size_t equals = line.rfind(") = ");
    if (paren == std::string::npos || equals == std::string::npos) return;
    const std::string call = line.substr(0, paren);
    const std::string result = line.substr(equals + 4);
    if (result.empty() || result[0] < '0' || result[0] > '9') return;  // failed, or cut off by the kill
    const std::string path = descriptor_path(line, paren);
    if (call == "openat" || call == "open" || call == "creat") {
      bool writes = line.find("O_WRONLY") != std::string::npos || line.find("O_RDWR") != std::string::npos;
      if (!writes) return;
      File& file = files_[descriptor_path(result, 0)];
      if (call == "creat" || line.find("O_TRUNC") != std::string::npos || line.find("O_EXCL") != std::string::npos) {
        file.size = 0;
        file.dirty = true;
      }
    } else if (call == "write" || call == "pwrite64" || call == "writev") {
      File& file = files_[path];
      file.size += std::stoull(result);
      file.dirty = true;
    } else if (call == "copy_file_range") {
      // Into the second descriptor the call names.
      File& file = files_[descriptor_path(line, line.find('>', paren))];
      file.size += std::stoull(result);
      file.dirty = true;
    } else if (call == "ftruncate") {
      File& file = files_[path];
      file.size = std::stoull(line.substr(line.find(", ", paren) + 2));
      file.dirty = true;
    } else if (call == "fsync" || call == "fdatasync") {
      auto found = files_.find(path);
      if (found != files_.end()) found->second = File{found->second.size, found->second.size, false};
    } else if (call == "syncfs") {
      for (auto& [name, file] : files_) file = File{file.size, file.size, false};
    } else if (call == "rename" || call == "renameat" ||
               (call == "renameat2" && line.find("RENAME_EXCHANGE") == std::string::npos)) {
      // renameat names each side relative to a folder's descriptor ("3</dir>", "name").
      std::size_t at = paren;
      std::string from_folder = call == "rename" ? "" : descriptor_path(line, at) + "/";
      std::string from = from_folder + quoted_at(line, at);
      std::string to_folder = call == "rename" ? "" : descriptor_path(line, at) + "/";
      std::string to = to_folder + quoted_at(line, at);
      auto found = files_.find(from);
      if (found == files_.end()) return;
      File moved = found->second;
      files_.erase(found);
      files_[to] = moved;
    } else if (call == "unlink") {
      std::size_t at = paren;
      files_.erase(quoted_at(line, at));
    } else if (call == "unlinkat") {
      std::size_t at = paren;
      std::string name = quoted_at(line, at);
      files_.erase(name.rfind('/', 0) == 0 ? name : path + "/" + name);
    }
  }

  std::map<std::string, File> files_;
};

class CrashSafety : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new ReleaseService();
    apps_ = new TempDir();
    // Both apps confirm their start at once and carry the updater, as real ones do. Each
    // world gets copies of its own, which its runs move and remove.
    make_test_app(*apps_ / "earlier.app", AppBehaviour{.name = "earlier", .marker_after_ms = 0}, 1, true);
    make_test_app(*apps_ / "new.app", AppBehaviour{.name = "new", .marker_after_ms = 0}, 2, true);
    // A release that ends at once without confirming: the install that put it in place
    // takes it back, and only a run that finds it in place after a kill keeps it.
    make_test_app(*apps_ / "broken.app", AppBehaviour{.name = "broken", .exit_after_ms = 100}, 2, true);
    // An app that confirms its start at once and ends, run alone under the power cut.
    make_test_app(*apps_ / "confirming.app",
                  AppBehaviour{.name = "confirming", .marker_after_ms = 0, .exit_after_ms = 1}, 2);
    RunResult published = run({build_path("vorle-publish"), "release", "--key",
                               source_path("tests/keys/release1.pem"), "--bundle",
                               *apps_ / "new.app", "--site", service_->site()});
    ASSERT_EQ(published.status, 0) << published.err;
  }
  static void TearDownTestSuite() {
    delete apps_;
    delete service_;
  }

  static void copy_app(const std::string& name, const std::string& bundle) {
    remove_tree(bundle);
    ASSERT_EQ(run({"/bin/cp", "-a", *apps_ / name, bundle}).status, 0);
  }

  void SetUp() override {
    if (!exists(STRACE)) GTEST_SKIP() << "strace is not installed";
  }

  // A fresh installation of the earlier app (epoch 1), prepared by `prepare`.
  struct World {
    World() {
      copy_app("earlier.app", app.bundle);
      EXPECT_TRUE(make_folders(update_dir).has_value());
    }
    TempDir root;
    ProcessSweeper sweeper{root.path()};
    Installation app{root.path(), AppSpec{.with_updater = false, .team = std::nullopt}};
    std::string update_dir = app.update_dir();
  };

  std::vector<std::string> command_for(const std::string& command) const {
    if (command == "check") return {"check", service_->origin(), "stable"};
    return {"install", GONE};
  }

  RunResult traced(const World& world, const std::vector<std::string>& args,
                   const std::vector<std::string>& strace_args) const {
    std::vector<std::string> argv{STRACE, "-qq"};
    argv.insert(argv.end(), strace_args.begin(), strace_args.end());
    argv.push_back(world.app.updater());
    argv.insert(argv.end(), args.begin(), args.end());
    // Leak detection needs ptrace itself, which strace holds, in a sanitizer build.
    return run(argv, {.env = {{"HOME", world.app.home}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
  }

  // What must hold once a command has run to its end after a kill.
  void expect_whole(const World& world, const std::string& where) const {
    SCOPED_TRACE(where);
    const std::string& bundle = world.app.bundle;
    RunResult verified = run({build_path("stand-ins/codesign"), "--verify", "--strict", "-R",
                              compose_requirement(CONTROLLER_BUNDLE_ID, TEST_TEAM), bundle});
    EXPECT_EQ(verified.status, 0) << "the installed app is not whole: " << verified.err;
    // The earlier app, or the release that went in after it: never a mix, never an older
    // build. A release in place is kept by every later run, since only that release can
    // start one, so the earlier app may go once the release confirmed its start or once a
    // run after a kill found the release in place.
    std::string name = app_name(bundle);
    EXPECT_TRUE(name == "earlier" || name == "new" || name == "broken") << name;
    if (name == "earlier") {
      EXPECT_EQ(read_file(bundle + "/Contents/Info.plist"), info_plist(1));
    }
    if (exists(world.update_dir + "/state.json")) {
      EXPECT_TRUE(parse_state(read_file(world.update_dir + "/state.json")).has_value())
          << read_file(world.update_dir + "/state.json");
    }
    EXPECT_FALSE(exists(world.update_dir + "/installing")) << "an install was left unfinished";
    for (const char* beside : {"/.Vorle Remote.app.updating", "/.Vorle Remote.app.restoring"}) {
      EXPECT_FALSE(exists(bundle.substr(0, bundle.rfind('/')) + beside)) << "a bundle was left beside the app";
    }
  }

  void expect_answer(const std::string& command, const RunResult& result,
                     const std::string& where) const {
    SCOPED_TRACE(where);
    if (command == "check") {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(result.out == "ready\n" || result.out == "none\n") << result.out;
      return;
    }
    static const std::set<std::string> answers = {
        "", "no release is waiting\n", "the release could not be installed\n",
        "the release did not start, so the earlier Vorle Remote is back\n",
        "the release did not start, and the earlier Vorle Remote failed its check, so the release stays\n"};
    EXPECT_EQ(answers.count(result.err), 1u) << result.status << " " << result.err;
  }

  enum class Cut { kill, power };

  // Runs `command` killed at each point that an undisturbed run passes, each on a world
  // that `prepare` sets up afresh, as `which` chooses them; with Cut::power the power fails
  // there too. When `lands_unless_exchanged` says so, a run killed before the exchange must
  // leave the release to be installed by the run after it.
  void kill_at_each_point(const std::string& command, const std::function<void(World&)>& prepare,
                          Cut cut = Cut::kill, Points which = Points::ends,
                          bool lands_unless_exchanged = false) {
    const std::vector<std::string> args = command_for(command);
    std::vector<KillPoint> points;
    {
      World world;
      prepare(world);
      std::string trace_file = world.root / "trace";
      RunResult reference = traced(world, args, {"-y", "-o", trace_file, "-e",
                                                 "trace=" + join(CALLS, ','), "-e", "signal=none"});
      expect_answer(command, reference, "undisturbed");
      // A power cut takes away only what was written since the last flush, so it is tried
      // at every point: the first and last of each call would miss the writes between.
      points = kill_points(read_file(trace_file), cut == Cut::power || std::getenv("VORLE_CRASH_ALL") != nullptr,
                           which);
    }
    ASSERT_FALSE(points.empty());

    int killed = 0, cut_points = 0;
    std::map<std::string, int> cut_files;
    for (const KillPoint& point : points) {
      const std::string where = command + (cut == Cut::power ? " cut off at " : " killed at ") +
                                point.call + " #" + std::to_string(point.occurrence);
      World world;
      prepare(world);
      if (HasFatalFailure()) return;
      const std::string trace_file = world.root / "killed-trace";
      const std::string inject =
          "inject=" + point.call + ":signal=SIGKILL:when=" + std::to_string(point.occurrence);
      RunResult run_killed =
          cut == Cut::power
              ? traced(world, args, {"-y", "-o", trace_file, "-e", "trace=" + join(CALLS, ','),
                                     "-e", "signal=none", "-e", inject})
              : traced(world, args, {"-o", "/dev/null", "-e", "trace=" + point.call, "-e", "signal=none",
                                     "-e", inject});
      // A run whose timing-dependent polls came out fewer ends before the point.
      if (run_killed.status == 128 + SIGKILL) ++killed;
      // The controller quits before it asks for an install; apps left by the killed run go,
      // as they would with the power.
      world.sweeper.sweep();
      if (cut == Cut::power) {
        PowerCut power;
        power.follow(read_file(trace_file));
        std::vector<std::string> lost = power.apply();
        // A cut that takes nothing away leaves what the kill alone left, tested already.
        if (lost.empty()) continue;
        ++cut_points;
        for (const std::string& file : lost) {
          std::printf("  %s: %s\n", where.c_str(), file.c_str());
          ++cut_files[file.substr(0, file.find(':'))];
        }
      }

      expect_answer(command, world.app.run(args), where + ", run again");
      expect_whole(world, where + ", run again");
      if (lands_unless_exchanged && point.before_exchange) {
        EXPECT_EQ(app_name(world.app.bundle), "new") << where << ": a verified release was lost";
      }
      world.sweeper.sweep();
      expect_answer("check", world.app.run(command_for("check")), where + ", next check");
      world.sweeper.sweep();
      expect_answer("install", world.app.run(command_for("install")), where + ", next install");
      expect_whole(world, where + ", next install");
    }
    std::printf("%s: %zu kill points, %d of them reached\n", command.c_str(), points.size(), killed);
    if (cut == Cut::power) {
      std::string files;
      for (const auto& [name, count] : cut_files) files += " " + name + " x" + std::to_string(count);
      std::printf("%s: the power cut took unflushed writes away at %d of them:%s\n", command.c_str(),
                  cut_points, files.c_str());
    }
    EXPECT_GT(killed, 0);
  }

  static void stage(World& world, const std::string& release = "new.app") {
    copy_app(release, world.update_dir + "/Candidate.app");
    seal(world.update_dir + "/Candidate.app");
    write_file(world.update_dir + "/state.json", staged_state({"k2"}, {"k1"}));
  }

  // As an install killed after its exchange leaves it: a release that does not start in
  // place, the earlier app beside it, the exchange on record.
  static void swap_in_unconfirmed(World& world) {
    stage(world, "broken.app");
    InstallLayout layout;
    layout.bundle = world.app.bundle;
    layout.update_dir = world.update_dir;
    layout.requirement = compose_requirement(CONTROLLER_BUNDLE_ID, TEST_TEAM);
    hold_folders(layout);
    State state = load_state(layout.update);
    ASSERT_TRUE(swap_in_candidate(layout, state).has_value());
  }

  static ReleaseService* service_;
  static TempDir* apps_;
};

ReleaseService* CrashSafety::service_ = nullptr;
TempDir* CrashSafety::apps_ = nullptr;

TEST_F(CrashSafety, CheckThatStagesARelease) {
  kill_at_each_point("check", [](World&) {});
}

TEST_F(CrashSafety, InstallOfAReleaseThatConfirms) {
  kill_at_each_point("install", [](World& world) { stage(world); }, Cut::kill, Points::ends_and_before_exchange,
                     true);
}

// The take-back of a release that does not start, from the exchange on: killed while it
// copies the earlier app beside the app, exchanges the copy in, or clears away. Each run
// waits out the start's real grace period first.
TEST_F(CrashSafety, InstallOfAReleaseThatDoesNotStart) {
  kill_at_each_point("install", [](World& world) { stage(world, "broken.app"); }, Cut::kill,
                     Points::last_after_exchange);
}

TEST_F(CrashSafety, CheckThatFinishesAnInterruptedInstall) {
  kill_at_each_point("check", [](World& world) { swap_in_unconfirmed(world); });
}

TEST_F(CrashSafety, InstallThatFinishesAnInterruptedInstall) {
  kill_at_each_point("install", [](World& world) { swap_in_unconfirmed(world); });
}

TEST_F(CrashSafety, PowerCutDuringACheckThatStagesARelease) {
  kill_at_each_point("check", [](World&) {}, Cut::power);
}

TEST_F(CrashSafety, PowerCutDuringAnInstallOfAReleaseThatConfirms) {
  kill_at_each_point("install", [](World& world) { stage(world); }, Cut::power, Points::ends_and_before_exchange,
                     true);
}

TEST_F(CrashSafety, PowerCutDuringACheckThatFinishesAnInterruptedInstall) {
  kill_at_each_point("check", [](World& world) { swap_in_unconfirmed(world); }, Cut::power);
}

TEST_F(CrashSafety, PowerCutDuringAnInstallThatFinishesAnInterruptedInstall) {
  kill_at_each_point("install", [](World& world) { swap_in_unconfirmed(world); }, Cut::power);
}

// The app cut off at each of its calls while it confirms its start: the marker it leaves is
// the earlier one or the whole new one, never a torn or empty file.
TEST_F(CrashSafety, PowerCutWhileTheAppConfirmsItsStart) {
  const std::string app = *apps_ / "confirming.app/Contents/MacOS/Vorle";
  struct Case {
    const char* name;
    std::optional<std::string> earlier;
  } cases[] = {{"no marker before", std::nullopt}, {"an earlier marker", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string update_dir = home / "Library/Application Support/Vorle Remote/Update";
    const std::string marker = update_dir + "/launched";
    const std::string trace = home / "trace";
    auto prepare = [&] {
      remove_tree(update_dir);
      ASSERT_TRUE(make_folders(update_dir).has_value());
      if (c.earlier) write_file(marker, *c.earlier);
    };
    auto traced_app = [&](const std::vector<std::string>& inject) {
      std::vector<std::string> argv{STRACE, "-qq", "-y", "-o", trace, "-e", "trace=" + join(CALLS, ','),
                                    "-e", "signal=none"};
      argv.insert(argv.end(), inject.begin(), inject.end());
      argv.push_back(app);
      // Leak detection needs ptrace itself, which strace holds, in a sanitizer build.
      return run(argv, {.env = {{"HOME", home.path()}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
    };
    prepare();
    ASSERT_EQ(traced_app({}).status, 0);
    ASSERT_EQ(read_file(marker), "2");
    std::vector<KillPoint> points = kill_points(read_file(trace), true);
    int cut_points = 0;
    for (const KillPoint& point : points) {
      const std::string where = "cut off at " + point.call + " #" + std::to_string(point.occurrence);
      prepare();
      traced_app({"-e", "inject=" + point.call + ":signal=SIGKILL:when=" + std::to_string(point.occurrence)});
      PowerCut power;
      power.follow(read_file(trace));
      if (!power.apply().empty()) ++cut_points;
      std::string left = exists(marker) ? read_file(marker) : "(none)";
      EXPECT_TRUE(left == c.earlier.value_or("(none)") || left == "2") << where << ": " << left;
    }
    // The temporary marker before its flush, at least, was taken away somewhere.
    EXPECT_GT(cut_points, 0);
  }
}

}  // namespace
}  // namespace vorle::test
